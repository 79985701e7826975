#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_changes.hpp>
#include <kestrune/graph/pending_write.hpp>

namespace kestrune::graph {

// Where an engine saves and loads the checkpoints of its threads and records the pending
// writes of a step in progress. Implementations must accept calls from several threads at once.
//
// The five checkpoint operations come in pairs implemented over each other: each synchronous
// form drives its _async twin to completion with run_sync, and each _async form returns the
// result of its synchronous twin. A store overrides at least one form of every pair; calling a
// pair of which it overrides neither throws std::logic_error naming the pair, e.g.
// "CheckpointStore: override save or save_async".
//
// The pending-write operations are not paired: by default put_writes and clear_writes do
// nothing and get_writes returns nothing (a resumed run then recomputes every node of its
// step), and their _async forms call the synchronous ones.
//
// A run saves its checkpoints through save_changes_async (the synchronous coordinator through
// save_changes), which describes what changed since the checkpoint the run saved or loaded
// before. By default the whole checkpoint is saved through save_async (or save), so a store that
// overrides neither receives exactly the Checkpoint it would be given without them; a store that
// keeps only what changed overrides save_changes, save_changes_async or both.
//
// The _async forms keep `*this` and their arguments by reference until the awaitable completes.
class KESTRUNE_API CheckpointStore {
  public:
    virtual ~CheckpointStore() = default;

    virtual void save(const Checkpoint& checkpoint);
    // The checkpoint of the thread saved last, if any.
    virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
    virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
    // At most `limit` checkpoints of the thread, newest first.
    virtual std::vector<Checkpoint> list(const std::string& thread_id, int limit);
    virtual void delete_thread(const std::string& thread_id);

    virtual asio::awaitable<void> save_async(const Checkpoint& checkpoint);
    virtual asio::awaitable<std::optional<Checkpoint>> load_latest_async(
        const std::string& thread_id);
    virtual asio::awaitable<std::optional<Checkpoint>> load_by_id_async(
        const std::string& checkpoint_id);
    virtual asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id,
                                                                int limit);
    virtual asio::awaitable<void> delete_thread_async(const std::string& thread_id);

    // Records a write under (thread id, checkpoint id), after those already there.
    virtual void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                            const PendingWrite& write);
    // The writes under the key, in the order recorded.
    virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                                 const std::string& checkpoint_id);
    // Drops every write under the key.
    virtual void clear_writes(const std::string& thread_id, const std::string& checkpoint_id);

    virtual asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                                   const std::string& checkpoint_id,
                                                   const PendingWrite& write);
    virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(
        const std::string& thread_id, const std::string& checkpoint_id);
    virtual asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                                     const std::string& checkpoint_id);

    // Saves the checkpoint that `changes` describe. By default save(changes.checkpoint()).
    virtual void save_changes(const CheckpointChanges& changes);
    // By default calls save_changes when the store overrides it, and otherwise awaits
    // save_async(changes.checkpoint()). An override of save_changes that calls this class's
    // save_changes with some changes (its own copy, say) hands the save back to that default,
    // which then awaits save_async with the checkpoint that those changes describe.
    virtual asio::awaitable<void> save_changes_async(const CheckpointChanges& changes);
};

}  // namespace kestrune::graph
