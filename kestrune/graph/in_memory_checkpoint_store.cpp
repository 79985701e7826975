#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>

#include <kestrune/core/detail/twin_default_guard.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/detail/kept_write.hpp>
#include <kestrune/graph/detail/stored_checkpoint.hpp>

namespace kestrune::graph {

namespace {

using detail::Incoming;
using detail::KeptValues;
using detail::KeptWrite;
using detail::Stored;
using detail::StoredCheckpoint;
using detail::ValuePtr;
using kestrune::detail::TwinDefaultGuard;
using kestrune::detail::TwinForm;
using kestrune::detail::TwinOperation;
using WriteKey = std::tuple<std::string, std::string>;  // thread, checkpoint

// A thread's checkpoints in save order, and the values they keep under their keys.
struct ThreadData {
    std::vector<Stored> checkpoints;
    KeptValues values;
    std::shared_ptr<std::atomic<bool>> removed = std::make_shared<std::atomic<bool>>(false);
};

bool removed(const Stored& checkpoint) {
    return checkpoint->removed->load(std::memory_order_acquire);
}

// The most ids that a delete erases from one id shard under one hold of its lock.
constexpr std::size_t kEraseSlice = 256;

// Everything of the thread ids that hash to it. Kept on cache lines of its own.
struct alignas(64) ThreadShard {
    mutable std::mutex mutex;
    // Guarded by mutex.
    std::map<std::string, ThreadData, std::less<>> threads;
    std::map<WriteKey, std::vector<KeptWrite>, std::less<>> writes;  // in record order
};

// The checkpoints whose ids hash to it.
struct alignas(64) IdShard {
    mutable std::mutex mutex;
    std::map<std::string, Stored> by_id;  // guarded by mutex
};

constexpr std::size_t kShards = 32;

std::size_t shard_index(const std::string& key) {
    return std::hash<std::string>{}(key) % kShards;
}

// What a load joins outside the lock: the stored checkpoint, and the values that its looked-up
// entries found.
struct Found {
    Stored stored;
    std::vector<ValuePtr> looked_up;
};

Found find_values_locked(const ThreadShard& shard, Stored stored) {
    if (!detail::looks_up(*stored)) return Found{std::move(stored), {}};
    const auto thread = shard.threads.find(stored->record.thread_id);
    if (thread == shard.threads.end()) return Found{std::move(stored), {}};
    std::vector<ValuePtr> looked_up = detail::look_up(thread->second.values, *stored);
    return Found{std::move(stored), std::move(looked_up)};
}

Checkpoint joined(const Found& found) {
    return detail::join(*found.stored, found.looked_up);
}

}  // namespace

struct InMemoryCheckpointStore::Impl {
    // The checkpoint that a record names as its parent, of whichever thread.
    Stored parent_of(const std::string& parent_id) const {
        if (parent_id.empty()) return nullptr;
        const IdShard& shard = ids[shard_index(parent_id)];
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.by_id.find(parent_id);
        if (found == shard.by_id.end() || removed(found->second)) return nullptr;
        return found->second;
    }

    // Keeps what changed since the parent, which may be of another thread.
    void keep_changes(const CheckpointChanges& changes) {
        const Stored parent = parent_of(changes.record.parent_id);
        std::vector<Incoming> incoming;
        std::shared_ptr<StoredCheckpoint> record =
            detail::split_changes(changes, parent.get(), incoming);
        keep(std::move(record), incoming);
    }

    // Keeps the values and the record of a checkpoint split from what a save was given.
    void keep(std::shared_ptr<StoredCheckpoint> record, std::vector<Incoming>& incoming) {
        ThreadShard& shard = threads[shard_index(record->record.thread_id)];
        IdShard& id_shard = ids[shard_index(record->record.id)];
        std::lock_guard<std::mutex> lock(shard.mutex);
        ThreadData& thread = shard.threads[record->record.thread_id];
        detail::keep_values(thread.values, *record, incoming);
        record->removed = thread.removed;
        Stored saved = std::move(record);
        {
            std::lock_guard<std::mutex> id_lock(id_shard.mutex);
            id_shard.by_id.insert_or_assign(saved->record.id, saved);
        }
        thread.checkpoints.push_back(std::move(saved));
    }

