#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/barrier_state.hpp>
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_store.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_result.hpp>

namespace kestrune::graph {

// Where a resumed run begins, and what it need not compute again.
struct KESTRUNE_API ResumeContext {
    bool found = false;  // a checkpoint was loaded
    std::string checkpoint_id{};
    json channel_values{};  // the loaded state, in GraphState's JSON form
    std::int32_t step = 0;  // the step at which the resumed run begins
    CheckpointPhase phase = CheckpointPhase::completed;
    std::vector<std::string> next_nodes{};
    // The results recorded under the loaded checkpoint, by task id; the first recorded wins.
    std::unordered_map<std::string, NodeResult> replay{};
    BarrierState barrier_state{};
};

// Stands between one run and the engine's checkpoint store. Active only with a store and a
// non-empty thread id; an inactive coordinator does nothing and finds nothing.
//
// Takes no lock: several branches of one step may record pending writes through it at once,
// which the store must then accept. Store exceptions pass through unchanged. The synchronous
// methods use the store's synchronous operations and the _async methods its _async ones; the
// _async methods keep `*this` and their arguments by reference until they complete.
class KESTRUNE_API CheckpointCoordinator {
  public:
    CheckpointCoordinator(std::shared_ptr<CheckpointStore> store, std::string thread_id);

    // Saves the state as a new checkpoint of the thread and returns its id ("" when inactive),
    // through the store's save_changes: what changed since the state's last save or restore,
    // which the checkpoint named as parent is taken to hold. What the store was handed is then
    // marked (GraphState::mark_saved) for the next save.
    std::string save_super_step(const GraphState& state, const std::string& node,
                                const std::vector<std::string>& next_nodes, CheckpointPhase phase,
                                int step, const std::string& parent_id,
                                const BarrierState& barrier_state) const;
    asio::awaitable<std::string> save_super_step_async(const GraphState& state,
                                                       const std::string& node,
                                                       const std::vector<std::string>& next_nodes,
                                                       CheckpointPhase phase, int step,
                                                       const std::string& parent_id,
                                                       const BarrierState& barrier_state) const;
    // The same, under `id` (a fresh Checkpoint::generate_id), so that results can be recorded
    // under the checkpoint before it is saved and a failure in between loses none of them.
    asio::awaitable<std::string> save_super_step_with_id_async(
        const std::string& id, const GraphState& state, const std::string& node,
        const std::vector<std::string>& next_nodes, CheckpointPhase phase, int step,
        const std::string& parent_id, const BarrierState& barrier_state) const;

    // The thread's latest checkpoint and the pending writes recorded under it. The run resumes
    // at its step + 1 after `after`, `completed` and `updated`, at its step otherwise. A latest
    // checkpoint whose channel_values cannot be restored throws (check_stored_state).
    ResumeContext load_for_resume() const;
    asio::awaitable<ResumeContext> load_for_resume_async() const;

    // Records the result of a node run under the checkpoint the step began from; does nothing
    // when checkpoint_id is empty.
    void record_pending_write(const std::string& checkpoint_id, const std::string& task_id,
                              const std::string& task_ref, const std::string& node,
                              const NodeResult& result, int step) const;
    asio::awaitable<void> record_pending_write_async(const std::string& checkpoint_id,
                                                     const std::string& task_id,
                                                     const std::string& task_ref,
                                                     const std::string& node,
                                                     const NodeResult& result, int step) const;

    // Drops the pending writes recorded under the checkpoint; does nothing when it is empty.
    void clear_pending_writes(const std::string& checkpoint_id) const;
    asio::awaitable<void> clear_pending_writes_async(const std::string& checkpoint_id) const;

  private:
    bool active() const { return store_ != nullptr && !thread_id_.empty(); }
    CheckpointChanges make_changes(std::string id, const GraphState& state, const std::string& node,
                                   const std::vector<std::string>& next_nodes,
                                   CheckpointPhase phase, int step, const std::string& parent_id,
                                   const BarrierState& barrier_state) const;

    std::shared_ptr<CheckpointStore> store_;
    std::string thread_id_;
};

}  // namespace kestrune::graph
