#include <kestrune/graph/pending_write.hpp>

#include <kestrune/graph/detail/wall_clock.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::wall_clock_ms;

namespace {

// Appends an empty object to the list and returns a reference to it, so that its members are
// copied into the list's document once.
json append_object(json& list) {
    list.push_back(json::object());
    return list[list.size() - 1];
}

// [{name_key: name, value_key: value}, ...] for the items' name and value members.
template <class Item>
json pairs_to_json(const std::vector<Item>& items, std::string Item::*name, const char* name_key,
                   json Item::*value, const char* value_key) {
    json list = json::array();
    for (const Item& item : items) {
        json entry = append_object(list);
        entry[name_key] = item.*name;
        entry[value_key] = item.*value;
    }
    return list;
}

json writes_to_json(const std::vector<ChannelWrite>& writes) {
    return pairs_to_json(writes, &ChannelWrite::channel, "channel", &ChannelWrite::value, "value");
}

json command_to_json(const std::optional<Command>& command) {
    if (!command) return json();
    json entry = json::object();
    entry["goto_node"] = command->goto_node;
    entry["updates"] = writes_to_json(command->updates);
    return entry;
}

std::string string_member(const json& element, const char* key) {
    return json_value_or(element, key, "");
}

// A deep copy of the member when the element is an object holding the key (a stored null
// included), null otherwise.
json value_member(const json& element, const char* key) {
    if (!element.is_object()) return json();
    const auto found = element.find(key);
    if (found == element.end()) return json();
    return (*found).get<json>();
}

// The items read back from what pairs_to_json wrote; none when `list` is no array.
template <class Item>
std::vector<Item> pairs_from_json(const json& list, const char* name_key, const char* value_key) {
    std::vector<Item> items;
    if (!list.is_array()) return items;
    items.reserve(list.size());
    for (const json& element : list) {
        items.push_back({string_member(element, name_key), value_member(element, value_key)});
    }
    return items;
}

std::vector<ChannelWrite> writes_from_json(const json& list) {
    return pairs_from_json<ChannelWrite>(list, "channel", "value");
}

std::optional<Command> command_from_json(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    // A missing or null "updates" reads as an empty list, as any other non-list does.
    return Command{string_member(entry, "goto_node"), writes_from_json(entry["updates"])};
}

}  // namespace

PendingWrite pending_write_from_result(const std::string& task_id, const std::string& task_ref,
                                       const std::string& node, const NodeResult& result,
                                       int step) {
    PendingWrite write;
    write.task_id = task_id;
    write.task_ref = task_ref;
    write.node = node;
    write.writes = writes_to_json(result.writes);
    write.command = command_to_json(result.command);
    write.sends =
        pairs_to_json(result.sends, &Send::target_node, "target_node", &Send::input, "input");
    write.step = step;
    write.timestamp_ms = wall_clock_ms();
    return write;
}

NodeResult result_from_pending_write(const PendingWrite& write) {
    NodeResult result;
    result.writes = writes_from_json(write.writes);
    result.command = command_from_json(write.command);
    result.sends = pairs_from_json<Send>(write.sends, "target_node", "input");
    return result;
}

}  // namespace kestrune::graph
