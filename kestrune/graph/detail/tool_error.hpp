#pragma once

#include <string>
#include <string_view>

namespace kestrune::graph::detail {

// How the error object of a failed tool call is spelled: the tool-dispatch node writes
// {"error": "..."} (one space after the colon), the prebuilt agents' own tool loops write
// {"error":"..."}.
enum class ToolErrorSpacing {
    space_after_colon,
    compact,
};

// The content of the tool message that reports `message` to the model: a JSON object text
// whose one member "error" holds the message, escaped as the body of a JSON string (quotation
// mark, backslash and control characters), so that it always parses. Valid UTF-8 is copied;
// what is not becomes U+FFFD, one per maximal subpart: a byte that starts no sequence, or the
// longest start of a sequence that is cut short (so an overlong form or a surrogate gives one
// per byte).
std::string tool_error_content(std::string_view message,
                               ToolErrorSpacing spacing = ToolErrorSpacing::space_after_colon);

}  // namespace kestrune::graph::detail
