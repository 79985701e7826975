#include <kestrune/graph/detail/stored_message.hpp>

#include <cstddef>

namespace kestrune::graph {

void append_stored_message(json& list, const ChatMessage& message) {
    list.push_back(json());
    json slot = list[list.size() - 1];  // a reference: writes land in the list
    message_to_json(slot, message);
}

}  // namespace kestrune::graph
