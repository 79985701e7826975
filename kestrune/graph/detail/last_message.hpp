#pragma once

#include <functional>
#include <optional>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_state.hpp>

namespace kestrune::graph::detail {

// Calls `use` with the stored form of the last message of the "messages" channel whose stored
// form `matches`, under the state's read lock (so `use` must not call back into the state);
// false, without a call, when none matches or the channel holds no list.
bool read_last_message_where(const GraphState& state,
                             const std::function<bool(const json&)>& matches,
                             const std::function<void(const json&)>& use);

// That message read as GraphState::get_messages reads it; nullopt when none matches. Only that
// message is converted: the others are merely looked at.
std::optional<ChatMessage> last_message_where(const GraphState& state,
                                              const std::function<bool(const json&)>& matches);

// Calls `use` with the stored form of the last message, as read_last_message_where does;
// false when the channel holds no message.
bool read_last_message(const GraphState& state, const std::function<void(const json&)>& use);

}  // namespace kestrune::graph::detail
