#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/checkpoint_store.hpp>

namespace kestrune::graph {

// A CheckpointStore held in process memory. A thread's checkpoints, values and pending writes
// live in one of several shards chosen by its thread id, and the index by checkpoint id is split
// the same way by id, each shard behind a mutex of its own: runs of different threads seldom
// wait on each other or share the cache lines of one set of maps. Every operation still takes
// effect at one instant. Copying values in and out is done outside the locks (only a value
// compared with the one kept under its key is copied under one). Loads return independent deep
// copies.
//
// A channel value is stored once per (thread, channel, version), as an immutable copy:
// checkpoints of a thread whose channel kept its version share one copy. A run's saves
// (save_changes) say what changed since the checkpoint before: a channel that did not change
// takes that checkpoint's value, and a list that was only appended to is kept as that value
// followed by the elements appended. So a save copies only what changed, and memory grows with
// what the thread's steps changed, not with the number of checkpoints times the state. That
// checkpoint may be of another thread (a fork's source): stored values are shared between
// threads and live while any checkpoint holds them, so a fork outlives its source. Versions
// restart with every fresh run, so a value that differs from the one already stored under its
// key is kept apart with its checkpoint instead. A plain save takes, for a channel that it holds
// at the version at which its parent (a checkpoint of the same thread) holds it, the parent's
// value, without copying or comparing it. After a save and a load a channel entry reads
// {"version": n, "value": v}, in that order.
//
// Nothing is evicted: checkpoints and stored values leave only through delete_thread, pending
// writes only through clear_writes.
class KESTRUNE_API InMemoryCheckpointStore : public CheckpointStore {
  public:
    InMemoryCheckpointStore();
    ~InMemoryCheckpointStore() override;
    InMemoryCheckpointStore(const InMemoryCheckpointStore&) = delete;
    InMemoryCheckpointStore& operator=(const InMemoryCheckpointStore&) = delete;

    // Replaces the checkpoint kept under the same id, and lists it once more in its thread.
    // Throws json::type_error, storing no checkpoint, when a channel's "version" is no number.
    void save(const Checkpoint& checkpoint) override;
    // The checkpoint saved last, whatever its step.
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    // Newest first. A negative limit throws std::length_error.
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
    // Removes the thread's checkpoints and stored values; its pending writes stay, and so does
    // an id that a later save of another thread took over. Takes effect at once; the thread's
    // ids then leave the index a slice at a time and its memory is freed outside every lock, so
    // that other threads' operations wait for one slice at most.
    void delete_thread(const std::string& thread_id) override;

    // Keeps only what changed since the parent checkpoint, which it takes to hold the channels
    // at their parent versions; loads give the checkpoint that save(changes.checkpoint()) would
    // have kept, and do as soon as the call returns. In a class derived from this one,
    // save_changes runs save_async (and through it save) with changes.checkpoint(), so that
    // overrides of those see every save whole; this class's save, reached with that checkpoint,
    // keeps only what changed all the same. save_changes_async calls save_changes, so that an
    // override of it is reached by a run's saves too.
    void save_changes(const CheckpointChanges& changes) override;
    asio::awaitable<void> save_changes_async(const CheckpointChanges& changes) override;

    // Keeps duplicates: a task id recorded twice is listed twice. The checkpoint need not exist.
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override;

    // The number of distinct checkpoint ids held.
    std::size_t size() const;
    // The number of channel values stored apart from their checkpoints.
    std::size_t blob_count() const;
    // The number of pending writes under the key.
    std::size_t pending_writes_count(const std::string& thread_id,
                                     const std::string& checkpoint_id) const;

  private:
    // The shards and everything in them (defined beside the code that uses them).
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::graph
