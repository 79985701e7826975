#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/json_list_mark.hpp>
#include <kestrune/graph/checkpoint_changes.hpp>
#include <kestrune/graph/node_result.hpp>
#include <kestrune/graph/reducer.hpp>

namespace kestrune::graph {

namespace detail {
struct state_internals;

// A channel value: one document that states made from one another share, never changed while
// shared. The holders are counted here rather than read from shared_ptr::use_count(), a relaxed
// load that orders nothing: a holder lets go of its share with release ordering and alone()
// reads the count with acquire ordering, so that a holder that finds itself alone, and then
// changes the document in place, does so after every other holder's reads of it.
class SharedValue {
  public:
    SharedValue() = default;  // holds no value
    explicit SharedValue(json&& value) : held_(std::make_shared<Held>(std::move(value))) {}
    SharedValue(const SharedValue& other) noexcept : held_(other.held_) {
        if (held_) held_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    SharedValue(SharedValue&& other) noexcept = default;
    SharedValue& operator=(SharedValue other) noexcept {
        std::swap(held_, other.held_);
        return *this;
    }
    ~SharedValue() {
        if (held_) held_->holders.fetch_sub(1, std::memory_order_release);
    }

    const json& operator*() const noexcept { return held_->value; }
    const json* operator->() const noexcept { return &held_->value; }
    const json* get() const noexcept { return held_ ? &held_->value : nullptr; }
    explicit operator bool() const noexcept { return held_ != nullptr; }

    // Whether no other holder shares the value; then every other holder's use of it is over.
    bool alone() const noexcept { return held_->holders.load(std::memory_order_acquire) == 1; }
    // The value to change in place: this holder's own when it is alone, otherwise a copy that
    // becomes its value, leaving the shared document to the others.
    json& changeable() {
        if (!alone()) *this = SharedValue(json(**this));
        return held_->value;
    }
    // Makes replacement the value: in place when this holder is alone, so that it costs no
    // allocation; otherwise the shared document is left to the others.
    void replace(json&& replacement) {
        if (alone()) {
            held_->value = std::move(replacement);
        } else {
            *this = SharedValue(std::move(replacement));
        }
    }

    // Watches the value without holding it: while the watch is kept, no other value takes the
    // place of this one, and `is` tells whether a holder holds it.
    std::weak_ptr<const void> watch() const noexcept { return held_; }
    bool is(const std::weak_ptr<const void>& watched) const noexcept {
        return !watched.owner_before(held_) && !held_.owner_before(watched);
    }

  private:
    struct Held {
        explicit Held(json&& v) : value(std::move(v)) {}
        json value;
        std::atomic<std::size_t> holders{1};
    };
    std::shared_ptr<Held> held_{};
};

}  // namespace detail

// What the state's last save (or restore) held of a channel: bookkeeping through which the
// next save tells its store what changed, not part of the state's value.
struct KESTRUNE_API SaveMark {
    std::uint64_t version = 0;
    // Whether every write since has appended in place, with the built-in "append" reducer, to
    // the list held then; the value holding it (watched only, so that no other value can take
    // its place unseen) and the list then.
    bool appended_only = false;
    std::weak_ptr<const void> value{};
    kestrune::detail::list_mark list{};
};

// One declared channel of a state.
struct KESTRUNE_API Channel {
    std::string name{};
    ReducerType type = ReducerType::overwrite;
    ReducerFn reducer{};
    // The current value, never null: a document of its own, never shared with a caller. States
    // made from one another (GraphState::share_from) hold it as one immutable document until
    // one of them writes the channel; the library may hold it likewise (state_internals).
    detail::SharedValue value{};
    std::uint64_t version = 0;  // the global version reached by the channel's last write
    mutable SaveMark saved{};   // changed by saves, which see the state as const
};

// The state of one run (or one parallel branch): named channels, each merging its writes
// through its reducer, and a global version that grows by one with every write.
//
// A channel's value is copied on write: a write changes it in place while the state holds it
// alone, and otherwise first copies it (a list appended to) or replaces it (any other write),
// leaving the shared document as it was.
//
// Thread-safe: readers share one reader-writer lock, writers hold it exclusively. The lock is
// not recursive, so a reducer must not call back into the state it is merging into. States
// sharing values may be used from different threads at once: none of them writes a shared
// document.
class KESTRUNE_API GraphState {
  public:
    GraphState() = default;
    GraphState(const GraphState&) = delete;  // holds a lock: neither copied nor moved
    GraphState& operator=(const GraphState&) = delete;

    // Declares the channel, or replaces a channel of that name whole; its version becomes 0,
    // the global version is unchanged.
    void init_channel(const std::string& name, ReducerType type, ReducerFn reducer,
                      const json& initial);

