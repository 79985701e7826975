#include <kestrune/graph/detail/tool_error.hpp>

namespace kestrune::graph::detail {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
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
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0f];
                } else {
                    out += c;
                }
            }
        }
    }
}

}  // namespace

std::string tool_error_content(std::string_view message, ToolErrorSpacing spacing) {
    std::string content =
        spacing == ToolErrorSpacing::space_after_colon ? "{\"error\": \"" : "{\"error\":\"";
    content.reserve(content.size() + message.size() + 2);
    append_escaped(content, message);
    content += "\"}";
    return content;
}

}  // namespace kestrune::graph::detail
