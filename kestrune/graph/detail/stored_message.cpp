#include <kestrune/graph/detail/stored_message.hpp>

#include <array>
#include <cstddef>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph::detail {

void read_stored_messages(const json& list, std::vector<ChatMessage>& out) {
    using kestrune::detail::json_internals;
    if (!list.is_array()) return;
    out.reserve(out.size() + list.size());
    // `list` keeps the document alive while each element is read.
    json_internals::for_each_element(
        json_internals::value_of(list), [&out](yyjson_mut_val* element) {
            message_from_json(json_internals::borrowed(element), out.emplace_back());
        });
}

void append_stored_message(json& list, const ChatMessage& message) {
    using kestrune::detail::json_internals;
    // A view of the appended object: its members are written in place, where a reference to
    // the slot would find it again by its position for every write.
    json stored = json_internals::append_element(list, json_internals::empty_object{});
    message_to_json(stored, message);
}

std::string_view stored_text(const json& stored, std::string_view key) {
    // "" with data: a view without data would be written as no value at all.
    return kestrune::detail::json_internals::string_member(stored, key)
        .value_or(std::string_view(""));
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
