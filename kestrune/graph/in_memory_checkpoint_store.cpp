#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <kestrune/core/detail/json_exact_text.hpp>
#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph {

// A stored channel value: its exact text, against which incoming values are compared, or the
// value itself when it has no text.
struct InMemoryCheckpointStore::Blob {
    detail::json_exact_text form;
    std::optional<json> unwritable;
};

namespace {

// A view of the "channels" object of a checkpoint's values, if they have one.
std::optional<json> channels_of(const json& values) {
    if (!values.is_object()) return std::nullopt;
    const auto found = values.find("channels");
    if (found == values.end()) return std::nullopt;
    json channels = *found;
    if (!channels.is_object()) return std::nullopt;
    return channels;
}

bool is_versioned(const json& entry) {
    return entry.is_object() && entry.contains("version");
}

json append_member(json& object, std::string_view key, const json& value) {
    return detail::json_internals::append_new_member(object, key, value);
}

// Every member of a checkpoint but its channel values.
void copy_all_but_channel_values(const Checkpoint& from, Checkpoint& to) {
    to.id = from.id;
    to.thread_id = from.thread_id;
    to.parent_id = from.parent_id;
    to.current_node = from.current_node;
    to.next_nodes = from.next_nodes;
    to.phase = from.phase;
    to.barrier_state = from.barrier_state;
    to.metadata = from.metadata;
    to.step = from.step;
    to.timestamp_ms = from.timestamp_ms;
}

}  // namespace

bool InMemoryCheckpointStore::same_value(const Blob& stored, const Blob& incoming) {
    // Values without a text compare member by member.
    return stored.form.text == incoming.form.text &&
           stored.form.signed_integers == incoming.form.signed_integers &&
           (!stored.form.text.empty() || *stored.unwritable == *incoming.unwritable);
}

json InMemoryCheckpointStore::value_of(const Blob& blob) {
    return blob.unwritable ? *blob.unwritable : detail::read_exact_text(blob.form);
}

std::shared_ptr<InMemoryCheckpointStore::StoredCheckpoint> InMemoryCheckpointStore::split_blobs(
    const Checkpoint& checkpoint, std::vector<Incoming>& incoming) {
    auto stored = std::make_shared<StoredCheckpoint>();
    copy_all_but_channel_values(checkpoint, stored->checkpoint);
    const std::optional<json> channels = channels_of(checkpoint.channel_values);
    if (!channels) {
        stored->checkpoint.channel_values = checkpoint.channel_values;
        return stored;
    }
    // "channels" first, then the "global_version"; other members are dropped. Entries are
    // appended in their order, duplicate names included.
    json values = json::object();
    json new_channels = append_member(values, "channels", json::object());
    const auto global_version = checkpoint.channel_values.find("global_version");
    if (global_version != checkpoint.channel_values.end()) {
        append_member(values, "global_version", *global_version);
    }
    const auto end = channels->end();
    for (auto it = channels->begin(); it != end; ++it) {
        const std::string name = it.key();
        const json entry = *it;
        if (!is_versioned(entry)) {
            append_member(new_channels, name, entry);
            continue;
        }
        const auto version = entry["version"].get<unsigned long long>();
        json slot = append_member(new_channels, name, json::object());
        append_member(slot, "version", json(version));
        const std::size_t position = stored->blobs.size();
        stored->blobs.emplace_back();
        BlobKey key{checkpoint.thread_id, name, version};
        const auto found = entry.find("value");
        if (found == entry.end()) {
            stored->looked_up.emplace_back(position, std::move(key));
            continue;
        }
        json value = *found;
        auto blob = std::make_shared<Blob>();
        blob->form = detail::exact_text_of(value);
        if (blob->form.text.empty()) blob->unwritable = value;
        // Moved, not copied: a copy of a handle is a deep copy in a document of its own.
        incoming.push_back(
            Incoming{position, std::move(key), std::move(slot), std::move(value), std::move(blob)});
    }
    stored->checkpoint.channel_values = std::move(values);
    return stored;
}

std::size_t InMemoryCheckpointStore::shard_index(const std::string& key) {
    return std::hash<std::string>{}(key) % kShards;
}

InMemoryCheckpointStore::Found InMemoryCheckpointStore::find_blobs_locked(const ThreadShard& shard,
                                                                          Stored stored) {
    Found found{std::move(stored), {}};
    found.looked_up.reserve(found.stored->looked_up.size());
    for (const auto& [position, key] : found.stored->looked_up) {
        const auto blob = shard.blobs.find(key);
        found.looked_up.push_back(blob == shard.blobs.end() ? nullptr : blob->second);
    }
    return found;
}

