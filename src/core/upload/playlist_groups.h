#pragma once

#include <string>
#include <vector>

// The playlists of the naming table as a user picks them for a storage: in groups that say what kind of
// match they are, every named playlist in exactly one group.
namespace orbisend::upload {

struct PlaylistGroup
{
    std::string name;           // "Ranked", "Casual", "Extra modes", ...
    std::vector<int> playlists; // numbers of the playlist table, in the order they are offered
};

// Ranked, Casual, Extra modes, Tournaments, Private and custom, Other.
const std::vector<PlaylistGroup>& PlaylistGroups();

} // namespace orbisend::upload
