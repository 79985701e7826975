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
#include <typeinfo>
#include <utility>

#include <kestrune/core/detail/json_frozen.hpp>
#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph {

namespace {

using kestrune::detail::frozen_json;
using kestrune::detail::json_internals;
using kestrune::detail::same_json;

// A deep copy, in a document of its own, of the value. (Made from a named view: a handle
// initialised from a prvalue is that prvalue itself.)
json copy_of(yyjson_mut_val* value) {
    const json view = json_internals::borrowed(value);
    return json(view);
}

// A stored value, immutable once made: a whole value, or a list kept as the stored list it
// was appended to (its base) followed by the elements appended. So that a long chain of small
// appends stays quick to read back, at most kRun links of one append each come in a row: the
// next append copies them and its own elements into one link instead (the links it replaces
// stay with the checkpoints that hold them). A save thus copies at most kRun appends.
class Blob {
  public:
    static constexpr std::size_t kRun = 32;

    explicit Blob(yyjson_mut_val* value)
        : frozen_(value), length_(yyjson_mut_arr_size(frozen_.root())) {}
    // `base` followed by `appended`; `run` is the number of single appends that it ends.
    Blob(std::shared_ptr<const Blob> base, const std::vector<yyjson_mut_val*>& appended,
         std::size_t run)
        : frozen_(appended),
          length_(base->length_ + appended.size()),
          run_(run),
          base_(std::move(base)) {}
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    // Frees a long chain of bases link by link, not by one nested destructor per link.
    ~Blob() {
        std::shared_ptr<const Blob> next = std::move(base_);
        while (next && next.use_count() == 1) next = std::move(next->base_);
    }

    // The list `base` followed by `appended`.
    static std::shared_ptr<const Blob> appended(const std::shared_ptr<const Blob>& base,
                                                const std::vector<yyjson_mut_val*>& appended) {
        if (base->run_ + 1 < kRun)
            return std::make_shared<const Blob>(base, appended, base->run_ + 1);
        // The run of single appends that base ends, in order, and then this one, in one link.
        std::vector<const Blob*> run;
        for (const Blob* link = base.get(); link->run_ > 0; link = link->base_.get()) {
            run.push_back(link);
        }
        std::vector<yyjson_mut_val*> elements;
        for (auto link = run.rbegin(); link != run.rend(); ++link) {
            json_internals::for_each_element(
                (*link)->frozen_.root(), [&elements](yyjson_mut_val* e) { elements.push_back(e); });
        }
        elements.insert(elements.end(), appended.begin(), appended.end());
        return std::make_shared<const Blob>(run.back()->base_, elements, 0);
    }

    bool is_list() const { return base_ || yyjson_mut_is_arr(frozen_.root()); }
    // The list's length, its base's included; 0 for a value that is no list.
    std::size_t length() const { return length_; }

    // A deep copy, in a document of its own: a chain is joined in one pass over its links.
    json value() const {
        if (!base_) return copy_of(frozen_.root());
        const std::vector<const Blob*> links = chain();
        std::vector<yyjson_mut_val*> lists;
        lists.reserve(links.size());
        for (auto link = links.rbegin(); link != links.rend(); ++link) {
            lists.push_back((*link)->frozen_.root());
        }
        return kestrune::detail::joined_lists(lists);
    }

    // Whether value holds what this holds.
    bool holds(yyjson_mut_val* value) const {
        if (!base_) return same_json(frozen_.root(), value);
        return yyjson_mut_is_arr(value) && yyjson_mut_arr_size(value) == length_ && begins(value);
    }

    // Whether the list value begins with the elements of this list.
    bool begins(yyjson_mut_val* value) const {
        if (!is_list() || !yyjson_mut_is_arr(value) || yyjson_mut_arr_size(value) < length_) {
            return false;
        }
        const std::vector<const Blob*> links = chain();
        yyjson_mut_arr_iter incoming;
        yyjson_mut_arr_iter_init(value, &incoming);
        bool same = true;
        for (auto link = links.rbegin(); link != links.rend() && same; ++link) {
            json_internals::for_each_element((*link)->frozen_.root(), [&](yyjson_mut_val* e) {
                same = same && same_json(e, yyjson_mut_arr_iter_next(&incoming));
            });
        }
        return same;
    }

  private:
    // This and its bases, from this to the whole value at the root.
    std::vector<const Blob*> chain() const {
        std::vector<const Blob*> links;
        for (const Blob* link = this; link; link = link->base_.get()) links.push_back(link);
        return links;
    }