    // Erases the ids of the checkpoints from the index where they still name them, a slice at a
    // time, so that the operations waiting for an id shard wait for one slice at most.
    void erase_ids(const std::vector<Stored>& checkpoints) {
        std::array<std::vector<const Stored*>, kShards> by_shard;
        for (const Stored& checkpoint : checkpoints) {
            by_shard[shard_index(checkpoint->record.id)].push_back(&checkpoint);
        }
        for (std::size_t index = 0; index < kShards; ++index) {
            const std::vector<const Stored*>& erased = by_shard[index];
            for (std::size_t begin = 0; begin < erased.size(); begin += kEraseSlice) {
                const std::size_t end = std::min(erased.size(), begin + kEraseSlice);
                std::lock_guard<std::mutex> lock(ids[index].mutex);
                for (std::size_t i = begin; i < end; ++i) {
                    const auto found = ids[index].by_id.find((*erased[i])->record.id);
                    if (found != ids[index].by_id.end() && found->second == *erased[i]) {
                        ids[index].by_id.erase(found);
                    }
                }
            }
        }
    }

    // Locks are taken in this order: at most one thread shard, then id shards by index; the
    // counters take every shard of one kind, by index.
    std::array<ThreadShard, kShards> threads;
    std::array<IdShard, kShards> ids;
};

InMemoryCheckpointStore::InMemoryCheckpointStore() : impl_(std::make_unique<Impl>()) {}

InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

namespace {

// What save_changes hands to the save forms of a class derived from this store, which may
// override them: the whole checkpoint, and the changes that it was built from.
struct WholeSave {
    const Checkpoint* whole;
    const CheckpointChanges* changes;
};

// save_changes of a derived class runs save_async (and, unless overridden, save) with a whole
// checkpoint; save, reached with that very checkpoint, keeps only what changed.
constexpr TwinOperation kWholeSave{"InMemoryCheckpointStore", "save_changes", "save"};

}  // namespace

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    const auto* asked =
        static_cast<const WholeSave*>(TwinDefaultGuard::running(this, kWholeSave, TwinForm::sync));
    if (asked && asked->whole == &checkpoint) {
        impl_->keep_changes(*asked->changes);
        return;
    }
    // A plain save takes values from a parent of its own thread only.
    Stored parent = impl_->parent_of(checkpoint.parent_id);
    if (parent && parent->record.thread_id != checkpoint.thread_id) parent = nullptr;
    std::vector<Incoming> incoming;
    std::shared_ptr<StoredCheckpoint> record =
        detail::split_whole(checkpoint, parent.get(), incoming);
    impl_->keep(std::move(record), incoming);
}

void InMemoryCheckpointStore::save_changes(const CheckpointChanges& changes) {
    // Nothing but a derived class can override save or save_async, and finding out whether one
    // did takes calling them with the whole checkpoint, which this class itself never builds.
    if (typeid(*this) == typeid(InMemoryCheckpointStore)) {
        impl_->keep_changes(changes);
        return;
    }
    const Checkpoint whole = changes.checkpoint();
    WholeSave asked{&whole, &changes};
    const TwinDefaultGuard guard(this, kWholeSave, TwinForm::sync, &asked);
    run_sync(save_async(whole), nullptr);
}

