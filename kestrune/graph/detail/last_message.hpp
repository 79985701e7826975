#pragma once

#include <functional>
#include <optional>
#include <string>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_state.hpp>

namespace kestrune::graph::detail {

// Calls `use` with the stored form of the last message of the list in `channel` whose stored
// form `matches`, under the state's read lock (so `use` must not call back into the state, and
// must not keep the handle, or views taken from it, past the call); false, without a call, when
// none matches or the channel holds no list. Constant time when the newest message matches;
// otherwise one walk over the list.
bool read_last_message_where(const GraphState& state, const std::string& channel,
                             const std::function<bool(const json&)>& matches,
                             const std::function<void(const json&)>& use);

// That message read as GraphState::get_messages reads it; nullopt when none matches. Only that
// message is converted: the others are merely looked at.
std::optional<ChatMessage> last_message_where(const GraphState& state, const std::string& channel,
                                              const std::function<bool(const json&)>& matches);

// Calls `use` with the stored form of the last message of "messages", as
// read_last_message_where does; false when the channel holds no message.
bool read_last_message(const GraphState& state, const std::function<void(const json&)>& use);

}  // namespace kestrune::graph::detail