    frozen_json frozen_;  // the value, or the elements appended to the base
    std::size_t length_;
    std::size_t run_ = 0;  // the single appends in a row that this link ends
    // Cleared only by the destructor of a link that nothing else holds.
    mutable std::shared_ptr<const Blob> base_;
};
using BlobPtr = std::shared_ptr<const Blob>;
using BlobKey = std::tuple<std::string, std::string, std::uint64_t>;  // thread, channel, version
using WriteKey = std::tuple<std::string, std::string>;                // thread, checkpoint

BlobPtr stored(yyjson_mut_val* value) {
    return std::make_shared<const Blob>(value);
}

// How a "channels" entry of a stored checkpoint holds its value.
enum class Held : std::uint8_t {
    kept,         // versioned: the value is the blob kept under its key
    apart,        // versioned: a value other than the one its key keeps (versions restart with
                  // every fresh run of a thread), kept with the checkpoint
    looked_up,    // versioned, saved without a value: loads with the blob its key keeps then
    unversioned,  // no "version": the entry as saved
};

struct Entry {
    BlobPtr value;  // null for looked_up
    std::uint64_t version;
    Held held;
};

// A checkpoint as the store keeps it, immutable once saved and shared by its thread's list and
// the id index: the record's members, and its channel_values as the values of its channels.
struct StoredCheckpoint {
    std::string id;
    std::string thread_id;
    std::string parent_id;
    std::string current_node;
    std::vector<std::string> next_nodes;
    CheckpointPhase phase;
    BarrierState barrier_state;
    BlobPtr metadata;  // null when null
    std::int64_t step;
    std::int64_t timestamp_ms;
    // channel_values without a "channels" object, kept whole (null when null).
    bool whole;
    BlobPtr whole_value;
    // Otherwise: "global_version", an unsigned number or any other value, when present.
    std::optional<std::uint64_t> global_version;
    BlobPtr other_global_version;
    // The entries of "channels" in order, and their names (shared between checkpoints that
    // list the same channels).
    std::shared_ptr<const std::vector<std::string>> names;
    std::vector<Entry> entries;
};
using Stored = std::shared_ptr<const StoredCheckpoint>;

BlobPtr stored_unless_null(const json& value) {
    return value.is_null() ? nullptr : stored(json_internals::value_of(value));
}

// The record's members, channel_values apart.
StoredCheckpoint record_of(const Checkpoint& checkpoint) {
    return StoredCheckpoint{.id = checkpoint.id,
                            .thread_id = checkpoint.thread_id,
                            .parent_id = checkpoint.parent_id,
                            .current_node = checkpoint.current_node,
                            .next_nodes = checkpoint.next_nodes,
                            .phase = checkpoint.phase,
                            .barrier_state = checkpoint.barrier_state,
                            .metadata = stored_unless_null(checkpoint.metadata),
                            .step = checkpoint.step,
                            .timestamp_ms = checkpoint.timestamp_ms,
                            .whole = false,
                            .whole_value = nullptr,
                            .global_version = std::nullopt,
                            .other_global_version = nullptr,
                            .names = nullptr,
                            .entries = {}};
}

// The names, shared with the parent's when they are the same.
std::shared_ptr<const std::vector<std::string>> names_like(std::vector<std::string> names,
                                                           const StoredCheckpoint* parent) {
    if (parent && parent->names && *parent->names == names) return parent->names;
    return std::make_shared<const std::vector<std::string>>(std::move(names));
}

// A value of a checkpoint being saved, to be matched with the blob its key keeps.
struct Incoming {
    std::size_t position;  // among the entries
    BlobKey key;
    yyjson_mut_val* value;  // in the saved checkpoint
    BlobPtr blob;           // made for the value, or the parent's
    enum class From : std::uint8_t {
        written,    // a copy of the value, compared with the one its key keeps, if any
        lent,       // the parent's, as a plain save takes it: written after all when its key
                    // keeps another
        unchanged,  // the parent's, the run's value unchanged since: kept apart if its key
                    // keeps another
        appended,   // the parent's followed by the appended elements: kept apart likewise
    } from;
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
    std::map<BlobKey, BlobPtr, std::less<>> blobs;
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

// Keeps "global_version" as the record holds it.
void keep_global_version(StoredCheckpoint& record, yyjson_mut_val* global_version) {
    if (yyjson_mut_is_uint(global_version)) {
        record.global_version = yyjson_mut_get_uint(global_version);
    } else if (global_version) {
        record.other_global_version = stored(global_version);
    }
}

// The stored form of a checkpoint that a plain save is given, and its values still to be
// matched with the blobs. A channel that it holds at the version at which its parent (a
// checkpoint of its thread, listing the same channels in the same order) holds one kept
// under its key takes the parent's value, which is neither written nor compared.
std::shared_ptr<StoredCheckpoint> split_blobs(const Checkpoint& checkpoint,
                                              const StoredCheckpoint* parent,
                                              std::vector<Incoming>& incoming) {
    auto record = std::make_shared<StoredCheckpoint>(record_of(checkpoint));
    yyjson_mut_val* channels = channels_of(checkpoint.channel_values);
    if (!channels) {
        record->whole = true;
        record->whole_value = stored_unless_null(checkpoint.channel_values);
        return record;
    }
    keep_global_version(
        *record, member(json_internals::value_of(checkpoint.channel_values), "global_version"));
    std::vector<std::string> names;
    yyjson_mut_obj_iter entries;
    yyjson_mut_obj_iter_init(channels, &entries);
    while (yyjson_mut_val* name_key = yyjson_mut_obj_iter_next(&entries)) {
        const std::string_view name = text_of_key(name_key);
        yyjson_mut_val* entry = yyjson_mut_obj_iter_get_val(name_key);
        const std::size_t position = record->entries.size();
        names.emplace_back(name);
        yyjson_mut_val* version_member = version_of(entry);
        if (!version_member) {
            record->entries.push_back(Entry{stored(entry), 0, Held::unversioned});
            continue;
        }
        const std::uint64_t version =
            json_internals::borrowed(version_member).get<unsigned long long>();
        yyjson_mut_val* value = member(entry, "value");
        if (!value) {
            record->entries.push_back(Entry{nullptr, version, Held::looked_up});
            continue;
        }
        const Entry* lender = parent && parent->names && position < parent->entries.size() &&
                                      (*parent->names)[position] == name
                                  ? &parent->entries[position]
                                  : nullptr;
        const bool lent = lender && lender->held == Held::kept && lender->version == version;
        BlobPtr blob = lent ? lender->value : stored(value);
        record->entries.push_back(Entry{blob, version, Held::kept});
        incoming.push_back(
            Incoming{position, BlobKey{checkpoint.thread_id, std::string(name), version}, value,
                     std::move(blob), lent ? Incoming::From::lent : Incoming::From::written});
    }
    record->names = names_like(std::move(names), parent);
    return record;
}

// The entry of the parent for the channel: at the same position when the parent lists the same
// channels, else the first of that name.
const Entry* parent_entry(const StoredCheckpoint& parent, std::size_t position,
                          std::string_view name) {
    if (!parent.names) return nullptr;
    const std::vector<std::string>& names = *parent.names;
    if (position < names.size() && names[position] == name) return &parent.entries[position];
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? nullptr : &parent.entries[found - names.begin()];
}

// The stored form of the checkpoint that a run's save describes, and its values still to be
// matched with the blobs. A channel unchanged since the parent takes the parent's value, and
// one appended to since takes it followed by the elements appended: only what changed is
// copied.
std::shared_ptr<StoredCheckpoint> split_changes(const CheckpointChanges& changes,
                                                const StoredCheckpoint* parent,
                                                std::vector<Incoming>& incoming) {
    auto record = std::make_shared<StoredCheckpoint>(record_of(changes.record));
    record->global_version = changes.global_version;
    std::vector<std::string> names;
    names.reserve(changes.channels.size());
    record->entries.reserve(changes.channels.size());
    std::vector<yyjson_mut_val*> appended;
    for (const SavedChannel& channel : changes.channels) {
        const std::size_t position = record->entries.size();
        names.emplace_back(channel.name);
        yyjson_mut_val* value = channel.value ? json_internals::value_of(*channel.value) : nullptr;
        const Entry* earlier = parent ? parent_entry(*parent, position, channel.name) : nullptr;
        const bool has_earlier = earlier && earlier->value && earlier->held != Held::unversioned &&
                                 earlier->version == channel.parent_version;
        BlobPtr blob;
        Incoming::From from = Incoming::From::written;
        if (has_earlier && channel.version == channel.parent_version) {
            blob = earlier->value;
            from = Incoming::From::unchanged;
        } else if (has_earlier && channel.appended_only && earlier->value->is_list() &&
                   earlier->value->length() + channel.appended.size() ==
                       yyjson_mut_arr_size(value)) {
            appended.clear();
            for (const json& element : channel.appended) {
                appended.push_back(json_internals::value_of(element));
            }
            blob = Blob::appended(earlier->value, appended);
            from = Incoming::From::appended;
        } else if (has_earlier && earlier->value->begins(value)) {
            // A list that begins with the parent's, as a reducer of the application's that
            // appends leaves it (or that holds it again): compared rather than copied, and kept
            // the same way.
            appended.clear();
            std::size_t index = 0;
            json_internals::for_each_element(value, [&](yyjson_mut_val* element) {
                if (index++ >= earlier->value->length()) appended.push_back(element);
            });
            blob = appended.empty() ? earlier->value : Blob::appended(earlier->value, appended);
            from = Incoming::From::appended;
        } else if (has_earlier && !earlier->value->is_list() && earlier->value->holds(value)) {
            blob = earlier->value;  // written again with the value it held
            from = Incoming::From::unchanged;
        } else {
            blob = stored(value);
        }
        record->entries.push_back(Entry{blob, channel.version, Held::kept});
        incoming.push_back(Incoming{
            position, BlobKey{changes.record.thread_id, std::string(channel.name), channel.version},
            value, std::move(blob), from});
    }
    record->names = names_like(std::move(names), parent);
    return record;
}

// Keeps each incoming value under its key unless the key keeps one already: a blob, once
// stored for a key, is never replaced.
void keep_blobs_locked(ThreadShard& shard, StoredCheckpoint& record,
                       std::vector<Incoming>& incoming) {
    // Entries come in name order, mostly, so the key after the last one is a good hint, and
    // a state of many channels is matched in linear time.
    auto hint = shard.blobs.end();
    for (Incoming& value : incoming) {
        const auto blob = shard.blobs.try_emplace(hint, std::move(value.key), value.blob);
        hint = std::next(blob);
        Entry& entry = record.entries[value.position];
        if (blob->second == value.blob) continue;
        // Versions restart with every fresh run, so the key may keep another run's value.
        switch (value.from) {
            case Incoming::From::lent:
                entry.value = stored(value.value);
                [[fallthrough]];
            case Incoming::From::written:
                if (blob->second->holds(value.value)) {
                    entry.value = blob->second;
                } else {
                    entry.held = Held::apart;
                }
                break;
            case Incoming::From::unchanged:
            case Incoming::From::appended:
                entry.held = Held::apart;
                break;
        }
    }
}

// What a load joins outside the lock: the stored checkpoint, and the blobs that its looked-up
// entries found (null where none), in entry order.
struct Found {
    Stored stored;
    std::vector<BlobPtr> looked_up;
};

Found find_blobs_locked(const ThreadShard& shard, Stored stored) {
    Found found{std::move(stored), {}};
    const StoredCheckpoint& record = *found.stored;
    for (std::size_t position = 0; position < record.entries.size(); ++position) {
        const Entry& entry = record.entries[position];
        if (entry.held != Held::looked_up) continue;
        const auto blob = shard.blobs.find(
            std::forward_as_tuple(record.thread_id, (*record.names)[position], entry.version));
        found.looked_up.push_back(blob == shard.blobs.end() ? nullptr : blob->second);
    }
    return found;
}

bool looks_up(const StoredCheckpoint& record) {
    return std::any_of(record.entries.begin(), record.entries.end(),
                       [](const Entry& entry) { return entry.held == Held::looked_up; });
}

// The checkpoint with every channel value put back. Each value is made in a document of its
// own and linked into the values as it is, not copied in: GraphState::restore of the values
// (as an rvalue) takes those documents back, so a load and restore copies no value.
Checkpoint join_blobs(const Found& found) {
    const StoredCheckpoint& record = *found.stored;
    Checkpoint checkpoint{.id = record.id,
                          .thread_id = record.thread_id,
                          .parent_id = record.parent_id,
                          .current_node = record.current_node,
                          .next_nodes = record.next_nodes,
                          .phase = record.phase,
                          .barrier_state = record.barrier_state,
                          .metadata = record.metadata ? record.metadata->value() : json(),
                          .step = record.step,
                          .timestamp_ms = record.timestamp_ms};
    if (record.whole) {
        if (record.whole_value) checkpoint.channel_values = record.whole_value->value();
        return checkpoint;
    }
    // "channels", then "global_version" when it was saved with one.
    json& values = checkpoint.channel_values;
    values = json::object();
    json channels =
        json_internals::append_new_member(values, "channels", json_internals::empty_object{});
    if (record.global_version) {
        json_internals::append_new_member(values, "global_version", *record.global_version);
    } else if (record.other_global_version) {
        json_internals::append_taken_member(values, "global_version",
                                            record.other_global_version->value());
    }
    auto looked_up = found.looked_up.begin();
    for (std::size_t position = 0; position < record.entries.size(); ++position) {
        const Entry& entry = record.entries[position];
        const std::string& name = (*record.names)[position];
        if (entry.held == Held::unversioned) {
            json_internals::append_taken_member(channels, name, entry.value->value());
            continue;
        }
        json slot =
            json_internals::append_new_member(channels, name, json_internals::empty_object{});
        json_internals::append_new_member(slot, "version", entry.version);
        const BlobPtr& blob = entry.held == Held::looked_up ? *looked_up++ : entry.value;
        if (blob) {
            json_internals::append_taken_member(slot, "value", blob->value());
        } else {
            json_internals::append_new_member(slot, "value", nullptr);
        }
    }
    json_internals::settle_links(values);
    return checkpoint;
}

}  // namespace

struct InMemoryCheckpointStore::Impl {
    // The checkpoint that the record names as its parent, when it is one of the same thread.
    Stored parent_of(const std::string& parent_id, const std::string& thread_id) const {
        if (parent_id.empty()) return nullptr;
        const IdShard& shard = ids[shard_index(parent_id)];
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.by_id.find(parent_id);
        if (found == shard.by_id.end()) return nullptr;
        if (found->second->thread_id != thread_id) return nullptr;
        return found->second;
    }

