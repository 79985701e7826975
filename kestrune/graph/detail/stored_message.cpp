#include <kestrune/graph/detail/stored_message.hpp>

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
    list.push_back(nullptr);
    json slot = list[list.size() - 1];  // a reference: writes land in the list
    message_to_json(slot, message);
}

}  // namespace kestrune::graph::detail
