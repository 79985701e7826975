#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/checkpoint.hpp>

namespace kestrune::graph {

// One channel of a checkpoint being saved, as the run's state holds it, and what changed since
// the parent checkpoint: the one the run saved or loaded last, which the record names as its
// parent. The name and the values are views into the run's state, valid only until the save
// returns; a store that keeps a value copies it (`json copy = *channel.value;`).
struct KESTRUNE_API SavedChannel {
    std::string_view name{};
    std::uint64_t version = 0;
    // The channel's version at the parent: equal to `version` when no write reached the
    // channel since, so that the parent holds the same value. Meaningless without a parent.
    std::uint64_t parent_version = 0;
    const json* value = nullptr;  // the whole value
    // Whether the channel held a list at the parent and every write since appended to that
    // list with the built-in "append" reducer: the value is then the parent's list followed by
    // `appended`, the elements appended since, in order.
    bool appended_only = false;
    std::vector<json> appended{};
};

// A checkpoint being saved, as a run describes it to its store (CheckpointStore::save_changes):
// the record, and the state's channels with what changed since the parent checkpoint.
struct KESTRUNE_API CheckpointChanges {
    // Every member of the checkpoint but channel_values, which stays null.
    Checkpoint record{};
    // The state's channels, in ascending name order.
    std::vector<SavedChannel> channels{};
    std::uint64_t global_version = 0;

    // The checkpoint's channel_values, as GraphState::serialize gives them: {"channels": {name:
    // {"value": v, "version": n}, ...}, "global_version": g}, "channels" left out when there
    // is no channel.
    json channel_values() const;
    // The whole checkpoint: the record with those channel_values.
    Checkpoint checkpoint() const;
};

}  // namespace kestrune::graph
