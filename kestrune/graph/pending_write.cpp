#include <kestrune/graph/pending_write.hpp>

#include <kestrune/core/detail/json_internals.hpp>
#include <kestrune/graph/detail/wall_clock.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::wall_clock_ms;

namespace {

using kestrune::detail::json_internals;

// Appends [{name_key: name, value_key: value}, ...] for the items' name and value members to
// `in`, built straight in its document; a view of the list.
template <class Item>
json append_pairs(json& in, const std::vector<Item>& items, std::string Item::*name,
                  const char* name_key, json Item::*value, const char* value_key) {
    json list = json_internals::append_element(in, json_internals::empty_array{});
    for (const Item& item : items) {
        json entry = json_internals::append_element(list, json_internals::empty_object{});
        json_internals::append_new_member(entry, name_key, item.*name);
        json_internals::append_new_member(entry, value_key, item.*value);
    }
    return list;
}

json append_writes(json& in, const std::vector<ChannelWrite>& writes) {
    return append_pairs(in, writes, &ChannelWrite::channel, "channel", &ChannelWrite::value,
                        "value");
}

json append_command(json& in, const std::optional<Command>& command) {
    if (!command) return json_internals::append_element(in, nullptr);
    json entry = json_internals::append_element(in, json_internals::empty_object{});
    json_internals::append_new_member(entry, "goto_node", command->goto_node);
    json updates =
        json_internals::append_new_member(entry, "updates", json_internals::empty_array{});
    for (const ChannelWrite& write : command->updates) {
        json pair = json_internals::append_element(updates, json_internals::empty_object{});
        json_internals::append_new_member(pair, "channel", write.channel);
        json_internals::append_new_member(pair, "value", write.value);
    }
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
    // The three parts are made in one document, and the record is built in place, the clock
    // read last.
    json parts = json::array();
    json writes = append_writes(parts, result.writes);
    json command = append_command(parts, result.command);
    json sends =
        append_pairs(parts, result.sends, &Send::target_node, "target_node", &Send::input, "input");
    return PendingWrite{.task_id = task_id,
                        .task_ref = task_ref,
                        .node = node,
                        .writes = std::move(writes),
                        .command = std::move(command),
                        .sends = std::move(sends),
                        .step = step,
                        .timestamp_ms = wall_clock_ms()};
}

NodeResult result_from_pending_write(const PendingWrite& write) {
    NodeResult result;
    result.writes = writes_from_json(write.writes);
    result.command = command_from_json(write.command);
    result.sends = pairs_from_json<Send>(write.sends, "target_node", "input");
    return result;
}

}  // namespace kestrune::graph