    // A copy of the channel's value; null when no such channel is declared.
    json get(const std::string& name) const;

    // Calls reader with a view of the channel's value (null when no such channel is declared)
    // under the read lock: a look without the copy get() makes. The view is valid only during
    // the call, and the reader must not call back into this state.
    void read(const std::string& name, const std::function<void(const json&)>& reader) const;

    // The "messages" channel read as chat messages; empty when it is not a list.
    std::vector<ChatMessage> get_messages() const;

    // Merges value into the channel through its reducer. Throws std::runtime_error when the
    // channel is not declared; an exception of the reducer propagates and changes nothing.
    void write(const std::string& name, const json& value);
    // The same, taking the value over instead of copying it where the result is the same: a
    // list written to an empty "append" channel, any value to an "overwrite" one (the built-in
    // reducers), when the value is a document of its own that no other handle shares. value is
    // left holding no value when it is taken.
    void write(const std::string& name, json&& value);

    // Each write in order under one exclusive lock, so the versions handed out are
    // consecutive. Stops at the first failure; the writes before it stay applied.
    void apply_writes(const std::vector<ChannelWrite>& writes);
    // The same, each value taken over as write(name, json&&) takes it; the values taken are
    // left holding no value.
    void apply_writes(std::vector<ChannelWrite>&& writes);

    // 0 when no such channel is declared.
    std::uint64_t channel_version(const std::string& name) const;
    std::uint64_t global_version() const;

    // {"channels": {name: {"value": v, "version": n}, ...}, "global_version": g}, channels in
    // ascending name order; "channels" is left out when no channel is declared.
    json serialize() const;
    // The same form, with each channel value handed over into it where no other handle shares
    // it, instead of copied; the channels are left holding no value. For a state that is not
    // read again, as a finished run's.
    json take_serialized();

    // Takes values and versions of declared channels from the form serialize() gives.
    // Lenient: never declares or removes channels, ignores what does not fit, and always
    // resets the global version (0 when data does not hold one).
    void restore(const json& data);
    // The same, taking each value over instead of copying it where data holds it in a
    // document of its own (as a checkpoint that a store loaded holds its values) and no other
    // handle shares data. data is left holding no value.
    void restore(json&& data);

    // The declared channel names in ascending order.
    std::vector<std::string> channel_names() const;

    // Fills the channels and the global version of a save: what every channel holds and what
    // changed since the last save or restore (mark_saved). The names and values are views,
    // valid until the state is next written.
    void describe(CheckpointChanges& changes) const;
    // Makes what a store was handed, as describe gave it, the ground that later saves are
    // described against, once the store has it. A channel written since is marked at the
    // version saved but as changed, so that the next save hands it over whole. Values and
    // versions stay as they are; const because a save sees the state as const.
    void mark_saved(const CheckpointChanges& saved) const;

    // Makes this state's channels those of source (names, kinds, reducers, values and
    // versions) and its global version source's, as init_state and restore(source.serialize())
    // would, sharing source's values instead of copying them: a branch of source that costs no
    // copy of a value. A later write to either state leaves the other unchanged. Takes source's
    // read lock, then this state's exclusive lock; does nothing when source is this state.
    void share_from(const GraphState& source);

  private:
    friend struct detail::state_internals;

    // restore's walk; take(value) gives what a channel holds for the member value.
    template <class Take>
    void restore_locked(const json& data, Take take);
    void write_locked(const std::string& name, const json& value);
    void write_locked(const std::string& name, json&& value);
    Channel& declared_channel(const std::string& name);
    // Marks what every channel holds now, as restore and share_from leave it.
    void mark_saved_locked() const;
    static void mark_locked(const Channel& channel);

    std::map<std::string, Channel> channels_;
    std::uint64_t global_version_ = 0;
    mutable std::shared_mutex mutex_;
};

namespace detail {

// A channel's value as a shared immutable document, and the version it has in the state.
struct SharedChannelValue {
    SharedValue value;  // no value when no such channel is declared
    std::uint64_t version = 0;
};

// What the library's own code may do with a state that applications do not: internal, and
// free to change.
struct state_internals {
    // The channel's value and version under one read lock, the value shared, not copied. The
    // state never changes a document while another holder keeps it (a write then gives the
    // channel a new one), so it may be read, from any thread, as long as the share is kept.
    static SharedChannelValue shared_value(const GraphState& state, const std::string& name) {
        std::shared_lock lock(state.mutex_);
        const auto it = state.channels_.find(name);
        if (it == state.channels_.end()) return {};
        return {it->second.value, it->second.version};
    }
};

}  // namespace detail

}  // namespace kestrune::graph
