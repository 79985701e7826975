#pragma once

// The graph runtime's reads and writes of a message in its stored form, the one message_to_json
// writes and message_from_json reads, done on the stored JSON without a conversion.

#include <string_view>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::graph::detail {

// Appends the stored form of `message` to the array `list`, written in place rather than built
// apart and copied in.
void append_stored_message(json& list, const ChatMessage& message);

// Appends every element of the array `list` to out, read as message_from_json reads it; nothing
// when list is no array.
void read_stored_messages(const json& list, std::vector<ChatMessage>& out);

// A member of a stored message as a converted message reads it: "" when missing or no string.
std::string_view stored_text(const json& stored, std::string_view key);

// Whether a stored message's role, read as a converted message reads it, is `role`.
bool has_role(const json& stored, std::string_view role);

// Whether a stored message converts to one with at least one tool call.
bool has_stored_tool_calls(const json& stored);

}  // namespace kestrune::graph::detail
