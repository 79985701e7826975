#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <kestrune/core/detail/json_exact_text.hpp>
#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph {

namespace {

using kestrune::detail::json_internals;

// A stored channel value: its exact text, against which incoming values are compared, or the
// value itself when it has no text.
struct Blob {
    detail::json_exact_text form;
    std::optional<json> unwritable;
};
using BlobKey = std::tuple<std::string, std::string, std::uint64_t>;  // thread, channel, version
using WriteKey = std::tuple<std::string, std::string>;                // thread, checkpoint

// A checkpoint in stored form: every versioned channel entry reduced to {"version": n}, its
// value kept once in the blobs (or inline when it differs from the value kept there).
// Immutable once saved, and shared by its thread's list and the id index.
struct StoredCheckpoint {
    Checkpoint checkpoint;
    // For each versioned channel entry, in order: the blob holding its value; null when the
    // value is inline or the entry was saved without one.
    std::vector<std::shared_ptr<const Blob>> blobs;
    // The entries saved without a value (their positions among the versioned entries): they
    // take whatever blob their key holds when loaded.
    std::vector<std::pair<std::size_t, BlobKey>> looked_up;
};
using Stored = std::shared_ptr<const StoredCheckpoint>;

// What a load joins outside the lock: the stored checkpoint, and the blobs that its looked-up
// entries found (null where none).
struct Found {
    Stored stored;
    std::vector<std::shared_ptr<const Blob>> looked_up;
};

// A value of a checkpoint being saved, matched with the blobs under the lock.
struct Incoming {
    std::size_t position;  // among the versioned entries
    BlobKey key;
    json slot;   // the stored entry, to take the value inline when it differs
    json value;  // a borrowed view of the value in the saved checkpoint
    // Written out before the lock is taken, or the parent's (then not written out).
    std::shared_ptr<const Blob> blob;
    bool lent;
};

// A pending write as the store keeps it: its three documents copied into one.
struct KeptWrite {
    std::string task_id;
    std::string task_ref;
    std::string node;
    json parts;  // [writes, command, sends]
    std::int32_t step;
    std::int64_t timestamp_ms;
};

KeptWrite kept(const PendingWrite& write) {
    json parts = json::array();
    for (const json* part : {&write.writes, &write.command, &write.sends}) {
        json_internals::append_element(parts, *part);
    }
    return KeptWrite{write.task_id,    write.task_ref, write.node,
                     std::move(parts), write.step,     write.timestamp_ms};
}

// A deep copy, in a document of its own, of the value a view shows.
json copy_of(const json& view) {
    return view;
}

// An independent copy of the write as it was recorded.
PendingWrite recorded(const KeptWrite& write) {
    const json& parts = write.parts;
    return PendingWrite{.task_id = write.task_id,
                        .task_ref = write.task_ref,
                        .node = write.node,
                        .writes = copy_of(parts[std::size_t{0}]),
                        .command = copy_of(parts[std::size_t{1}]),
                        .sends = copy_of(parts[std::size_t{2}]),
                        .step = write.step,
                        .timestamp_ms = write.timestamp_ms};
}

// Everything of the thread ids that hash to it. Kept on cache lines of its own.
struct alignas(64) ThreadShard {
    mutable std::mutex mutex;
    // Guarded by mutex.
    std::map<std::string, std::vector<Stored>> by_thread;  // in save order
    std::map<BlobKey, std::shared_ptr<const Blob>, std::less<>> blobs;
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

std::string_view text_of_key(yyjson_mut_val* key) {
    return std::string_view(yyjson_mut_get_str(key), yyjson_mut_get_len(key));
}

// The first member named key; NULL when there is none or object is no object.
yyjson_mut_val* member(yyjson_mut_val* object, std::string_view key) {
    return yyjson_mut_obj_getn(object, key.data(), key.size());
}

// The "channels" object of a checkpoint's values; NULL when they have none.
yyjson_mut_val* channels_of(const json& values) {
    yyjson_mut_val* channels = member(json_internals::value_of(values), "channels");
    return yyjson_mut_is_obj(channels) ? channels : nullptr;
}

// The "version" of a versioned channel entry; NULL for any other entry.
yyjson_mut_val* version_of(yyjson_mut_val* entry) {
    return yyjson_mut_is_obj(entry) ? member(entry, "version") : nullptr;
}

// Appends a deep copy of val, made in the object's document.
void append_copy(json& object, std::string_view key, yyjson_mut_val* val) {
    json_internals::append_new_member(object, key, json_internals::borrowed(val));
}

// A copy of the checkpoint with other channel values, built in place: a record made first and
// assigned to would make each of its documents twice.
Checkpoint with_channel_values(const Checkpoint& from, json channel_values) {
    return Checkpoint{.id = from.id,
                      .thread_id = from.thread_id,
                      .channel_values = std::move(channel_values),
                      .parent_id = from.parent_id,
                      .current_node = from.current_node,
                      .next_nodes = from.next_nodes,
                      .phase = from.phase,
                      .barrier_state = from.barrier_state,
                      .metadata = from.metadata,
                      .step = from.step,
                      .timestamp_ms = from.timestamp_ms};
}

bool same_value(const Blob& stored, const Blob& incoming) {
    // Values without a text compare member by member.
    return stored.form.text == incoming.form.text &&
           stored.form.signed_integers == incoming.form.signed_integers &&
           (!stored.form.text.empty() || *stored.unwritable == *incoming.unwritable);
}

std::shared_ptr<const Blob> written_out(const json& value) {
    auto blob = std::make_shared<Blob>();
    blob->form = detail::exact_text_of(value);
    if (blob->form.text.empty()) blob->unwritable = value;
    return blob;
}

json value_of(const Blob& blob) {
    return blob.unwritable ? *blob.unwritable : detail::read_exact_text(blob.form);
}

// The blobs of a parent checkpoint, walked beside the channel entries of its child: the
// engine's checkpoints list the same channels in the same order, and a run hands out every
// version once, so a channel that the child holds at the parent's version holds the parent's
// value.
class Lender {
  public:
    explicit Lender(const StoredCheckpoint* parent) {
        if (!parent) return;
        yyjson_mut_val* channels = channels_of(parent->checkpoint.channel_values);
        if (!channels) return;
        yyjson_mut_obj_iter_init(channels, &entries_);
        blobs_ = &parent->blobs;
    }

