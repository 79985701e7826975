#include <kestrune/graph/detail/last_message.hpp>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph::detail {

using kestrune::detail::json_internals;

bool read_last_message_where(const GraphState& state, const std::string& channel,
                             const std::function<bool(const json&)>& matches,
                             const std::function<void(const json&)>& use) {
    // One pointer for the reader to capture: more would not fit in a std::function of its own.
    struct Search {
        const std::function<bool(const json&)>& matches;
        const std::function<void(const json&)>& use;
        bool found = false;
    } search{matches, use};
    state.read(channel, [&search](const json& messages) {
        if (!messages.is_array() || messages.empty()) return;
        // Usually the newest message is the one sought, and then no other is looked at.
        if (const json newest = messages.back(); search.matches(newest)) {
            search.found = true;
            search.use(newest);
            return;
        }
        // Else one walk from the front, the only way the list links, remembering the element
        // itself: finding it again by its position would walk a second time.
        yyjson_mut_val* last = nullptr;
        const auto remember_match = [&search, &last](yyjson_mut_val* element) {
            if (search.matches(json_internals::borrowed(element))) last = element;
        };
        json_internals::for_each_element(json_internals::value_of(messages), remember_match);
        if (!last) return;
        search.found = true;
        // `messages` keeps the document alive during the call.
        search.use(json_internals::borrowed(last));
    });
    return search.found;
}

std::optional<ChatMessage> last_message_where(const GraphState& state, const std::string& channel,
                                              const std::function<bool(const json&)>& matches) {
    std::optional<ChatMessage> found;
    read_last_message_where(state, channel, matches, [&found](const json& stored) {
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
