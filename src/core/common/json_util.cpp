/*
 * Decodes JSON under a nesting limit and encodes values as text that can be placed in HTML. The
 * decoders run through parseLimited, which hands the library's parser a builder that counts open
 * containers and ends the parse once there are too many. Syntax errors surface as library
 * exceptions, which parseLimited catches and turns into a failed Result with the text from
 * JSONErrorText. Encoding works on the finished dump and rewrites a few byte sequences in it.
 */
#include "core/common/json_util.h"

namespace orbisend {

namespace {

// The 64 is written out by hand and has to change together with kMaxJSONDepth.
constexpr std::string_view kTooDeep = "JSON nested deeper than 64 levels";

// Builds the value like the library's own parser, but stops at the first container that would nest
// deeper than kMaxJSONDepth. The parser itself is iterative; only a deep value would be dangerous later.
template <class J> class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<J>
{
    using Base = nlohmann::detail::json_sax_dom_parser<J>;

public:
    explicit DepthLimitedBuilder(J& target)
        : Base(target, /*allow_exceptions=*/true)
    {
    }

    bool start_object(std::size_t elements)
    {
        // These methods hide the base's non-virtual ones, so the parser must be given this type,
        // not Base. A refused container never reaches the base, and returning false ends the
        // parse.
        return enter() && Base::start_object(elements);
    }
    bool end_object()
    {
        --depth;
        return Base::end_object();
    }
    bool start_array(std::size_t elements)
    {
        return enter() && Base::start_array(elements);
    }
    bool end_array()
    {
        --depth;
        return Base::end_array();
    }

    bool TooDeep() const { return tooDeep; }

private:
    bool enter()
    {
        // The 64th open container passes and the 65th is refused; scalars don't count.
        if (++depth > kMaxJSONDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }

    int depth = 0;
    bool tooDeep = false;
};

template <class J, class Input> Result<J> parseLimited(Input&& input, bool strict)
{
    J value;
    DepthLimitedBuilder<J> builder(value);
    try {
        const bool done = J::sax_parse(std::forward<Input>(input), &builder, nlohmann::json::input_format_t::json, strict);
        // Checked before `done`, since a refused container also makes sax_parse return false and
        // would be reported as plain invalid JSON.
        if (builder.TooDeep()) {
            return Fail(std::string(kTooDeep));
        }
        if (!done) {
            return Fail("invalid JSON");
        }
    } catch (const nlohmann::json::exception& e) {
        return Fail(JSONErrorText(e));
    }
    return value;
}

} // namespace

std::string JSONErrorText(const nlohmann::json::exception& e)
{
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (const size_t end = what.find("] "); end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
    }
    if (const size_t tail = what.find("; last read:"); tail != std::string_view::npos) {
        what = what.substr(0, tail);
    }
    // "number overflow parsing '1e999'": the digits are part of the input.
    constexpr int kNumberOverflow = 406;
    if (e.id == kNumberOverflow) {
        if (const size_t quoted = what.find(" '"); quoted != std::string_view::npos) {
            what = what.substr(0, quoted);
        }
    }
    return std::string(what);
}

Result<nlohmann::json> DecodeJSON(std::string_view text) { return parseLimited<nlohmann::json>(text, true); }

Result<nlohmann::ordered_json> DecodeOrderedJSON(std::string_view text)
{
    return parseLimited<nlohmann::ordered_json>(text, true);
}

Result<nlohmann::json> ReadJSONValue(std::istream& in) { return parseLimited<nlohmann::json>(in, false); }

std::string EncodeJSON(const nlohmann::ordered_json& value, int indent)
{
    const std::string raw = value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // These bytes can only occur inside strings in valid JSON, so rewriting them everywhere is safe.
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80'
                   && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // With the loop's own step this passes all three bytes, E2 80 A8 or E2 80 A9. Other
            // characters that start with E2, such as the euro sign E2 82 AC, are copied.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace orbisend
