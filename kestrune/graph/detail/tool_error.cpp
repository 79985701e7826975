#include <kestrune/graph/detail/tool_error.hpp>

#include <cstddef>

namespace kestrune::graph::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The range of the first continuation byte after `lead` in a well-formed sequence: E0 and F0
// exclude overlong forms, ED the surrogates, F4 the code points above U+10FFFF.
struct ByteRange {
    unsigned char low;
    unsigned char high;
};
ByteRange first_continuation(unsigned char lead) {
    switch (lead) {
        case 0xE0:
            return {0xA0, 0xBF};
        case 0xED:
            return {0x80, 0x9F};
        case 0xF0:
            return {0x90, 0xBF};
        case 0xF4:
            return {0x80, 0x8F};
        default:
            return {0x80, 0xBF};
    }
}

// The length of the well-formed sequence that `lead` starts; 0 for a byte that starts none (a
// continuation byte, C0, C1, F5 to FF).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The bytes from text[at] on, a byte of 0x80 or more: one well-formed sequence, or else one
// maximal subpart, the longest start of a well-formed sequence there (a single byte when none
// starts there), which one U+FFFD replaces.
struct Utf8Span {
    std::size_t length;
    bool well_formed;
};
Utf8Span utf8_span_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = sequence_length(lead);
    if (length == 0) return {1, false};
    std::size_t taken = 1;
    for (; taken < length && at + taken < text.size(); ++taken) {
        const auto byte = static_cast<unsigned char>(text[at + taken]);
        const ByteRange range = taken == 1 ? first_continuation(lead) : ByteRange{0x80, 0xBF};
        if (byte < range.low || byte > range.high) break;
    }
    return {taken, taken == length};
}

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const Utf8Span span = utf8_span_at(text, i);
            out.append(span.well_formed ? text.substr(i, span.length) : kReplacement);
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
    content.reserve(content.size() + message.size() + 2);
    append_escaped(content, message);
    content += "\"}";
    return content;
}

}  // namespace kestrune::graph::detail
