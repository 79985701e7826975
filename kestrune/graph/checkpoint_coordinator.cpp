/*
 * Connects one run to its checkpoint store for a single thread id. A save builds a
 * CheckpointChanges record from the run's arguments, lets GraphState describe its channels into
 * it, hands it to the store, and only then marks the state as saved. A resume loads the latest
 * checkpoint, checks that its state can be restored, and collects the pending writes stored under
 * it as results to replay by task id. Each operation has a synchronous and an awaitable form, and
 * each returns early when the coordinator is inactive.
 */
#include <kestrune/graph/checkpoint_coordinator.hpp>

#include <utility>

#include <kestrune/graph/detail/resume_step.hpp>
#include <kestrune/graph/detail/stored_state_check.hpp>
#include <kestrune/graph/detail/wall_clock.hpp>
#include <kestrune/graph/pending_write.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::check_stored_state;
using kestrune::graph::detail::resume_step;
using kestrune::graph::detail::wall_clock_ms;

namespace {

// Moves the loaded checkpoint's fields into a context. Validation runs first, so a checkpoint that
// cannot be restored throws before anything is moved.
ResumeContext context_from(Checkpoint checkpoint) {
    check_stored_state(checkpoint);
    ResumeContext context;
    context.found = true;
    context.checkpoint_id = std::move(checkpoint.id);
    context.channel_values = std::move(checkpoint.channel_values);
    context.step = resume_step(checkpoint);
    context.phase = checkpoint.phase;
    context.next_nodes = std::move(checkpoint.next_nodes);
    context.barrier_state = std::move(checkpoint.barrier_state);
    return context;
}

void add_replay(ResumeContext& context, const std::vector<PendingWrite>& writes) {
    for (const PendingWrite& write : writes) {
        // A task id already present keeps its first result. With two writes for task t, only the
        // earlier one in the store's order is replayed.
        if (context.replay.contains(write.task_id)) continue;
        context.replay.emplace(write.task_id, result_from_pending_write(write));
    }
}

}  // namespace

CheckpointCoordinator::CheckpointCoordinator(std::shared_ptr<CheckpointStore> store,
                                             std::string thread_id)
    : store_(std::move(store)), thread_id_(std::move(thread_id)) {}

CheckpointChanges CheckpointCoordinator::make_changes(std::string id, const GraphState& state,
                                                      const std::string& node,
                                                      const std::vector<std::string>& next_nodes,
                                                      CheckpointPhase phase, int step,
                                                      const std::string& parent_id,
                                                      const BarrierState& barrier_state) const {
    // The record carries no channel_values; they are added from the described channels only when a
    // whole checkpoint is needed.
    CheckpointChanges changes{.record = Checkpoint{.id = std::move(id),
                                                   .thread_id = thread_id_,
                                                   .parent_id = parent_id,
                                                   .current_node = node,
                                                   .next_nodes = next_nodes,
                                                   .phase = phase,
                                                   .barrier_state = barrier_state,
                                                   .step = step,
                                                   .timestamp_ms = wall_clock_ms()}};
    // Lets the state add its channels and global version to the changes.
    state.describe(changes);
    return changes;
}

std::string CheckpointCoordinator::save_super_step(const GraphState& state, const std::string& node,
                                                   const std::vector<std::string>& next_nodes,
                                                   CheckpointPhase phase, int step,
                                                   const std::string& parent_id,
                                                   const BarrierState& barrier_state) const {
    // An inactive coordinator saves nothing and returns an empty id, which record_pending_write
    // and clear_pending_writes then ignore.
    if (!active()) return {};
    CheckpointChanges changes = make_changes(Checkpoint::generate_id(), state, node, next_nodes,
                                             phase, step, parent_id, barrier_state);
    // If the store throws, mark_saved is skipped, so the next save still diffs against the
    // previous parent.
    store_->save_changes(changes);
    // The next save of this state names this checkpoint as its parent: what it holds is what
    // the store was handed, whatever was written to the state meanwhile.
    state.mark_saved(changes);
    // The id can be moved out because changes is a local discarded here.
    return std::move(changes.record.id);
}

