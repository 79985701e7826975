/*
 * Gives a checkpoint store default implementations so that a backend can supply either form of
 * each operation. The checkpoint operations default to each other across the synchronous and
 * awaitable forms, each call made under a TwinDefaultGuard naming the store, the operation and the
 * form. The pending-write operations default to doing nothing, and their awaitable forms call the
 * synchronous ones. save_changes reduces a change set to a whole checkpoint and reaches whichever
 * save form the backend supplies.
 */
#include <kestrune/graph/checkpoint_store.hpp>

#include <kestrune/core/detail/twin_default_guard.hpp>
#include <kestrune/core/run_sync.hpp>

namespace kestrune::graph {

namespace {

using kestrune::detail::TwinDefaultGuard;
using kestrune::detail::TwinForm;
using kestrune::detail::TwinOperation;

// Each entry names the class and the two member names of one twin pair, as given to
// TwinDefaultGuard.
constexpr TwinOperation kSave{"CheckpointStore", "save", "save_async"};
constexpr TwinOperation kLoadLatest{"CheckpointStore", "load_latest", "load_latest_async"};
constexpr TwinOperation kLoadById{"CheckpointStore", "load_by_id", "load_by_id_async"};
constexpr TwinOperation kList{"CheckpointStore", "list", "list_async"};
constexpr TwinOperation kDeleteThread{"CheckpointStore", "delete_thread", "delete_thread_async"};
// Not defaults of each other: the awaitable default asks whether the synchronous one is reached.
constexpr TwinOperation kSaveChanges{"CheckpointStore", "save_changes", "save_changes_async"};

}  // namespace

void CheckpointStore::save(const Checkpoint& checkpoint) {
    const TwinDefaultGuard guard(this, kSave, TwinForm::sync);
    // Drives save_async to completion on the calling thread.
    run_sync(save_async(checkpoint), nullptr);
}

std::optional<Checkpoint> CheckpointStore::load_latest(const std::string& thread_id) {
    const TwinDefaultGuard guard(this, kLoadLatest, TwinForm::sync);
    return run_sync(load_latest_async(thread_id), nullptr);
}

std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string& checkpoint_id) {
    const TwinDefaultGuard guard(this, kLoadById, TwinForm::sync);
    return run_sync(load_by_id_async(checkpoint_id), nullptr);
}

std::vector<Checkpoint> CheckpointStore::list(const std::string& thread_id, int limit) {
    const TwinDefaultGuard guard(this, kList, TwinForm::sync);
    return run_sync(list_async(thread_id, limit), nullptr);
}

void CheckpointStore::delete_thread(const std::string& thread_id) {
    const TwinDefaultGuard guard(this, kDeleteThread, TwinForm::sync);
    run_sync(delete_thread_async(thread_id), nullptr);
}

asio::awaitable<void> CheckpointStore::save_async(const Checkpoint& checkpoint) {
    const TwinDefaultGuard guard(this, kSave, TwinForm::async);
    // Calls the synchronous twin directly, so a store that overrides only save completes without
    // suspending.
    save(checkpoint);
    co_return;
}

asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_latest_async(
    const std::string& thread_id) {
    const TwinDefaultGuard guard(this, kLoadLatest, TwinForm::async);
    co_return load_latest(thread_id);
}

asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_by_id_async(
    const std::string& checkpoint_id) {
    const TwinDefaultGuard guard(this, kLoadById, TwinForm::async);
    co_return load_by_id(checkpoint_id);
}

asio::awaitable<std::vector<Checkpoint>> CheckpointStore::list_async(const std::string& thread_id,
                                                                     int limit) {
    const TwinDefaultGuard guard(this, kList, TwinForm::async);
    co_return list(thread_id, limit);
}

asio::awaitable<void> CheckpointStore::delete_thread_async(const std::string& thread_id) {
    const TwinDefaultGuard guard(this, kDeleteThread, TwinForm::async);
    delete_thread(thread_id);
    co_return;
}

// A store without pending-write support keeps nothing, so a resume through it replays no results.
void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {}

std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) {
    return {};
}

void CheckpointStore::clear_writes(const std::string&, const std::string&) {}

asio::awaitable<void> CheckpointStore::put_writes_async(const std::string& thread_id,
                                                        const std::string& checkpoint_id,
                                                        const PendingWrite& write) {
    // These awaitable defaults call the synchronous ones without a guard; the synchronous defaults
    // are no-ops, so no cycle arises.
    put_writes(thread_id, checkpoint_id, write);
    co_return;
}

asio::awaitable<std::vector<PendingWrite>> CheckpointStore::get_writes_async(
    const std::string& thread_id, const std::string& checkpoint_id) {
    co_return get_writes(thread_id, checkpoint_id);
}

asio::awaitable<void> CheckpointStore::clear_writes_async(const std::string& thread_id,
                                                          const std::string& checkpoint_id) {
    clear_writes(thread_id, checkpoint_id);
    co_return;
}

void CheckpointStore::save_changes(const CheckpointChanges& changes) {
    // Reached from the awaitable default: the store does not override save_changes, or hands
    // this save back; the default then awaits save_async with what it was handed.
    if (auto* handed = static_cast<std::vector<Checkpoint>*>(
            TwinDefaultGuard::running(this, kSaveChanges, TwinForm::async))) {
        // For example, a store that overrides only save_async gets its checkpoint here.
        // save_changes_async then awaits save_async with it after the guard is gone.
        handed->push_back(changes.checkpoint());
        return;
    }
    // Plain synchronous path: a whole checkpoint, channel_values included, goes to save.
    save(changes.checkpoint());
}

asio::awaitable<void> CheckpointStore::save_changes_async(const CheckpointChanges& changes) {
    // Collects the checkpoints that save_changes hands back; it stays empty when an override
    // stores the changes itself.
    std::vector<Checkpoint> handed;
    {
        // The guard's scope ends before any co_await, so it is not held while save_async runs.
        const TwinDefaultGuard guard(this, kSaveChanges, TwinForm::async, &handed);
        save_changes(changes);
    }
    // Each handed checkpoint is awaited in turn on the caller's loop.
    for (const Checkpoint& checkpoint : handed) co_await save_async(checkpoint);
}

}  // namespace kestrune::graph