    // Steps to the parent's next entry. The blob holding its value when that entry is the
    // channel `name` at `version` (given for a versioned entry of the child), null otherwise.
    std::shared_ptr<const Blob> next(std::string_view name, const std::uint64_t* version) {
        if (!blobs_) return nullptr;
        yyjson_mut_val* key = yyjson_mut_obj_iter_next(&entries_);
        if (!key) {
            blobs_ = nullptr;
            return nullptr;
        }
        yyjson_mut_val* entry = yyjson_mut_obj_iter_get_val(key);
        yyjson_mut_val* held = version_of(entry);
        if (!held) return nullptr;
        const std::size_t position = position_++;
        // An entry whose value is inline holds one that differs from its blob.
        if (!version || text_of_key(key) != name || member(entry, "value") ||
            !yyjson_mut_is_uint(held) || yyjson_mut_get_uint(held) != *version) {
            return nullptr;
        }
        return (*blobs_)[position];
    }

  private:
    yyjson_mut_obj_iter entries_{};
    const std::vector<std::shared_ptr<const Blob>>* blobs_ = nullptr;
    std::size_t position_ = 0;
};

// The stored form of the checkpoint, and the values still to be matched with the blobs. The
// values the parent lends are not written out.
std::shared_ptr<StoredCheckpoint> split_blobs(const Checkpoint& checkpoint,
                                              const StoredCheckpoint* parent,
                                              std::vector<Incoming>& incoming) {
    yyjson_mut_val* channels = channels_of(checkpoint.channel_values);
    if (!channels) {
        return std::make_shared<StoredCheckpoint>(StoredCheckpoint{checkpoint, {}, {}});
    }
    std::vector<std::shared_ptr<const Blob>> blobs;
    std::vector<std::pair<std::size_t, BlobKey>> looked_up;
    // "channels" first, then the "global_version"; other members are dropped. Entries are
    // appended in their order, duplicate names included.
    json values = json::object();
    json new_channels =
        json_internals::append_new_member(values, "channels", json_internals::empty_object{});
    yyjson_mut_val* global_version =
        member(json_internals::value_of(checkpoint.channel_values), "global_version");
    if (global_version) append_copy(values, "global_version", global_version);
    Lender lender(parent);
    yyjson_mut_obj_iter entries;
    yyjson_mut_obj_iter_init(channels, &entries);
    while (yyjson_mut_val* name_key = yyjson_mut_obj_iter_next(&entries)) {
        const std::string_view name = text_of_key(name_key);
        yyjson_mut_val* entry = yyjson_mut_obj_iter_get_val(name_key);
        yyjson_mut_val* version_member = version_of(entry);
        if (!version_member) {
            lender.next(name, nullptr);
            append_copy(new_channels, name, entry);
            continue;
        }
        const std::uint64_t version =
            json_internals::borrowed(version_member).get<unsigned long long>();
        std::shared_ptr<const Blob> lent = lender.next(name, &version);
        json slot =
            json_internals::append_new_member(new_channels, name, json_internals::empty_object{});
        json_internals::append_new_member(slot, "version", version);
        const std::size_t position = blobs.size();
        blobs.emplace_back();
        BlobKey key{checkpoint.thread_id, std::string(name), version};
        yyjson_mut_val* value = member(entry, "value");
        if (!value) {
            looked_up.emplace_back(position, std::move(key));
            continue;
        }
        json view = json_internals::borrowed(value);
        const bool is_lent = lent != nullptr;
        std::shared_ptr<const Blob> blob = is_lent ? std::move(lent) : written_out(view);
        incoming.push_back(Incoming{position, std::move(key), std::move(slot), std::move(view),
                                    std::move(blob), is_lent});
    }
    return std::make_shared<StoredCheckpoint>(
        StoredCheckpoint{with_channel_values(checkpoint, std::move(values)), std::move(blobs),
                         std::move(looked_up)});
}

Found find_blobs_locked(const ThreadShard& shard, Stored stored) {
    Found found{std::move(stored), {}};
    found.looked_up.reserve(found.stored->looked_up.size());
    for (const auto& [position, key] : found.stored->looked_up) {
        const auto blob = shard.blobs.find(key);
        found.looked_up.push_back(blob == shard.blobs.end() ? nullptr : blob->second);
    }
    return found;
}

// The blob each versioned entry of the stored checkpoint reads its value from, in order; null
// where the value is inline or no blob was found.
std::vector<const Blob*> sources_of(const Found& found) {
    const StoredCheckpoint& stored = *found.stored;
    std::vector<const Blob*> sources;
    sources.reserve(stored.blobs.size());
    for (const auto& blob : stored.blobs) sources.push_back(blob.get());
    for (std::size_t i = 0; i < stored.looked_up.size(); ++i) {
        sources[stored.looked_up[i].first] = found.looked_up[i].get();
    }
    return sources;
}

// The checkpoint with every channel value put back. Each value is read into a document of its
// own and linked into the values as it is, not copied in: GraphState::restore of the values
// (as an rvalue) takes those documents back, so a load and restore copies no value.
Checkpoint join_blobs(const Found& found) {
    const StoredCheckpoint& stored = *found.stored;
    if (stored.blobs.empty()) return stored.checkpoint;
    const std::vector<const Blob*> sources = sources_of(found);
    json values = json::object();
    // The stored form holds "channels", then "global_version" when it was saved with one.
    json channels =
        json_internals::append_new_member(values, "channels", json_internals::empty_object{});
    yyjson_mut_val* global_version =
        member(json_internals::value_of(stored.checkpoint.channel_values), "global_version");
    if (global_version) append_copy(values, "global_version", global_version);
    std::size_t position = 0;
    yyjson_mut_obj_iter entries;
    yyjson_mut_obj_iter_init(channels_of(stored.checkpoint.channel_values), &entries);
    while (yyjson_mut_val* name_key = yyjson_mut_obj_iter_next(&entries)) {
        const std::string_view name = text_of_key(name_key);
        yyjson_mut_val* entry = yyjson_mut_obj_iter_get_val(name_key);
        yyjson_mut_val* version = version_of(entry);
        // Entries that are not versioned, and values kept inline, are copied as stored.
        if (!version || member(entry, "value")) {
            append_copy(channels, name, entry);
            if (version) ++position;
            continue;
        }
        json slot =
            json_internals::append_new_member(channels, name, json_internals::empty_object{});
        append_copy(slot, "version", version);
        if (const Blob* blob = sources[position]) {
            json_internals::append_taken_member(slot, "value", value_of(*blob));
        } else {
            json_internals::append_new_member(slot, "value", nullptr);
        }
        ++position;
    }
    return with_channel_values(stored.checkpoint, std::move(values));
}

}  // namespace

struct InMemoryCheckpointStore::Impl {
    // The checkpoint that the checkpoint names as its parent, when it is one of the same thread.
    Stored parent_of(const Checkpoint& checkpoint) const {
        if (checkpoint.parent_id.empty()) return nullptr;
        const IdShard& shard = ids[shard_index(checkpoint.parent_id)];
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.by_id.find(checkpoint.parent_id);
        if (found == shard.by_id.end()) return nullptr;
        if (found->second->checkpoint.thread_id != checkpoint.thread_id) return nullptr;
        return found->second;
    }

