#include <kestrune/graph/detail/last_message.hpp>

#include <cstddef>

namespace kestrune::graph::detail {

bool read_last_message_where(const GraphState& state,
                             const std::function<bool(const json&)>& matches,
                             const std::function<void(const json&)>& use) {
    // One pointer for the reader to capture: more would not fit in a std::function of its own.
    struct Search {
        const std::function<bool(const json&)>& matches;
        const std::function<void(const json&)>& use;
        bool found = false;
    } search{matches, use};
    state.read("messages", [&search](const json& messages) {
        if (!messages.is_array() || messages.empty()) return;
        // Usually the newest message is the one sought, and then no other is looked at.
        if (const json newest = messages.back(); search.matches(newest)) {
            search.found = true;
            search.use(newest);
            return;
        }
        std::optional<std::size_t> last;
        std::size_t index = 0;
        for (const auto& stored : messages) {
            if (search.matches(stored)) last = index;
            ++index;
        }
        if (!last) return;
        search.found = true;
        search.use(messages[*last]);
    });
    return search.found;
}

std::optional<ChatMessage> last_message_where(const GraphState& state,
                                              const std::function<bool(const json&)>& matches) {
    std::optional<ChatMessage> found;
    read_last_message_where(state, matches, [&found](const json& stored) {
        found.emplace();
        message_from_json(stored, *found);
    });
    return found;
}

bool read_last_message(const GraphState& state, const std::function<void(const json&)>& use) {
    bool found = false;
    state.read("messages", [&](const json& messages) {
        if (!messages.is_array() || messages.empty()) return;
        found = true;
        use(messages.back());
    });
    return found;
}

}  // namespace kestrune::graph::detail
