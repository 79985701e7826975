#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/checkpoint_store.hpp>

namespace kestrune::graph {

// A CheckpointStore held in process memory. A thread's checkpoints, values and pending writes
// live in one of several shards chosen by its thread id, and the index by checkpoint id is split
// the same way by id, each shard behind a mutex of its own: runs of different threads seldom
// wait on each other or share the cache lines of one set of maps. Every operation still takes
// effect at one instant. Writing and reading values is done outside the locks (only a value
// kept inline is copied under one). Loads return independent deep copies.
//
// A channel value is stored once per (thread, channel, version), as its compact text:
// checkpoints of a thread whose channel kept its version share one copy, so memory grows with
// the text of the values that changed, not with the number of checkpoints. Versions restart
// with every fresh run, so a value that differs from the one already stored under its key is
// kept inline in its checkpoint instead. After a save and a load a channel entry reads
// {"version": n, "value": v}, in that order.
//
// Nothing is evicted: checkpoints and stored values leave only through delete_thread, pending
// writes only through clear_writes.
class KESTRUNE_API InMemoryCheckpointStore : public CheckpointStore {
  public:
    InMemoryCheckpointStore() = default;
    ~InMemoryCheckpointStore() override = default;

    // Replaces the checkpoint kept under the same id, and lists it once more in its thread.
    // Throws json::type_error, storing no checkpoint, when a channel's "version" is no number.
    void save(const Checkpoint& checkpoint) override;
    // The checkpoint saved last, whatever its step.
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    // Newest first. A negative limit throws std::length_error.
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
    // Removes the thread's checkpoints and stored values; its pending writes stay.
    void delete_thread(const std::string& thread_id) override;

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
    // A stored channel value (defined beside the code that writes and reads it).
    struct Blob;
    using BlobKey =
        std::tuple<std::string, std::string, std::uint64_t>;  // thread, channel, version
    using WriteKey = std::tuple<std::string, std::string>;    // thread, checkpoint

    // A checkpoint in stored form: every versioned channel entry reduced to {"version": n},
    // its value kept once in the blobs (or inline when it differs from the value kept there).
    // Immutable once saved, and shared by its thread's list and the id index.
    struct StoredCheckpoint {
        Checkpoint checkpoint;
        // For each versioned channel entry, in order: the blob holding its value; null when the
        // value is inline or the entry was saved without one.
        std::vector<std::shared_ptr<const Blob>> blobs;
        // The entries saved without a value (their positions among the versioned entries):
        // they take whatever blob their key holds when loaded.
        std::vector<std::pair<std::size_t, BlobKey>> looked_up;
    };
    using Stored = std::shared_ptr<const StoredCheckpoint>;
    // What a load joins outside the lock: the stored checkpoint, and the blobs that its
    // looked-up entries found (null where none).
    struct Found {
        Stored stored;
        std::vector<std::shared_ptr<const Blob>> looked_up;
    };
    // A value of a checkpoint being saved, written out before the lock is taken.
    struct Incoming {
        std::size_t position;  // among the versioned entries
        BlobKey key;
        json entry;  // the stored entry, to take the value inline when it differs
        json value;  // a view of the value in the saved checkpoint
        std::shared_ptr<const Blob> blob;
    };

    // Everything of the thread ids that hash to it. Kept on cache lines of its own.
    struct alignas(64) ThreadShard {
        mutable std::mutex mutex;
        // Guarded by mutex.
        std::map<std::string, std::vector<Stored>> by_thread;  // in save order
        std::map<BlobKey, std::shared_ptr<const Blob>, std::less<>> blobs;
        std::map<WriteKey, std::vector<PendingWrite>, std::less<>> writes;  // in record order
    };
    // The checkpoints whose ids hash to it.
    struct alignas(64) IdShard {
        mutable std::mutex mutex;
        std::map<std::string, Stored> by_id;  // guarded by mutex
    };
    static constexpr std::size_t kShards = 32;

    // The stored form of the checkpoint, and the values still to be matched with the blobs.
    static std::shared_ptr<StoredCheckpoint> split_blobs(const Checkpoint& checkpoint,
                                                         std::vector<Incoming>& incoming);
    static bool same_value(const Blob& stored, const Blob& incoming);
    static json value_of(const Blob& blob);
    static std::size_t shard_index(const std::string& key);
    static Found find_blobs_locked(const ThreadShard& shard, Stored stored);
    // The checkpoint with every channel value put back.
    static Checkpoint join_blobs(const Found& found);
    // Erases the ids of the checkpoints from the index, holding every id shard involved at once.
    void erase_ids_locked(const std::vector<Stored>& checkpoints);

    // Locks are taken in this order: at most one thread shard, then id shards by index; the
    // counters take every shard of one kind, by index.
    std::array<ThreadShard, kShards> threads_;
    std::array<IdShard, kShards> ids_;
};

}  // namespace kestrune::graph
