#pragma once

#include <functional>
#include <optional>
#include <string>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_state.hpp>

namespace kestrune::graph {

// The last message of the "messages" channel whose stored form `matches`, read as
// GraphState::get_messages reads it; nullopt when none matches or the channel holds no list.
// Only that message is converted: the others are merely looked at.
std::optional<ChatMessage> last_message_where(const GraphState& state,
                                              const std::function<bool(const json&)>& matches);

// The last message of the "messages" channel; nullopt when the channel holds no message.
std::optional<ChatMessage> last_message(const GraphState& state);

// A stored message's role as a converted message reads it: "" when missing or no string.
std::string stored_role(const json& stored);

}  // namespace kestrune::graph
