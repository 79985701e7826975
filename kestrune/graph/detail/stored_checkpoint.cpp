/*
 * Turns a checkpoint into the form the in-memory store keeps and back again. split_whole (a plain
 * save) or split_changes (a run's save) builds the StoredCheckpoint and lists each versioned value
 * as Incoming. keep_values then matches those against the thread's KeptValues map and settles each
 * entry's Held, so it must run before the record is shared. On load, looks_up tells whether
 * look_up is needed, and join rebuilds channel_values from the entries, consuming look_up's result
 * in entry order. Values are shared as StoredValue pointers, so checkpoints whose channel kept its
 * version point at one value.
 */
#include <kestrune/graph/detail/stored_checkpoint.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include <kestrune/core/detail/json_internals.hpp>
#include <kestrune/graph/detail/checkpoint_record.hpp>

namespace kestrune::graph::detail {

namespace {

using kestrune::detail::has_value;
using kestrune::detail::json_internals;
using kestrune::detail::member_view;
using kestrune::detail::members_of;
using kestrune::detail::MemberView;
using kestrune::detail::view_of;

// A null value becomes a null pointer, which join reads back as json(), so null is stored without
// a StoredValue.
ValuePtr stored_unless_null(const json& value) {
    return value.is_null() ? nullptr : StoredValue::copy_of(value);
}

// The record's members, channel_values apart.
std::shared_ptr<StoredCheckpoint> record_of(const Checkpoint& checkpoint) {
    // The record's channel_values is replaced with null here, so the values live only in the
    // entries or whole_value and the record does not hold a second copy.
    auto stored = std::make_shared<StoredCheckpoint>();
    stored->record = with_channel_values(checkpoint, json());
    return stored;
}

// The names, shared with the parent's when they are the same.
std::shared_ptr<const std::vector<std::string>> names_like(std::vector<std::string> names,
                                                           const StoredCheckpoint* parent) {
    // Comparing costs one string compare per name, but a match lets a checkpoint that lists the
    // same channels as its parent share one names vector.
    if (parent && parent->names && *parent->names == names) return parent->names;
    return std::make_shared<const std::vector<std::string>>(std::move(names));
}

// Keeps "global_version" as the record holds it.
void keep_global_version(StoredCheckpoint& record, const json& global_version) {
    // An unsigned number is kept as an integer. Any other present value (a negative integer, a
    // real, a string) is kept as a stored copy. A missing one sets neither, so join writes no
    // "global_version".
    if (global_version.is_number_unsigned()) {
        record.global_version = global_version.get<unsigned long long>();
    } else if (has_value(global_version)) {
        record.other_global_version = StoredValue::copy_of(global_version);
    }
}

// The entry of the parent for the channel: at the same position when the parent lists the same
// channels, else the first of that name.
const Entry* parent_entry(const StoredCheckpoint& parent, std::size_t position,
                          std::string_view name) {
    // A parent kept whole has no names, so it offers no entry.
    if (!parent.names) return nullptr;
    const std::vector<std::string>& names = *parent.names;
    // This is the fast path when both list the same channels, and it is constant time. Otherwise a
    // linear search by name runs. For example, with parent names [a, b, c] and "c" at position 1,
    // index 1 holds "b", so the find returns index 2.
    if (position < names.size() && names[position] == name) return &parent.entries[position];
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? nullptr : &parent.entries[found - names.begin()];
}

}  // namespace

std::shared_ptr<StoredCheckpoint> split_whole(const Checkpoint& checkpoint,
                                              const StoredCheckpoint* parent,
                                              std::vector<Incoming>& incoming) {
    std::shared_ptr<StoredCheckpoint> record = record_of(checkpoint);
    // When "channels" is no object, the whole channel_values is kept as one value and no entries
    // are made.
    const json channels = member_view(checkpoint.channel_values, "channels");
    if (!channels.is_object()) {
        record->whole = true;
        record->whole_value = stored_unless_null(checkpoint.channel_values);
        return record;
    }
    // "global_version" is kept only alongside a "channels" object; in the whole case it stays
    // inside whole_value.
    keep_global_version(*record, member_view(checkpoint.channel_values, "global_version"));
    std::vector<std::string> names;
    for (const MemberView& member : members_of(channels)) {
        const std::string_view name = member.name;
        const json& entry = member.value;
        // One entry is pushed per member, so the current size is the index this member's entry
        // gets and matches its index in names.
        const std::size_t position = record->entries.size();
        names.emplace_back(name);
        const json version_member = member_view(entry, "version");
        // With no "version", the entry is copied as saved and joined back unchanged; its version
        // of 0 is never read.
        if (!has_value(version_member)) {
            record->entries.push_back(Entry{StoredValue::copy_of(entry), 0, Held::unversioned});
            continue;
        }
        const std::uint64_t version = version_member.get<unsigned long long>();
        json value = member_view(entry, "value");
        // Versioned but without a value: the entry holds nothing, and join fills it from the value
        // kept under (name, version).
        if (!has_value(value)) {
            record->entries.push_back(Entry{nullptr, version, Held::looked_up});
            continue;
        }
        // Unlike split_changes, only the parent's entry at the same position and with the same
        // name may lend; no search by name is made.
        const Entry* lender = parent && parent->names && position < parent->entries.size() &&
                                      (*parent->names)[position] == name
                                  ? &parent->entries[position]
                                  : nullptr;
        // Only a kept entry lends, since an apart one holds a value other than its key's. The
        // saved value is not compared with the lent one.
        const bool lent = lender && lender->held == Held::kept && lender->version == version;
        ValuePtr given = lent ? lender->value : StoredValue::copy_of(value);
        record->entries.push_back(Entry{given, version, Held::kept});
        incoming.push_back(Incoming{position, ValueKey{std::string(name), version},
                                    std::move(value), std::move(given),
                                    lent ? Incoming::From::lent : Incoming::From::written});
    }
    // Names are set only in the "channels" case; a whole record keeps none, which parent_entry
    // relies on.
    record->names = names_like(std::move(names), parent);
    return record;
}

// Unlike split_whole, the parent here is found by name when positions differ. What each channel
// takes is chosen from the cheapest case that applies: shared, extended, compared, or copied.
std::shared_ptr<StoredCheckpoint> split_changes(const CheckpointChanges& changes,
                                                const StoredCheckpoint* parent,
                                                std::vector<Incoming>& incoming) {
    std::shared_ptr<StoredCheckpoint> record = record_of(changes.record);
    record->global_version = changes.global_version;
    std::vector<std::string> names;
    names.reserve(changes.channels.size());
    record->entries.reserve(changes.channels.size());
    for (const SavedChannel& channel : changes.channels) {
        const std::size_t position = record->entries.size();
        names.emplace_back(channel.name);
        // A channel saved without a value is viewed as null, which is what gets copied in the last
        // case.
        json value = channel.value ? view_of(*channel.value) : json();
        const Entry* earlier = parent ? parent_entry(*parent, position, channel.name) : nullptr;
        // The parent's entry is usable only when it has a value (so not looked_up), is versioned,
        // and is at the version the run started from. For example, a parent entry at version 4
        // with parent_version 4 qualifies; one at 3 does not.
        const bool has_earlier = earlier && earlier->value && earlier->held != Held::unversioned &&
                                 earlier->version == channel.parent_version;
        ValuePtr given;
        Incoming::From from = Incoming::From::written;
        // The version did not move since the parent, so the value is shared without looking at it.
        if (has_earlier && channel.version == channel.parent_version) {
            given = earlier->value;
            from = Incoming::From::unchanged;
        } else if (has_earlier && channel.appended_only && earlier->value->is_list() &&
                   value.is_array() &&
                   earlier->value->length() + channel.appended.size() == value.size()) {
            given = StoredValue::followed_by(earlier->value, channel.appended);
            from = Incoming::From::appended;
        } else if (has_earlier && earlier->value->begins(value)) {
            // A list that begins with the parent's, as a reducer of the application's that
            // appends leaves it (or that holds it again): compared rather than copied, and kept
            // the same way.
            given = StoredValue::with_rest_of(earlier->value, value);
            from = Incoming::From::appended;
        } else if (has_earlier && !earlier->value->is_list() && earlier->value->holds(value)) {
            given = earlier->value;  // written again with the value it held
            from = Incoming::From::unchanged;
        } else {
            // No usable parent value, or one that differs: a fresh copy is made, to be compared
            // with the key's value in keep_values.
            given = StoredValue::copy_of(value);
        }
        // The entry is marked kept for now; keep_values turns it apart when its key keeps another
        // value.
        record->entries.push_back(Entry{given, channel.version, Held::kept});
        incoming.push_back(Incoming{position, ValueKey{std::string(channel.name), channel.version},
                                    std::move(value), std::move(given), from});
    }
    record->names = names_like(std::move(names), parent);
    return record;
}

// The incoming list must come from the split that made `record`, since positions index its
// entries.
void keep_values(KeptValues& kept, StoredCheckpoint& record, std::vector<Incoming>& incoming) {
    // Entries come in name order, mostly, so the key after the last one is a good hint, and a
    // state of many channels is matched in linear time.
    auto hint = kept.end();
    for (Incoming& value : incoming) {
        // try_emplace inserts only for a new key. When the key already keeps a value, found points
        // at that value and `given` is not stored in the map.
        const auto found = kept.try_emplace(hint, std::move(value.key), value.given);
        hint = std::next(found);
        Entry& entry = record.entries[value.position];
        // The pointers are equal when the key was new or already kept this very value, and the
        // entry then stays kept.
        if (found->second == value.given) continue;
        // Versions restart with every fresh run, so the key may keep another run's value.
        switch (value.from) {
            case Incoming::From::lent:
                // The parent's value is dropped in favour of a copy of the saved value, and that
                // copy is then handled as a written one.
                entry.value = StoredValue::copy_of(value.value);
                [[fallthrough]];
            case Incoming::From::written:
                // The key's value equals this one, so the entry shares it and its own copy is
                // released. Otherwise the entry keeps its copy and is marked apart.
                if (found->second->holds(value.value)) {
                    entry.value = found->second;
                } else {
                    entry.held = Held::apart;
                }
                break;
            case Incoming::From::unchanged:
            case Incoming::From::appended:
                // These values are built on the parent's without a comparison, so they stay with
                // the entry rather than being matched against the key's value.
                entry.held = Held::apart;
                break;
        }
    }
}

bool looks_up(const StoredCheckpoint& record) {
    return std::any_of(record.entries.begin(), record.entries.end(),
                       [](const Entry& entry) { return entry.held == Held::looked_up; });
}

// The tuple of references finds the key through std::less<> without copying the name. The result
// has one slot per looked_up entry, in entry order, which is the order join consumes them.
std::vector<ValuePtr> look_up(const KeptValues& kept, const StoredCheckpoint& record) {
    std::vector<ValuePtr> found;
    for (std::size_t position = 0; position < record.entries.size(); ++position) {
        const Entry& entry = record.entries[position];
        if (entry.held != Held::looked_up) continue;
        const auto value =
            kept.find(std::forward_as_tuple((*record.names)[position], entry.version));
        found.push_back(value == kept.end() ? nullptr : value->second);
    }
    return found;
}

Checkpoint join(const StoredCheckpoint& stored, const std::vector<ValuePtr>& looked_up) {
    // A whole record gives back the single value, or null when it was saved null.
    if (stored.whole) {
        return with_channel_values(stored.record,
                                   stored.whole_value ? stored.whole_value->value() : json());
    }
    // "channels", then "global_version" when it was saved with one.
    json values = json::object();
    // "channels" is appended first, so it precedes "global_version" in the rebuilt object.
    json channels =
        json_internals::append_new_member(values, "channels", json_internals::empty_object{});
    if (stored.global_version) {
        json_internals::append_new_member(values, "global_version", *stored.global_version);
    } else if (stored.other_global_version) {
        json_internals::append_taken_member(values, "global_version",
                                            stored.other_global_version->value());
    }
    // The iterator advances only at looked_up entries, so `looked_up` must hold exactly one value
    // for each of them, as look_up on the same record returns.
    auto looked_up_value = looked_up.begin();
    for (std::size_t position = 0; position < stored.entries.size(); ++position) {
        const Entry& entry = stored.entries[position];
        const std::string& name = (*stored.names)[position];
        if (entry.held == Held::unversioned) {
            // An unversioned entry always has a value, since split_whole copies the whole entry.
            json_internals::append_taken_member(channels, name, entry.value->value());
            continue;
        }
        json slot =
            json_internals::append_new_member(channels, name, json_internals::empty_object{});
        json_internals::append_new_member(slot, "version", entry.version);
        const ValuePtr& value = entry.held == Held::looked_up ? *looked_up_value++ : entry.value;
        if (value) {
            json_internals::append_taken_member(slot, "value", value->value());
        } else {
            // A looked-up key that keeps no value loads as "value": null.
            json_internals::append_new_member(slot, "value", nullptr);
        }
    }
    json_internals::settle_links(values);
    return with_channel_values(stored.record, std::move(values));
}

}  // namespace kestrune::graph::detail
