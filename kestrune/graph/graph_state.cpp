/*
 * Holds a run's named channels, each with a reducer, a value, a version and a save mark, behind
 * one reader-writer lock. Each write passes through the channel's reducer, or a built-in append or
 * overwrite shortcut, and stamps the channel with the next global version. serialize and
 * take_serialized produce {"channels": {name: {"value": v, "version": n}}, "global_version": g},
 * which restore reads back. restore and share_from mark every channel as saved. describe then
 * compares each channel with its mark so that a checkpoint can record only what changed, and
 * mark_saved moves the marks once those changes are stored.
 */
#include <kestrune/graph/graph_state.hpp>

#include <mutex>
#include <stdexcept>
#include <utility>

#include <kestrune/core/detail/json_internals.hpp>
#include <kestrune/graph/detail/append_reducer.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/detail/overwrite_reducer.hpp>
#include <kestrune/graph/detail/stored_message.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::append_in_place;
using kestrune::graph::detail::append_reducer;
using kestrune::graph::detail::echoed_name;
using kestrune::graph::detail::is_append_reducer;
using kestrune::graph::detail::join_names;
using kestrune::graph::detail::read_stored_messages;
using kestrune::graph::detail::sorted_keys;

namespace {

// The declared names are listed sorted. The name written is passed through echoed_name before it
// is quoted.
std::string unknown_channel_message(const std::string& name,
                                    const std::map<std::string, Channel>& channels) {
    const std::string declared = channels.empty()
                                     ? "(none \xE2\x80\x94 no channels declared in the graph "
                                       "definition)"
                                     : join_names(sorted_keys(channels));
    return "Write to unknown channel: '" + echoed_name(name) + "'. Declared channels: " + declared +
           ". Channel names are case-sensitive; add it to the graph definition's \"channels\" "
           "block before writing. See docs/troubleshooting.md \"Write to unknown channel\".";
}

// Whether the channel merges with the built-in reducer of that kind. Its type is only a
// hint, read first because it is cheaper than looking at the function: a channel of another
// type merging with the built-in reducer merely calls it instead of taking the shortcut.
bool merges_with_builtin(const Channel& channel, ReducerType kind) {
    if (channel.type != kind) return false;
    return kind == ReducerType::append ? is_append_reducer(channel.reducer)
                                       : is_overwrite_reducer(channel.reducer);
}

using kestrune::graph::detail::SharedValue;

// The value a reducer of any kind returned, as one the state may keep: a view or a reference
// into a document that a caller holds (or the reducer does) is copied.
json own_value(json&& result) {
    // A sole owner is moved as it is; anything else is copied through the const reference, so the
    // state never keeps a view into a document held elsewhere.
    if (kestrune::detail::json_internals::sole_owner(result)) return std::move(result);
    return json(std::as_const(result));
}

}  // namespace

// insert_or_assign lets a second declaration of a name replace its reducer and value, and resets
// its version to 0. The state keeps its own copy of initial.
void GraphState::init_channel(const std::string& name, ReducerType type, ReducerFn reducer,
                              const json& initial) {
    std::unique_lock lock(mutex_);
    channels_.insert_or_assign(
        name, Channel{name, type, std::move(reducer), SharedValue(json(initial)), 0});
}

// An unknown channel reads as null here rather than throwing, unlike a write.
json GraphState::get(const std::string& name) const {
    std::shared_lock lock(mutex_);
    const auto it = channels_.find(name);
    if (it == channels_.end()) return json();
    return json(*it->second.value);
}

// The reader runs while the shared lock is held, so it must not call a method of this state that
// takes the lock exclusively.
void GraphState::read(const std::string& name,
                      const std::function<void(const json&)>& reader) const {
    std::shared_lock lock(mutex_);
    const auto it = channels_.find(name);
    if (it == channels_.end()) {
        reader(json());
    } else {
        reader(*it->second.value);  // the channel's own value, not a copy
    }
}

std::vector<ChatMessage> GraphState::get_messages() const {
    std::vector<ChatMessage> result;
    // A missing "messages" channel hands null to read_stored_messages.
    read("messages", [&result](const json& messages) { read_stored_messages(messages, result); });
    return result;
}

void GraphState::write(const std::string& name, const json& value) {
    std::unique_lock lock(mutex_);
    write_locked(name, value);
}

void GraphState::write(const std::string& name, json&& value) {
    std::unique_lock lock(mutex_);
    write_locked(name, std::move(value));
}

// All writes are applied in order under one lock. A write to an undeclared channel throws partway
// through and leaves the earlier writes of the batch applied.
void GraphState::apply_writes(const std::vector<ChannelWrite>& writes) {
    std::unique_lock lock(mutex_);
    for (const auto& w : writes) write_locked(w.channel, w.value);
}

