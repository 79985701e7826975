#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <kestrune/core/chat.hpp>

namespace kestrune::graph::detail {

// U+FFFD, which stands in for each part of a text that is not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The bytes from text[at] on, a byte of 0x80 or more: one well-formed UTF-8 sequence, or else
// one maximal subpart, the longest start of a well-formed sequence there (a single byte when
// none starts there), which one U+FFFD replaces.
struct Utf8Span {
    std::size_t length;
    bool well_formed;
};
Utf8Span utf8_span_at(std::string_view text, std::size_t at);

// Makes text valid UTF-8, as the state must hold it to be written out: each maximal subpart
// that is not becomes U+FFFD (so an overlong form or a surrogate gives one per byte). Valid
// text is left as it is, byte for byte.
void make_valid_utf8(std::string& text);

// The same for every text of a message: role, content, each tool call's id, name and
// arguments, tool_call_id, tool_name and the image URLs.
void make_valid_utf8(ChatMessage& message);

}  // namespace kestrune::graph::detail