    // Erases the ids of the checkpoints from the index, holding every id shard involved at once.
    void erase_ids_locked(const std::vector<Stored>& checkpoints) {
        std::array<bool, kShards> involved{};
        for (const Stored& checkpoint : checkpoints) {
            involved[shard_index(checkpoint->checkpoint.id)] = true;
        }
        std::array<std::unique_lock<std::mutex>, kShards> locks;
        for (std::size_t index = 0; index < kShards; ++index) {
            if (involved[index]) locks[index] = std::unique_lock<std::mutex>(ids[index].mutex);
        }
        for (const Stored& checkpoint : checkpoints) {
            ids[shard_index(checkpoint->checkpoint.id)].by_id.erase(checkpoint->checkpoint.id);
        }
    }

    // Locks are taken in this order: at most one thread shard, then id shards by index; the
    // counters take every shard of one kind, by index.
    std::array<ThreadShard, kShards> threads;
    std::array<IdShard, kShards> ids;
};

InMemoryCheckpointStore::InMemoryCheckpointStore() : impl_(std::make_unique<Impl>()) {}

InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    const Stored parent = impl_->parent_of(checkpoint);
    std::vector<Incoming> incoming;
    std::shared_ptr<StoredCheckpoint> stored = split_blobs(checkpoint, parent.get(), incoming);
    ThreadShard& shard = impl_->threads[shard_index(checkpoint.thread_id)];
    IdShard& ids = impl_->ids[shard_index(checkpoint.id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Entries come in name order, mostly, so the key after the last one is a good hint, and
    // a state of many channels is matched in linear time.
    auto hint = shard.blobs.end();
    for (Incoming& value : incoming) {
        const auto blob = shard.blobs.try_emplace(hint, std::move(value.key), value.blob);
        hint = std::next(blob);
        if (blob->second == value.blob) {
            stored->blobs[value.position] = blob->second;
            continue;
        }
        // The parent's thread was deleted since, and its key holds another value now.
        if (value.lent) value.blob = written_out(value.value);
        if (same_value(*blob->second, *value.blob)) {
            stored->blobs[value.position] = blob->second;
        } else {
            // Versions restart with every fresh run, so the key may already hold another
            // run's value; a different one stays inline.
            json_internals::append_new_member(value.slot, "value", value.value);
        }
    }
    Stored saved = std::move(stored);
    {
        std::lock_guard<std::mutex> id_lock(ids.mutex);
        ids.by_id.insert_or_assign(saved->checkpoint.id, saved);
    }
    shard.by_thread[saved->checkpoint.thread_id].push_back(std::move(saved));
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    const ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    std::optional<Found> found;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto thread = shard.by_thread.find(thread_id);
        if (thread == shard.by_thread.end() || thread->second.empty()) return std::nullopt;
        found = find_blobs_locked(shard, thread->second.back());
    }
    return join_blobs(*found);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    const IdShard& ids = impl_->ids[shard_index(checkpoint_id)];
    Stored stored;
    {
        std::lock_guard<std::mutex> lock(ids.mutex);
        const auto found = ids.by_id.find(checkpoint_id);
        if (found == ids.by_id.end()) return std::nullopt;
        stored = found->second;
    }
    // A stored checkpoint holds its values, all but those saved without one: these are looked
    // up in its thread's shard, locked first, while the id is seen to name it still.
    while (!stored->looked_up.empty()) {
        const ThreadShard& shard = impl_->threads[shard_index(stored->checkpoint.thread_id)];
        std::optional<Found> found;
        {
            std::lock_guard<std::mutex> lock(shard.mutex);
            std::lock_guard<std::mutex> id_lock(ids.mutex);
            const auto current = ids.by_id.find(checkpoint_id);
            if (current == ids.by_id.end()) return std::nullopt;
            if (current->second == stored) {
                found = find_blobs_locked(shard, stored);
            } else {
                stored = current->second;
            }
        }
        if (found) return join_blobs(*found);
    }
    return join_blobs(Found{std::move(stored), {}});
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
        const auto thread = shard.by_thread.find(thread_id);
        if (thread == shard.by_thread.end()) return {};
        const std::vector<Stored>& saved = thread->second;
        const int count = std::min(static_cast<int>(saved.size()), limit);
        found.reserve(static_cast<std::size_t>(count));
        for (auto it = saved.rbegin(); it != saved.rbegin() + count; ++it) {
            found.push_back(find_blobs_locked(shard, *it));
        }
    }
    std::vector<Checkpoint> result;
    result.reserve(found.size());
    for (const Found& checkpoint : found) result.push_back(join_blobs(checkpoint));
    return result;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    // Freed after the lock is released.
    std::vector<Stored> checkpoints;
    std::vector<std::shared_ptr<const Blob>> values;
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto thread = shard.by_thread.find(thread_id);
    if (thread != shard.by_thread.end()) {
        checkpoints = std::move(thread->second);
        impl_->erase_ids_locked(checkpoints);
        shard.by_thread.erase(thread);
    }
    // Blob keys are ordered by thread first, so the thread's blobs are one range.
    auto blob = shard.blobs.lower_bound(std::forward_as_tuple(thread_id, std::string(), 0ull));
    while (blob != shard.blobs.end() && std::get<0>(blob->first) == thread_id) {
        values.push_back(std::move(blob->second));
        blob = shard.blobs.erase(blob);
    }
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write) {
    ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    KeptWrite copy = kept(write);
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
    for (const KeptWrite& write : found->second) writes.push_back(recorded(write));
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
    return sum_over(impl_->threads, [](const ThreadShard& shard) { return shard.blobs.size(); });
}

std::size_t InMemoryCheckpointStore::pending_writes_count(const std::string& thread_id,
                                                          const std::string& checkpoint_id) const {
    const ThreadShard& shard = impl_->threads[shard_index(thread_id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.writes.find(std::forward_as_tuple(thread_id, checkpoint_id));
    return found == shard.writes.end() ? 0 : found->second.size();
}

}  // namespace kestrune::graph
