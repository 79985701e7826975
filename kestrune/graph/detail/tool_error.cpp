/*
 * Builds the {"error": ...} text of a failed tool call, escaping the message byte by byte as a
 * JSON string body. Bytes below 0x80 are escaped or copied, and longer sequences are checked as
 * UTF-8, with malformed ones replaced, so the result parses as JSON.
 */
#include <kestrune/graph/detail/tool_error.hpp>

#include <cstddef>

#include <kestrune/graph/detail/valid_utf8.hpp>

namespace kestrune::graph::detail {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // A non-ASCII byte starts a span whose length utf8_span_at decides. A well-formed span is
        // copied whole, and a malformed one gives a single replacement character for that span.
        if (byte >= 0x80) {
            const Utf8Span span = utf8_span_at(text, i);
            out.append(span.well_formed ? text.substr(i, span.length) : kReplacementCharacter);
            i += span.length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0f];
                } else {
                    out += c;
                }
        }
        ++i;
    }
}

}  // namespace

std::string tool_error_content(std::string_view message, ToolErrorSpacing spacing) {
    std::string content =
        spacing == ToolErrorSpacing::space_after_colon ? "{\"error\": \"" : "{\"error\":\"";
    // Two bytes are reserved for the closing quote and brace; escapes or replacements can still
    // grow the string further.
    content.reserve(content.size() + message.size() + 2);
    append_escaped(content, message);
    content += "\"}";
    return content;
}

}  // namespace kestrune::graph::detail
