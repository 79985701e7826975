#include <kestrune/graph/detail/checkpoint_record.hpp>

#include <utility>

namespace kestrune::graph::detail {

Checkpoint with_channel_values(const Checkpoint& record, json channel_values) {
    // Built in place: a record made first and assigned to would make its values twice.
    return Checkpoint{.id = record.id,
                      .thread_id = record.thread_id,
                      .channel_values = std::move(channel_values),
                      .parent_id = record.parent_id,
                      .current_node = record.current_node,
                      .next_nodes = record.next_nodes,
                      .phase = record.phase,
                      .barrier_state = record.barrier_state,
                      .metadata = record.metadata,
                      .step = record.step,
                      .timestamp_ms = record.timestamp_ms};
}

}  // namespace kestrune::graph::detail
