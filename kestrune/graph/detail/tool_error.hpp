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
// mark, backslash and control characters; every other byte, UTF-8 included, is copied).
std::string tool_error_content(std::string_view message,
                               ToolErrorSpacing spacing = ToolErrorSpacing::space_after_colon);

}  // namespace kestrune::graph::detail
