/*
 * Turns a checkpoint described as changes back into a whole checkpoint. channel_values is rebuilt
 * in GraphState's JSON form from the channel views and attached to the record.
 */
#include <kestrune/graph/checkpoint_changes.hpp>

#include <kestrune/core/detail/json_internals.hpp>
#include <kestrune/graph/detail/checkpoint_record.hpp>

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
            // A channel whose value pointer is null is saved as JSON null.
            if (channel.value) {
                json_internals::append_new_member(entry, "value", *channel.value);
            } else {
                json_internals::append_new_member(entry, "value", nullptr);
            }
            json_internals::append_new_member(entry, "version", channel.version);
        }
    }
    // global_version is written even when there is no channel, so the result is never an empty
    // object.
    json_internals::append_new_member(values, "global_version", global_version);
    return values;
}

Checkpoint CheckpointChanges::checkpoint() const {
    return detail::with_channel_values(record, channel_values());
}

}  // namespace kestrune::graph
