#include <kestrune/graph/detail/valid_utf8.hpp>

#include <utility>

namespace kestrune::graph::detail {

namespace {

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

// Where the first part of text from `at` on that is not UTF-8 starts; the size when none does.
std::size_t first_invalid(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Span span = utf8_span_at(text, at);
        if (!span.well_formed) return at;
        at += span.length;
    }
    return at;
}

}  // namespace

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

void make_valid_utf8(std::string& text) {
    std::size_t bad = first_invalid(text, 0);
    if (bad == text.size()) return;
    std::string valid;
    valid.reserve(text.size() + 2);
    std::size_t copied = 0;
    while (bad < text.size()) {
        valid.append(text, copied, bad - copied);
        valid += kReplacementCharacter;
        copied = bad + utf8_span_at(text, bad).length;
        bad = first_invalid(text, copied);
    }
    valid.append(text, copied, std::string::npos);
    text = std::move(valid);
}

void make_valid_utf8(ChatMessage& message) {
    make_valid_utf8(message.role);
    make_valid_utf8(message.content);
    for (ToolCall& call : message.tool_calls) {
        make_valid_utf8(call.id);
        make_valid_utf8(call.name);
        make_valid_utf8(call.arguments);
    }
    make_valid_utf8(message.tool_call_id);
    make_valid_utf8(message.tool_name);
    for (std::string& url : message.image_urls) make_valid_utf8(url);
}

}  // namespace kestrune::graph::detail
