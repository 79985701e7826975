#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrune::graph {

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

// Appends the "global_version" of `from`, when it has one, to `to`.
void copy_global_version(const json& from, json& to) {
    const auto found = from.find("global_version");
    if (found != from.end()) to["global_version"] = *found;
}

// Channel values rebuilt from `values` and its `channels`: "channels" first, then the
// "global_version". An entry without a version is copied as it is; the slot of a versioned one
// is left to fill(name, entry, slot).
template <class Fill>
json rebuild_channels(const json& values, const json& channels, Fill fill) {
    json rebuilt = json::object();
    json new_channels = rebuilt["channels"];
    new_channels = json::object();
    copy_global_version(values, rebuilt);
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        const std::string name = it.key();
        const json entry = *it;
        json slot = new_channels[name];
        if (is_versioned(entry)) {
            fill(name, entry, slot);
        } else {
            slot = entry;
        }
    }
    return rebuilt;
}

}  // namespace

Checkpoint InMemoryCheckpointStore::split_blobs_locked(Checkpoint checkpoint) {
    const std::optional<json> channels = channels_of(checkpoint.channel_values);
    if (!channels) return checkpoint;
    const auto take_value = [&](const std::string& name, const json& entry, json& slot) {
        const auto version = entry["version"].get<unsigned long long>();
        slot["version"] = version;
        const auto found = entry.find("value");
        if (found == entry.end()) return;

        const json value = *found;
        std::string text = value.dump(-1);
        const auto blob = blobs_.find(std::forward_as_tuple(checkpoint.thread_id, name, version));
        if (blob == blobs_.end()) {
            blobs_.emplace(BlobKey{checkpoint.thread_id, name, version},
                           Blob{value.get<json>(), std::move(text)});
            return;
        }
        // Versions restart with every fresh run, so the key may already hold another run's
        // value; a different one stays inline. Values without a text compare member by member.
        const bool differs =
            text != blob->second.text || (text.empty() && !(value == blob->second.value));
        if (differs) slot["value"] = value;
    };
    const json values = rebuild_channels(checkpoint.channel_values, *channels, take_value);
    // Building through element access leaves the replaced placeholders in the document; a
    // copy holds only what is reachable, which matters for what is kept for every checkpoint.
    checkpoint.channel_values = values.get<json>();
    return checkpoint;
}

Checkpoint InMemoryCheckpointStore::join_blobs_locked(Checkpoint stored) const {
    const std::optional<json> channels = channels_of(stored.channel_values);
    if (!channels) return stored;
    const auto put_back = [&](const std::string& name, const json& entry, json& slot) {
        const json version = entry["version"];
        slot["version"] = version;
        const auto own = entry.find("value");
        if (own != entry.end()) {
            slot["value"] = *own;
            return;
        }
        const auto blob = blobs_.find(
            std::forward_as_tuple(stored.thread_id, name, version.get<unsigned long long>()));
        if (blob != blobs_.end()) {
            slot["value"] = blob->second.value;
        } else {
            slot["value"] = json();
        }
    };
    stored.channel_values = rebuild_channels(stored.channel_values, *channels, put_back);
    return stored;
}

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto stored = std::make_shared<const Checkpoint>(split_blobs_locked(checkpoint));
    by_id_.insert_or_assign(stored->id, stored);
    by_thread_[stored->thread_id].push_back(std::move(stored));
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto thread = by_thread_.find(thread_id);
    if (thread == by_thread_.end() || thread->second.empty()) return std::nullopt;
    return join_blobs_locked(*thread->second.back());
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = by_id_.find(checkpoint_id);
    if (found == by_id_.end()) return std::nullopt;
    return join_blobs_locked(*found->second);
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, int limit) {
    if (limit < 0) {
        throw std::length_error("InMemoryCheckpointStore::list: negative limit " +
                                std::to_string(limit) + "; pass 0 or more");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Checkpoint> result;
    const auto thread = by_thread_.find(thread_id);
    if (thread == by_thread_.end()) return result;
    const std::vector<Stored>& saved = thread->second;
    const int count = std::min(static_cast<int>(saved.size()), limit);
    result.reserve(static_cast<std::size_t>(count));
    for (auto it = saved.rbegin(); it != saved.rbegin() + count; ++it) {
        result.push_back(join_blobs_locked(**it));
    }
    return result;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto thread = by_thread_.find(thread_id);
    if (thread != by_thread_.end()) {
        for (const Stored& checkpoint : thread->second) by_id_.erase(checkpoint->id);
        by_thread_.erase(thread);
    }
    // Blob keys are ordered by thread first, so the thread's blobs are one range.
    auto blob = blobs_.lower_bound(std::forward_as_tuple(thread_id, std::string(), 0ull));
    while (blob != blobs_.end() && std::get<0>(blob->first) == thread_id) {
        blob = blobs_.erase(blob);
    }
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_[WriteKey{thread_id, checkpoint_id}].push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = writes_.find(std::forward_as_tuple(thread_id, checkpoint_id));
    if (found == writes_.end()) return {};
    return found->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id,
                                           const std::string& checkpoint_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = writes_.find(std::forward_as_tuple(thread_id, checkpoint_id));
    if (found != writes_.end()) writes_.erase(found);
}

std::size_t InMemoryCheckpointStore::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_id_.size();
}

std::size_t InMemoryCheckpointStore::blob_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blobs_.size();
}

std::size_t InMemoryCheckpointStore::pending_writes_count(const std::string& thread_id,
                                                          const std::string& checkpoint_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = writes_.find(std::forward_as_tuple(thread_id, checkpoint_id));
    return found == writes_.end() ? 0 : found->second.size();
}

}  // namespace kestrune::graph
