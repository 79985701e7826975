#include <kestrune/graph/pending_write.hpp>

#include <kestrune/graph/wall_clock.hpp>

namespace kestrune::graph {

namespace {

// Appends an empty object to the list and returns a reference to it, so that its members are
// copied into the list's document once.
json append_object(json& list) {
    list.push_back(json::object());
    return list[list.size() - 1];
}

json writes_to_json(const std::vector<ChannelWrite>& writes) {
    json list = json::array();
    for (const ChannelWrite& write : writes) {
        json entry = append_object(list);
        entry["channel"] = write.channel;
        entry["value"] = write.value;
    }
    return list;
}

json command_to_json(const std::optional<Command>& command) {
    if (!command) return json();
    json entry = json::object();
    entry["goto_node"] = command->goto_node;
    entry["updates"] = writes_to_json(command->updates);
    return entry;
}

json sends_to_json(const std::vector<Send>& sends) {
    json list = json::array();
    for (const Send& send : sends) {
        json entry = append_object(list);
        entry["target_node"] = send.target_node;
        entry["input"] = send.input;
    }
    return list;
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

std::vector<ChannelWrite> writes_from_json(const json& list) {
    std::vector<ChannelWrite> writes;
    if (!list.is_array()) return writes;
    writes.reserve(list.size());
    for (const json& element : list) {
        writes.push_back({string_member(element, "channel"), value_member(element, "value")});
    }
    return writes;
}

std::optional<Command> command_from_json(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    // A missing or null "updates" reads as an empty list, as any other non-list does.
    return Command{string_member(entry, "goto_node"), writes_from_json(entry["updates"])};
}

std::vector<Send> sends_from_json(const json& list) {
    std::vector<Send> sends;
    if (!list.is_array()) return sends;
    sends.reserve(list.size());
    for (const json& element : list) {
        sends.push_back({string_member(element, "target_node"), value_member(element, "input")});
    }
    return sends;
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
    write.sends = sends_to_json(result.sends);
    write.step = step;
    write.timestamp_ms = wall_clock_ms();
    return write;
}

NodeResult result_from_pending_write(const PendingWrite& write) {
    NodeResult result;
    result.writes = writes_from_json(write.writes);
    result.command = command_from_json(write.command);
    result.sends = sends_from_json(write.sends);
    return result;
}

}  // namespace kestrune::graph
