// Reading, editing and forking the checkpointed state of a GraphEngine's threads.

#include <kestrune/graph/graph_engine.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/graph/checkpoint_phase.hpp>
#include <kestrune/graph/detail/resume_step.hpp>
#include <kestrune/graph/detail/stored_state_check.hpp>
#include <kestrune/graph/detail/task_id.hpp>
#include <kestrune/graph/detail/wall_clock.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::check_stored_state;
using kestrune::graph::detail::resume_step;
using kestrune::graph::detail::wall_clock_ms;

namespace {

// Records under (thread_id, checkpoint_id) the results recorded for `source`, keyed to the
// tasks of the step at which `step` resumes, so that a resume replays them instead of running
// those nodes again.
void carry_pending_writes(CheckpointStore& store, const Checkpoint& source,
                          const std::string& thread_id, const std::string& checkpoint_id,
                          std::int32_t step) {
    for (PendingWrite write : store.get_writes(source.thread_id, source.id)) {
        write.task_id = detail::task_id_at_step(write.task_id, step);
        write.task_ref = detail::task_id_at_step(write.task_ref, step);
        write.step = step;
        store.put_writes(thread_id, checkpoint_id, write);
    }
}

}  // namespace

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
    if (checkpoint_store_ == nullptr) return std::nullopt;
    std::optional<Checkpoint> latest = checkpoint_store_->load_latest(thread_id);
    if (!latest) return std::nullopt;
    return std::move(latest->channel_values);
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id,
                                                       std::int32_t limit) const {
    if (checkpoint_store_ == nullptr) return {};
    return checkpoint_store_->list(thread_id, limit);
}

void GraphEngine::update_state(const std::string& thread_id, const json& values,
                               const std::string& node) {
    const std::shared_ptr<CheckpointStore> store = checkpoint_store_;
    if (store == nullptr) {
        throw std::runtime_error("Cannot update_state: no checkpoint store configured");
    }
    const std::optional<Checkpoint> latest = store->load_latest(thread_id);
    if (!latest) throw std::runtime_error("No checkpoint found for thread: " + thread_id);
    check_stored_state(*latest);

    GraphState state;
    init_state(state);
    state.restore(latest->channel_values);
    apply_input(state, values);

    Checkpoint updated = *latest;
    updated.id = Checkpoint::generate_id();
    updated.channel_values = state.serialize();
    updated.parent_id = latest->id;
    if (!node.empty()) updated.current_node = node;
    updated.phase = CheckpointPhase::updated;
    updated.metadata = json();
    updated.timestamp_ms = wall_clock_ms();

    // The writes go first: a resume that finds the new checkpoint finds them too.
    carry_pending_writes(*store, *latest, thread_id, updated.id, resume_step(updated));
    store->save(updated);
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
    const std::shared_ptr<CheckpointStore> store = checkpoint_store_;
    if (store == nullptr) throw std::runtime_error("Cannot fork: no checkpoint store configured");
    const std::optional<Checkpoint> source = checkpoint_id.empty()
                                                 ? store->load_latest(source_thread_id)
                                                 : store->load_by_id(checkpoint_id);
    if (!source) throw std::runtime_error("No checkpoint found for fork source");

    Checkpoint copy = *source;
    copy.id = Checkpoint::generate_id();
    copy.thread_id = new_thread_id;
    copy.parent_id = source->id;
    json forked_from = json::object();
    forked_from["thread_id"] = source_thread_id;
    forked_from["checkpoint_id"] = source->id;
    copy.metadata = json::object();
    copy.metadata["forked_from"] = forked_from;
    copy.timestamp_ms = wall_clock_ms();

    // Same phase and step as the source, so the recorded tasks keep their ids.
    carry_pending_writes(*store, *source, new_thread_id, copy.id, resume_step(copy));
    store->save(copy);
    return copy.id;
}

}  // namespace kestrune::graph
