#pragma once

#include "core/config/record_members.h"

namespace orbisend::config {

// How many of the replays it wrote a folder storage keeps: the newest `Newest` of them, those of the
// last `Days` days, or (both 0) all. Only ever files the program wrote there itself.
struct StorageKeep
{
    int Newest = 0;
    int Days = 0;

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("Newest", "newest", self.Newest, kOmitEmpty);
        v("Days", "days", self.Days, kOmitEmpty);
    }

    // A limit below one keeps everything: a damaged or hand-written file never empties a folder.
    bool LimitsAnything() const { return Newest > 0 || Days > 0; }

    bool operator==(const StorageKeep&) const = default;
};

} // namespace orbisend::config
