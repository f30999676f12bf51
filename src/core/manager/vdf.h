#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace orbisend::manager {

// One key of a VDF document (the text form of Valve's KeyValues that Steam keeps its library list in):
// either a text value or a block of further keys. Keys may repeat; their order is kept.
struct VdfNode
{
    std::string key;
    std::string text;
    std::vector<VdfNode> children;
    bool isBlock = false;

    // The first child whose key equals `name` ignoring ASCII case (Steam has written both
    // "LibraryFolders" and "libraryfolders"), or null.
    const VdfNode* Find(std::string_view name) const;
};

// What a VDF reader of outside input accepts at most.
struct VdfLimits
{
    std::size_t maxBytes = 1024 * 1024;
    int maxDepth = 32;
    std::size_t maxNodes = 100'000;
    std::size_t maxToken = 64 * 1024;
};

// Reads a whole VDF text into a block node with an empty key. Quoted and bare tokens, the escapes \n, \t,
// \\ and \", "//" comments and "[$PLATFORM]" conditions are understood. It never recurses deeper than
// maxDepth and fails, without quoting the input, on anything it does not understand: a NUL byte, an
// unbalanced brace, a text cut short, or a limit passed.
[[nodiscard]] Result<VdfNode> ParseVdf(std::string_view text, const VdfLimits& limits = {});

} // namespace orbisend::manager