void GraphState::apply_writes(std::vector<ChannelWrite>&& writes) {
    std::unique_lock lock(mutex_);
    for (auto& w : writes) write_locked(w.channel, std::move(w.value));
}

Channel& GraphState::declared_channel(const std::string& name) {
    const auto it = channels_.find(name);
    if (it == channels_.end()) throw std::runtime_error(unknown_channel_message(name, channels_));
    return it->second;
}

// Example: with global_version_ at 4, a write to channel "a" sets both a's version and the global
// version to 5.
void GraphState::write_locked(const std::string& name, const json& value) {
    Channel& channel = declared_channel(name);
    // The built-in append adds to the list it holds rather than copying it on every write.
    if (merges_with_builtin(channel, ReducerType::append)) {
        // A list another holder shares is copied first: the mark's list is then no longer
        // the channel's, which the description sees.
        if (!channel.value->is_array()) channel.saved.appended_only = false;
        append_in_place(channel.value.changeable(), value);
    } else {
        // The reducer's result replaces the value, so the list the mark watched is gone and the
        // next description must send the whole value.
        channel.value.replace(own_value(channel.reducer(*channel.value, value)));
        channel.saved.appended_only = false;
    }
    channel.version = ++global_version_;
}

void GraphState::write_locked(const std::string& name, json&& value) {
    Channel& channel = declared_channel(name);
    // A moved-in value is kept as it is only when it owns its data and the merge would yield it
    // unchanged. For an append channel holding [] and a write of [1,2], the channel keeps [1,2].
    // With [0] held, it falls back to the copying path, which gives [0,1,2].
    const bool own = kestrune::detail::json_internals::sole_owner(value);
    const json& current = *channel.value;
    // Appending a list to an empty list, and overwriting, make exactly the value written.
    const bool taken = own && (merges_with_builtin(channel, ReducerType::append)
                                   ? value.is_array() && (!current.is_array() || current.empty())
                                   : merges_with_builtin(channel, ReducerType::overwrite));
    if (!taken) {
        // The fallback bumps the version itself, so this path returns at once.
        write_locked(name, std::as_const(value));
        return;
    }
    channel.value.replace(std::move(value));
    channel.saved.appended_only = false;
    channel.version = ++global_version_;
}

std::uint64_t GraphState::channel_version(const std::string& name) const {
    std::shared_lock lock(mutex_);
    const auto it = channels_.find(name);
    // An unknown channel reports 0, the same version as a declared channel that was never written.
    return it == channels_.end() ? 0 : it->second.version;
}

std::uint64_t GraphState::global_version() const {
    std::shared_lock lock(mutex_);
    return global_version_;
}

json GraphState::serialize() const {
    std::shared_lock lock(mutex_);
    using kestrune::detail::json_internals;
    // Channel names are distinct, so members are appended without a lookup each.
    json out = json::object();
    // With no channels declared, the output holds only "global_version".
    if (!channels_.empty()) {
        json channels =
            json_internals::append_new_member(out, "channels", json_internals::empty_object{});
        for (const auto& [name, channel] : channels_) {
            json entry =
                json_internals::append_new_member(channels, name, json_internals::empty_object{});
            json_internals::append_new_member(entry, "value", *channel.value);
            json_internals::append_new_member(entry, "version", channel.version);
        }
    }
    json_internals::append_new_member(out, "global_version", global_version_);
    return out;
}

// Values are moved into the output where the channel alone holds them; others are copied and then
// set to null. Afterwards no channel holds its value any longer, though versions and the global
// version stay.
json GraphState::take_serialized() {
    std::unique_lock lock(mutex_);
    using kestrune::detail::json_internals;
    json out = json::object();
    if (!channels_.empty()) {
        json channels =
            json_internals::append_new_member(out, "channels", json_internals::empty_object{});
        for (auto& [name, channel] : channels_) {
            json entry =
                json_internals::append_new_member(channels, name, json_internals::empty_object{});
            // A value another holder shares is copied, and the channel lets go of it.
            if (channel.value.alone()) {
                json_internals::append_taken_member(entry, "value",
                                                    std::move(channel.value.changeable()));
            } else {
                json_internals::append_new_member(entry, "value", *channel.value);
                channel.value = SharedValue(json());
            }
            json_internals::append_new_member(entry, "version", channel.version);
        }
    }
    json_internals::append_new_member(out, "global_version", global_version_);
    json_internals::settle_links(out);
    return out;
}

