#pragma once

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

}  // namespace kestrune::graph::detail
