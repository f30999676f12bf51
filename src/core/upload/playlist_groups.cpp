#include "core/upload/playlist_groups.h"

namespace orbisend::upload {

const std::vector<PlaylistGroup>& PlaylistGroups()
{
    static const std::vector<PlaylistGroup> groups = {
        {"Ranked", {10, 11, 13, 27, 28, 29, 30}},
        {"Casual", {0, 1, 2, 3, 4}},
        // The modes beside the standard ones, the rotating and seasonal events among them.
        {"Extra modes",
         {15, 17, 18, 23, 16, 25, 26, 31, 32, 33, 35, 37, 38, 41, 43, 44, 46, 47, 48, 49, 50, 52, 54, 55, 62}},
        {"Tournaments", {22, 34}},
        {"Private and custom", {6, 8, 19, 20, 21}},
        {"Other", {7, 9, 40, -1337}},
    };
    return groups;
}

} // namespace orbisend::upload
