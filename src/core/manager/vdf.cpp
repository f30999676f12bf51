/*
 * Turns VDF text into a tree of nodes with a recursive-descent reader over the caller's string
 * view. ParseVdf builds a VdfReader for a single Read, which checks the size and looks for NUL
 * bytes, then lets readBlock pull tokens from next() and call itself for nested blocks. The
 * methods share one cursor, `at`, which moves forward except where skipCondition puts it back.
 * Failures travel up as Result or Status values and the partly built tree is dropped.
 */
#include "core/manager/vdf.h"

#include <algorithm>
#include <cctype>

namespace orbisend::manager {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes must be compared first: this form of std::equal takes no end for `b` and would
    // read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts keep bytes above 0x7F from reaching std::tolower as negative values,
               // which is undefined behaviour.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

enum class TokenKind
{
    End,
    Open,
    Close,
    Text,
    Condition,
};

struct Token
{
    TokenKind kind = TokenKind::End;
    // Filled for Text tokens only. A quoted empty string is a Text token with empty text, so the
    // end of input must be told by kind.
    std::string text;
};

class VdfReader
{
public:
    VdfReader(std::string_view input, const VdfLimits& vdfLimits)
        : text(input)
        , limits(vdfLimits)
    {
    }

    Result<VdfNode> Read()
    {
        if (text.size() > limits.maxBytes) {
            return Fail("VDF text too large");
        }
        if (text.find('\0') != std::string_view::npos) {
            return Fail("VDF text holds binary data");
        }
        VdfNode root;
        root.isBlock = true;
        // The top level has no opening brace, so the end of the text closes it and a closing brace
        // there is an error.
        if (auto ok = readBlock(root, 0, false); !ok) {
            return std::unexpected(ok.error());
        }
        return root;
    }

private:
    // The keys of one block, up to its closing brace (or the end of the text at the top).
    Status readBlock(VdfNode& block, int depth, bool needsClose)
    {
        // Each pass takes one key, its value and an optional condition. For `"a" { "b" "1" }` the
        // outer call reads a and Open, and the inner call adds b and returns at the brace.
        for (;;) {
            auto key = next();
            if (!key) {
                return std::unexpected(key.error());
            }
            if (key->kind == TokenKind::End) {
                if (needsClose) {
                    return Fail("VDF text cut short");
                }
                return {};
            }
            if (key->kind == TokenKind::Close) {
                if (!needsClose) {
                    return Fail("unbalanced brace in VDF text");
                }
                return {};
            }
            if (key->kind != TokenKind::Text) {
                return Fail("VDF key expected");
            }
            // The counter belongs to the reader, so the limit covers the whole document, nested
            // blocks included.
            if (++nodes > limits.maxNodes) {
                return Fail("too many keys in VDF text");
            }
            auto value = next();
            if (!value) {
                return std::unexpected(value.error());
            }
            VdfNode node;
            node.key = std::move(key->text);
            if (value->kind == TokenKind::Text) {
                node.text = std::move(value->text);
            } else if (value->kind == TokenKind::Open) {
                // Checked before recursing, so the limit also bounds the stack. The top level is
                // depth 0: with maxDepth 32, the 33rd nested block fails.
                if (depth + 1 > limits.maxDepth) {
                    return Fail("VDF text nested too deeply");
                }
                node.isBlock = true;
                if (auto ok = readBlock(node, depth + 1, true); !ok) {
                    return ok;
                }
            } else if (value->kind == TokenKind::End) {
                return Fail("VDF text cut short");
            } else {
                return Fail("VDF value expected");
            }
            block.children.push_back(std::move(node));
            skipCondition();
        }
    }

    // A "[$WIN32]" after a value only says where the key applies: every key is kept.
    void skipCondition()
    {
        const std::size_t saved = at;
        auto token = next();
        // An error met while looking ahead is not lost: the cursor goes back, and the next token
        // readBlock asks for fails in the same way.
        if (!token || token->kind != TokenKind::Condition) {
            at = saved;
        }
    }

    void skipSpaceAndComments()
    {
        while (at < text.size()) {
            const char c = text[at];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
            } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
                const auto newline = text.find('\n', at);
                // A comment on a last line without a newline moves the cursor to the end of the
                // text.
                at = newline == std::string_view::npos ? text.size() : newline + 1;
            } else {
                return;
            }
        }
    }

    Result<Token> next()
    {
        skipSpaceAndComments();
        if (at >= text.size()) {
            return Token{};
        }
        const char c = text[at];
        if (c == '{') {
            ++at;
            return Token{TokenKind::Open, {}};
        }
        if (c == '}') {
            ++at;
            return Token{TokenKind::Close, {}};
        }
        // A bracket opens a condition only where a token starts; inside a bare word it is an
        // ordinary character.
        if (c == '[') {
            const auto end = text.find(']', at);
            // The length counts the opening bracket but not the closing one: "[$WIN32]" gives 7.
            if (end == std::string_view::npos || end - at > limits.maxToken) {
                return Fail("VDF condition not closed");
            }
            at = end + 1;
            return Token{TokenKind::Condition, {}};
        }
        if (c == '"') {
            return quoted();
        }
        Token token{TokenKind::Text, {}};
        while (at < text.size()) {
            const char b = text[at];
            // The stopping character is left for the next call, so `a{` gives Text and then Open.
            // Slashes do not stop a bare word, so `a//b` is one token.
            if (std::isspace(static_cast<unsigned char>(b)) || b == '{' || b == '}' || b == '"') {
                break;
            }
            if (token.text.size() >= limits.maxToken) {
                return Fail("VDF token too long");
            }
            token.text.push_back(b);
            ++at;
        }
        return token;
    }

    Result<Token> quoted()
    {
        ++at; // the opening quote
        Token token{TokenKind::Text, {}};
        while (at < text.size()) {
            char c = text[at++];
            if (c == '"') {
                return token;
            }
            // A backslash that is the very last byte is taken as plain text; the loop then ends
            // and the missing quote is reported.
            if (c == '\\' && at < text.size()) {
                const char e = text[at++];
                switch (e) {
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                case '\\':
                case '"':
                    c = e;
                    break;
                default:
                    // An unknown escape keeps its backslash, so C:\Steam written without doubling
                    // comes through unchanged.
                    token.text.push_back('\\');
                    c = e;
                    break;
                }
            }
            if (token.text.size() >= limits.maxToken) {
                return Fail("VDF token too long");
            }
            token.text.push_back(c);
        }
        return Fail("VDF text cut short");
    }

    std::string_view text;
    // Held by reference, so the limits must outlive the reader. ParseVdf's default argument does,
    // because the temporary lives until the whole call expression ends.
    const VdfLimits& limits;
    std::size_t at = 0;
    std::size_t nodes = 0;
};

} // namespace

// The result points into `children`, so it is valid only while this node lives and that vector is
// not changed.
const VdfNode* VdfNode::Find(std::string_view name) const
{
    for (const auto& child : children) {
        if (EqualsIgnoringCase(child.key, name)) {
            return &child;
        }
    }
    return nullptr;
}

Result<VdfNode> ParseVdf(std::string_view text, const VdfLimits& limits) { return VdfReader(text, limits).Read(); }

} // namespace orbisend::manager
