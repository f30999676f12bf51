#include <map>

#include <gtest/gtest.h>

#include "core/upload/file_name.h"
#include "core/upload/playlist_groups.h"

namespace orbisend::upload {
namespace {

// Every playlist the naming table has a name for is offered exactly once, and nothing else is.
TEST(PlaylistGroupsTest, OfferEveryNamedPlaylistInExactlyOneGroup)
{
    std::map<int, int> offered;
    for (const PlaylistGroup& group : PlaylistGroups()) {
        EXPECT_FALSE(group.playlists.empty()) << group.name;
        for (int p : group.playlists) {
            ++offered[p];
        }
    }
    for (int p = -2000; p <= 200; ++p) {
        const bool named = !playlistName(p).starts_with("Playlist ");
        EXPECT_EQ(offered.contains(p) ? offered[p] : 0, named ? 1 : 0) << p << " " << playlistName(p);
    }
    // The ranked group is what "upload only ranked" means: every ranked playlist and nothing else.
    for (int p : PlaylistGroups().front().playlists) {
        EXPECT_TRUE(playlistName(p).starts_with("Ranked ")) << p;
    }
}

} // namespace
} // namespace orbisend::upload
