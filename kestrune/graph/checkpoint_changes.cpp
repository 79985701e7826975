#include <kestrune/graph/checkpoint_changes.hpp>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph {

json CheckpointChanges::channel_values() const {
    using kestrune::detail::json_internals;
    // Channel names are distinct, so members are appended without a lookup each.
    json values = json::object();
    if (!channels.empty()) {
        json members =
            json_internals::append_new_member(values, "channels", json_internals::empty_object{});
        for (const SavedChannel& channel : channels) {
            json entry = json_internals::append_new_member(members, channel.name,
                                                           json_internals::empty_object{});
            if (channel.value) {
                json_internals::append_new_member(entry, "value", *channel.value);
            } else {
                json_internals::append_new_member(entry, "value", nullptr);
            }
            json_internals::append_new_member(entry, "version", channel.version);
        }
    }
    json_internals::append_new_member(values, "global_version", global_version);
    return values;
}

Checkpoint CheckpointChanges::checkpoint() const {
    // Built in place: a record made first and assigned to would make its values twice.
    return Checkpoint{.id = record.id,
                      .thread_id = record.thread_id,
                      .channel_values = channel_values(),
                      .parent_id = record.parent_id,
                      .current_node = record.current_node,
                      .next_nodes = record.next_nodes,
                      .phase = record.phase,
                      .barrier_state = record.barrier_state,
                      .metadata = record.metadata,
                      .step = record.step,
                      .timestamp_ms = record.timestamp_ms};
}

}  // namespace kestrune::graph
