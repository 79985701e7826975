#include <kestrune/graph/detail/last_message.hpp>

#include <array>
#include <cstddef>

#include <kestrune/core/detail/json_internals.hpp>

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

std::string_view stored_text(const json& stored, std::string_view key) {
    // "" with data: a view without data would be written as no value at all.
    return kestrune::detail::json_internals::string_member(stored, key).value_or(std::string_view(""));
}

bool has_role(const json& stored, std::string_view role) {
    return stored_text(stored, "role") == role;
}

bool has_stored_tool_calls(const json& stored) {
    using kestrune::detail::json_internals;
    // A conversion reads one call per element, whatever the element holds.
    static constexpr std::array<std::string_view, 1> names{"tool_calls"};
    const json calls = json_internals::borrowed(
        json_internals::first_members(json_internals::value_of(stored), names)[0]);
    return calls.is_array() && !calls.empty();
}

}  // namespace kestrune::graph::detail
