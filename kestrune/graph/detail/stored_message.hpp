#pragma once

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::graph {

// Appends the stored form of `message` to the array `list`, written in place rather than built
// apart and copied in.
void append_stored_message(json& list, const ChatMessage& message);

}  // namespace kestrune::graph