    // Keeps the values and the record of a checkpoint split from what a save was given.
    void keep(std::shared_ptr<StoredCheckpoint> record, std::vector<Incoming>& incoming) {
        ThreadShard& shard = threads[shard_index(record->thread_id)];
        IdShard& id_shard = ids[shard_index(record->id)];
        std::lock_guard<std::mutex> lock(shard.mutex);
        keep_blobs_locked(shard, *record, incoming);
        Stored saved = std::move(record);
        {
            std::lock_guard<std::mutex> id_lock(id_shard.mutex);
            id_shard.by_id.insert_or_assign(saved->id, saved);
        }
        shard.by_thread[saved->thread_id].push_back(std::move(saved));
    }

    // Erases the ids of the checkpoints from the index, holding every id shard involved at once.
    void erase_ids_locked(const std::vector<Stored>& checkpoints) {
        std::array<bool, kShards> involved{};
        for (const Stored& checkpoint : checkpoints) involved[shard_index(checkpoint->id)] = true;
        std::array<std::unique_lock<std::mutex>, kShards> locks;
        for (std::size_t index = 0; index < kShards; ++index) {
            if (involved[index]) locks[index] = std::unique_lock<std::mutex>(ids[index].mutex);
        }
        for (const Stored& checkpoint : checkpoints) {
            ids[shard_index(checkpoint->id)].by_id.erase(checkpoint->id);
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
    const Stored parent = impl_->parent_of(checkpoint.parent_id, checkpoint.thread_id);
    std::vector<Incoming> incoming;
    std::shared_ptr<StoredCheckpoint> record = split_blobs(checkpoint, parent.get(), incoming);
    impl_->keep(std::move(record), incoming);
}

// Whether the store is a class of the application's own derived from this one: that class may
// override save or save_async, and then must see every save whole, as it did before changes
// were described.
bool InMemoryCheckpointStore::derived() const {
    return typeid(*this) != typeid(InMemoryCheckpointStore);
}

void InMemoryCheckpointStore::save_changes(const CheckpointChanges& changes) {
    if (derived()) {
        save(changes.checkpoint());
        return;
    }
    const Stored parent = impl_->parent_of(changes.record.parent_id, changes.record.thread_id);
    std::vector<Incoming> incoming;
    std::shared_ptr<StoredCheckpoint> record = split_changes(changes, parent.get(), incoming);
    impl_->keep(std::move(record), incoming);
}

asio::awaitable<void> InMemoryCheckpointStore::save_changes_async(
    const CheckpointChanges& changes) {
    if (derived()) {
        const Checkpoint whole = changes.checkpoint();
        co_await save_async(whole);
        co_return;
    }
    save_changes(changes);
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
    while (looks_up(*stored)) {
        const ThreadShard& shard = impl_->threads[shard_index(stored->thread_id)];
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
    std::vector<BlobPtr> values;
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