template <class Take>
void GraphState::restore_locked(const json& data, Take take) {
    // Named channels in data that are not declared are skipped. Declared channels absent from data
    // keep their value and version. A non-object entry restores null, and a missing version
    // restores 0. The global version is read even when "channels" is absent.
    if (data.is_object() && data.contains("channels")) {
        const json members = data["channels"];
        for (auto it = members.begin(); it != members.end(); ++it) {
            const auto channel = channels_.find(it.key());
            if (channel == channels_.end()) continue;
            const json entry = *it;
            channel->second.value.replace(entry.is_object() ? take(entry["value"]) : json());
            channel->second.version = json_value_or<std::uint64_t>(entry, "version", 0);
        }
    }
    global_version_ = json_value_or<std::uint64_t>(data, "global_version", 0);
    // Marking everything saved makes the next describe report each restored channel as unchanged
    // until it is written.
    mark_saved_locked();
}

void GraphState::restore(const json& data) {
    std::unique_lock lock(mutex_);
    restore_locked(data, [](const json& value) { return value.get<json>(); });
}

void GraphState::restore(json&& data) {
    using kestrune::detail::json_internals;
    // Read here for the last time and dropped at the end: values taken back from it are
    // the channels' own.
    json consumed = std::move(data);
    // Data that shares its contents with another holder is copied through the const path instead
    // of being taken apart.
    if (!json_internals::sole_owner(consumed)) {
        restore(std::as_const(consumed));
        return;
    }
    std::unique_lock lock(mutex_);
    // A single cursor is carried across all channels' calls to take_linked.
    std::size_t cursor = 0;
    restore_locked(consumed, [&consumed, &cursor](const json& value) {
        return json_internals::take_linked(consumed, json_internals::value_of(value), cursor);
    });
}

std::vector<std::string> GraphState::channel_names() const {
    std::shared_lock lock(mutex_);
    return sorted_keys(channels_);
}

// parent_version is the version at the channel's last mark, so an unwritten channel has equal
// versions. Example: a mark at version 3 on [x], then an append of y at version 7, gives parent 3,
// version 7, appended_only true, and in appended the elements added since the mark.
void GraphState::describe(CheckpointChanges& changes) const {
    using kestrune::detail::json_internals;
    std::shared_lock lock(mutex_);
    changes.global_version = global_version_;
    changes.channels.reserve(channels_.size());
    for (const auto& [name, channel] : channels_) {
        SavedChannel& saved = changes.channels.emplace_back();
        saved.name = name;
        saved.version = channel.version;
        saved.parent_version = channel.saved.version;
        saved.value = channel.value.get();
        const SaveMark& mark = channel.saved;
        // The list must be the one marked, appended to only.
        saved.appended_only = mark.appended_only && channel.value.is(mark.value) &&
                              json_internals::holds_marked_list(*channel.value, mark.list);
        // Only a written, append-only list gets its appended elements computed.
        if (!saved.appended_only || channel.version == mark.version) continue;
        saved.appended = json_internals::appended_since(*channel.value, mark.list);
    }
}

// The marks move only for channels whose version and value are still the ones described. If a
// write happened in between, only the parent version advances, and appended_only is cleared so the
// next describe sends the whole value.
void GraphState::mark_saved(const CheckpointChanges& saved) const {
    std::unique_lock lock(mutex_);
    for (const SavedChannel& described : saved.channels) {
        const auto it = channels_.find(std::string(described.name));
        if (it == channels_.end()) continue;
        const Channel& channel = it->second;
        if (channel.version == described.version && channel.value.get() == described.value) {
            mark_locked(channel);
        } else {
            channel.saved.version = described.version;
            channel.saved.appended_only = false;
        }
    }
}

void GraphState::mark_locked(const Channel& channel) {
    SaveMark& mark = channel.saved;
    mark.version = channel.version;
    // Only a list can be appended to afterwards, so other values start with appended_only false.
    mark.appended_only = channel.value->is_array();
    mark.value = channel.value.watch();
    mark.list = kestrune::detail::json_internals::mark_list(*channel.value);
}

void GraphState::mark_saved_locked() const {
    for (const auto& [name, channel] : channels_) mark_locked(channel);
}

// A self-share would return at once.
void GraphState::share_from(const GraphState& source) {
    if (&source == this) return;
    // Copied under source's lock alone, so that no thread ever holds both locks.
    std::map<std::string, Channel> channels;
    std::uint64_t global_version = 0;
    {
        std::shared_lock lock(source.mutex_);
        channels = source.channels_;
        global_version = source.global_version_;
    }
    // The channels this state held end up in the local map. They are destroyed when the function
    // returns, after this lock is released.
    std::unique_lock lock(mutex_);
    channels_.swap(channels);
    global_version_ = global_version;
    mark_saved_locked();
}

}  // namespace kestrune::graph
