#pragma once

#include <string>
#include <string_view>

namespace kestrune::graph {

// How the colon after "error" is followed: the tool-dispatch node writes one space there, the
// prebuilt agents' tool loops none.
enum class ErrorColonSpacing { none, one_space };

// The content of a tool message that reports a failure: a JSON object text with the one member
// "error" holding `message`, escaped as the body of a JSON string (quotation mark and backslash
// get a backslash, bytes below 0x20 their JSON escapes; every other byte, invalid UTF-8
// included, is copied unchanged), so the content is always {"error":"..."} or
// {"error": "..."}.
std::string tool_error_content(std::string_view message, ErrorColonSpacing spacing);

}  // namespace kestrune::graph
