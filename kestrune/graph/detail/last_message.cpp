#include <kestrune/graph/detail/last_message.hpp>

#include <cstddef>

namespace kestrune::graph {

std::optional<ChatMessage> last_message_where(const GraphState& state,
                                              const std::function<bool(const json&)>& matches) {
    std::optional<ChatMessage> found;
    state.read("messages", [&](const json& messages) {
        if (!messages.is_array() || messages.empty()) return;
        // Usually the newest message is the one sought, and then no other is looked at.
        if (const json newest = messages.back(); matches(newest)) {
            found.emplace();
            message_from_json(newest, *found);
            return;
        }
        std::optional<std::size_t> last;
        std::size_t index = 0;
        for (const auto& stored : messages) {
            if (matches(stored)) last = index;
            ++index;
        }
        if (!last) return;
        found.emplace();
        message_from_json(messages[*last], *found);
    });
    return found;
}

std::optional<ChatMessage> last_message(const GraphState& state) {
    std::optional<ChatMessage> found;
    state.read("messages", [&found](const json& messages) {
        if (!messages.is_array() || messages.empty()) return;
        found.emplace();
        message_from_json(messages.back(), *found);
    });
    return found;
}

std::string stored_role(const json& stored) { return json_value_or(stored, "role", std::string()); }

}  // namespace kestrune::graph
