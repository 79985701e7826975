/*
 * Builds the {"error": ...} text of a tool message, choosing the colon's spacing by
 * ErrorColonSpacing and escaping quotation marks, backslashes and control characters. Bytes at
 * 0x80 and above are copied unchanged, with no UTF-8 check.
 */
#include <kestrune/graph/detail/tool_error_content.hpp>

namespace kestrune::graph {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex_digits[byte >> 4];
                    out += hex_digits[byte & 0x0f];
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

std::string tool_error_content(std::string_view message, ErrorColonSpacing spacing) {
    std::string out = spacing == ErrorColonSpacing::one_space ? "{\"error\": \"" : "{\"error\":\"";
    // Two bytes are reserved for the closing quote and brace; escapes can still make the string
    // grow.
    out.reserve(out.size() + message.size() + 2);
    append_escaped(out, message);
    out += "\"}";
    return out;
}

}  // namespace kestrune::graph