Checkpoint InMemoryCheckpointStore::join_blobs(const Found& found) {
    const StoredCheckpoint& stored = *found.stored;
    Checkpoint checkpoint = stored.checkpoint;
    if (stored.blobs.empty()) return checkpoint;
    const json channels = std::as_const(checkpoint.channel_values)["channels"];
    auto looked_up = found.looked_up.begin();
    auto looked_up_position = stored.looked_up.begin();
    std::size_t position = 0;
    const auto end = channels.end();
    for (auto it = channels.begin(); it != end; ++it) {
        json entry = *it;
        if (!is_versioned(entry)) continue;
        if (!entry.contains("value")) {
            const Blob* blob = stored.blobs[position].get();
            if (looked_up_position != stored.looked_up.end() &&
                looked_up_position->first == position) {
                blob = looked_up->get();
                ++looked_up;
                ++looked_up_position;
            }
            append_member(entry, "value", blob ? value_of(*blob) : json());
        }
        ++position;
    }
    return checkpoint;
}

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    std::vector<Incoming> incoming;
    std::shared_ptr<StoredCheckpoint> stored = split_blobs(checkpoint, incoming);
    ThreadShard& shard = threads_[shard_index(checkpoint.thread_id)];
    IdShard& ids = ids_[shard_index(checkpoint.id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Entries come in name order, mostly, so the key after the last one is a good hint, and
    // a state of many channels is matched in linear time.
    auto hint = shard.blobs.end();
    for (Incoming& value : incoming) {
        const auto blob = shard.blobs.try_emplace(hint, std::move(value.key), value.blob);
        hint = std::next(blob);
        const bool inserted = blob->second == value.blob;
        if (inserted || same_value(*blob->second, *value.blob)) {
            stored->blobs[value.position] = blob->second;
        } else {
            // Versions restart with every fresh run, so the key may already hold another
            // run's value; a different one stays inline.
            append_member(value.entry, "value", value.value);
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
    const ThreadShard& shard = threads_[shard_index(thread_id)];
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
    const IdShard& ids = ids_[shard_index(checkpoint_id)];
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
        const ThreadShard& shard = threads_[shard_index(stored->checkpoint.thread_id)];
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
    const ThreadShard& shard = threads_[shard_index(thread_id)];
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

void InMemoryCheckpointStore::erase_ids_locked(const std::vector<Stored>& checkpoints) {
    std::array<bool, kShards> involved{};
    for (const Stored& checkpoint : checkpoints) {
        involved[shard_index(checkpoint->checkpoint.id)] = true;
    }
    std::array<std::unique_lock<std::mutex>, kShards> locks;
    for (std::size_t index = 0; index < kShards; ++index) {
        if (involved[index]) locks[index] = std::unique_lock<std::mutex>(ids_[index].mutex);
    }
    for (const Stored& checkpoint : checkpoints) {
        ids_[shard_index(checkpoint->checkpoint.id)].by_id.erase(checkpoint->checkpoint.id);
    }
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    ThreadShard& shard = threads_[shard_index(thread_id)];
    // Freed after the lock is released.
    std::vector<Stored> checkpoints;
    std::vector<std::shared_ptr<const Blob>> values;
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto thread = shard.by_thread.find(thread_id);
    if (thread != shard.by_thread.end()) {
        checkpoints = std::move(thread->second);
        erase_ids_locked(checkpoints);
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
    ThreadShard& shard = threads_[shard_index(thread_id)];
    PendingWrite copy = write;
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.writes[WriteKey{thread_id, checkpoint_id}].push_back(std::move(copy));
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
    const ThreadShard& shard = threads_[shard_index(thread_id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.writes.find(std::forward_as_tuple(thread_id, checkpoint_id));
    if (found == shard.writes.end()) return {};
    return found->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id,
                                           const std::string& checkpoint_id) {
    ThreadShard& shard = threads_[shard_index(thread_id)];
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
    return sum_over(ids_, [](const IdShard& shard) { return shard.by_id.size(); });
}

std::size_t InMemoryCheckpointStore::blob_count() const {
    return sum_over(threads_, [](const ThreadShard& shard) { return shard.blobs.size(); });
}

std::size_t InMemoryCheckpointStore::pending_writes_count(const std::string& thread_id,
                                                          const std::string& checkpoint_id) const {
    const ThreadShard& shard = threads_[shard_index(thread_id)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.writes.find(std::forward_as_tuple(thread_id, checkpoint_id));
    return found == shard.writes.end() ? 0 : found->second.size();
}

}  // namespace kestrune::graph