asio::awaitable<std::string> CheckpointCoordinator::save_super_step_async(
    const GraphState& state, const std::string& node, const std::vector<std::string>& next_nodes,
    CheckpointPhase phase, int step, const std::string& parent_id,
    const BarrierState& barrier_state) const {
    if (!active()) co_return std::string();
    CheckpointChanges changes = make_changes(Checkpoint::generate_id(), state, node, next_nodes,
                                             phase, step, parent_id, barrier_state);
    // changes lives in the coroutine frame, so the reference given to the store stays valid across
    // the suspension.
    co_await store_->save_changes_async(changes);
    state.mark_saved(changes);
    co_return std::move(changes.record.id);
}

asio::awaitable<std::string> CheckpointCoordinator::save_super_step_with_id_async(
    const std::string& id, const GraphState& state, const std::string& node,
    const std::vector<std::string>& next_nodes, CheckpointPhase phase, int step,
    const std::string& parent_id, const BarrierState& barrier_state) const {
    if (!active()) co_return std::string();
    // Built from the caller's id, so results already recorded under that id belong to this
    // checkpoint once it is saved. Because changes is const, the id is copied out at the end.
    const CheckpointChanges changes =
        make_changes(id, state, node, next_nodes, phase, step, parent_id, barrier_state);
    co_await store_->save_changes_async(changes);
    state.mark_saved(changes);
    co_return changes.record.id;
}

ResumeContext CheckpointCoordinator::load_for_resume() const {
    if (!active()) return {};
    // Only the thread's newest checkpoint is read; a thread with no checkpoint gives a context
    // whose found is false.
    std::optional<Checkpoint> latest = store_->load_latest(thread_id_);
    if (!latest) return {};
    ResumeContext context = context_from(std::move(*latest));
    // Pending writes are fetched under the loaded checkpoint's id, after context_from has
    // validated it.
    add_replay(context, store_->get_writes(thread_id_, context.checkpoint_id));
    return context;
}

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ResumeContext> CheckpointCoordinator::load_for_resume_async() const {
    if (!active()) co_return ResumeContext();
    // Same resume steps as load_for_resume, with each store read awaited.
    std::optional<Checkpoint> latest = co_await store_->load_latest_async(thread_id_);
    if (!latest) co_return ResumeContext();
    ResumeContext context = context_from(std::move(*latest));
    const std::vector<PendingWrite> writes =
        co_await store_->get_writes_async(thread_id_, context.checkpoint_id);
    add_replay(context, writes);
    co_return context;
}
#pragma GCC diagnostic pop

void CheckpointCoordinator::record_pending_write(const std::string& checkpoint_id,
                                                 const std::string& task_id,
                                                 const std::string& task_ref,
                                                 const std::string& node, const NodeResult& result,
                                                 int step) const {
    // Skipped without an active store or a checkpoint to file the write under, so nothing is
    // stored under an empty id.
    if (!active() || checkpoint_id.empty()) return;
    store_->put_writes(thread_id_, checkpoint_id,
                       pending_write_from_result(task_id, task_ref, node, result, step));
}

asio::awaitable<void> CheckpointCoordinator::record_pending_write_async(
    const std::string& checkpoint_id, const std::string& task_id, const std::string& task_ref,
    const std::string& node, const NodeResult& result, int step) const {
    if (!active() || checkpoint_id.empty()) co_return;
    // Built before the await and kept in the frame, since the store receives it by reference.
    const PendingWrite write = pending_write_from_result(task_id, task_ref, node, result, step);
    co_await store_->put_writes_async(thread_id_, checkpoint_id, write);
}

void CheckpointCoordinator::clear_pending_writes(const std::string& checkpoint_id) const {
    if (!active() || checkpoint_id.empty()) return;
    // Drops only this checkpoint's writes within this thread.
    store_->clear_writes(thread_id_, checkpoint_id);
}

asio::awaitable<void> CheckpointCoordinator::clear_pending_writes_async(
    const std::string& checkpoint_id) const {
    if (!active() || checkpoint_id.empty()) co_return;
    co_await store_->clear_writes_async(thread_id_, checkpoint_id);
}

}  // namespace kestrune::graph