asio::awaitable<void> InMemoryCheckpointStore::save_changes_async(
    const CheckpointChanges& changes) {
    save_changes(changes);
    co_return;
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    const ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    std::optional<Found> found;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto thread = shard.threads.find(thread_id);
        if (thread == shard.threads.end() || thread->second.checkpoints.empty()) {
            return std::nullopt;
        }
        found = find_values_locked(shard, thread->second.checkpoints.back());
    }
    return joined(*found);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    const IdShard& ids = impl_->ids[shard_index(checkpoint_id)];
    Stored stored;
    {
        std::lock_guard<std::mutex> lock(ids.mutex);
        const auto found = ids.by_id.find(checkpoint_id);
        if (found == ids.by_id.end() || removed(found->second)) return std::nullopt;
        stored = found->second;
    }
    // A stored checkpoint holds its values, all but those saved without one: these are looked
    // up in its thread's shard, locked first, while the id is seen to name it still.
    while (detail::looks_up(*stored)) {
        const ThreadShard& shard = impl_->threads[shard_index(stored->record.thread_id)];
        std::optional<Found> found;
        {
            std::lock_guard<std::mutex> lock(shard.mutex);
            std::lock_guard<std::mutex> id_lock(ids.mutex);
            const auto current = ids.by_id.find(checkpoint_id);
            if (current == ids.by_id.end() || removed(current->second)) return std::nullopt;
            if (current->second == stored) {
                found = find_values_locked(shard, stored);
            } else {
                stored = current->second;
            }
        }
        if (found) return joined(*found);
    }
    return joined(Found{std::move(stored), {}});
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, int limit) {
    if (limit < 0) {
        throw std::length_error("InMemoryCheckpointStore::list: negative limit " +
                                std::to_string(limit) + "; pass 0 or more");
    }
    const ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    std::vector<Found> found;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto thread = shard.threads.find(thread_id);
        if (thread == shard.threads.end()) return {};
        const std::vector<Stored>& saved = thread->second.checkpoints;
        const int count = std::min(static_cast<int>(saved.size()), limit);
        found.reserve(static_cast<std::size_t>(count));
        for (auto it = saved.rbegin(); it != saved.rbegin() + count; ++it) {
            found.push_back(find_values_locked(shard, *it));
        }
    }
    std::vector<Checkpoint> result;
    result.reserve(found.size());
    for (const Found& checkpoint : found) result.push_back(joined(checkpoint));
    return result;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    ThreadData removed;
    {
        // The delete takes effect here: the thread leaves its shard, and its checkpoints are
        // marked removed, so that the id index, emptied after, no longer gives them.
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto thread = shard.threads.find(thread_id);
        if (thread == shard.threads.end()) return;
        thread->second.removed->store(true, std::memory_order_release);
        removed = std::move(thread->second);
        shard.threads.erase(thread);
    }
    impl_->erase_ids(removed.checkpoints);
    // What the thread held is freed here, outside every lock; values that checkpoints of other
    // threads share stay with them.
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write) {
    ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    KeptWrite copy = detail::kept(write);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.writes[WriteKey{thread_id, checkpoint_id}].push_back(std::move(copy));
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
    const ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.writes.find(std::forward_as_tuple(thread_id, checkpoint_id));
    if (found == shard.writes.end()) return {};
    std::vector<PendingWrite> writes;
    writes.reserve(found->second.size());
    for (const KeptWrite& write : found->second) writes.push_back(detail::recorded(write));
    return writes;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id,
                                           const std::string& checkpoint_id) {
    ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.writes.find(std::forward_as_tuple(thread_id, checkpoint_id));
    if (found != shard.writes.end()) shard.writes.erase(found);
}

namespace {

// The sum of count(shard) over the shards, every shard held at once so that the sum is of one
// instant.
template <class Shards, class Count>
std::size_t sum_over(const Shards& shards, Count count) {
    std::array<std::unique_lock<std::mutex>, std::tuple_size_v<Shards>> locks;
    for (std::size_t index = 0; index < shards.size(); ++index) {
        locks[index] = std::unique_lock<std::mutex>(shards[index].mutex);
    }
    std::size_t sum = 0;
    for (const auto& shard : shards) sum += count(shard);
    return sum;
}

}  // namespace

std::size_t InMemoryCheckpointStore::size() const {
    return sum_over(impl_->ids, [](const IdShard& shard) { return shard.by_id.size(); });
}

std::size_t InMemoryCheckpointStore::blob_count() const {
    return sum_over(impl_->threads, [](const ThreadShard& shard) {
        std::size_t values = 0;
        for (const auto& [id, thread] : shard.threads) values += thread.values.size();
        return values;
    });
}

std::size_t InMemoryCheckpointStore::pending_writes_count(const std::string& thread_id,
                                                          const std::string& checkpoint_id) const {
    const ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.writes.find(std::forward_as_tuple(thread_id, checkpoint_id));
    return found == shard.writes.end() ? 0 : found->second.size();
}

}  // namespace kestrune::graph
