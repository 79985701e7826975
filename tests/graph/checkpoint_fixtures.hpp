#pragma once

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/node_result.hpp>

namespace kestrune::graph::checkpoint_fixtures {

// Value texts compared position by position; the texts also pin number kinds.
inline void expect_same_writes(const std::vector<ChannelWrite>& actual,
                               const std::vector<ChannelWrite>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].channel, expected[i].channel) << "write " << i;
        EXPECT_EQ(actual[i].value.dump(-1), expected[i].value.dump(-1)) << "write " << i;
    }
}

inline void expect_same_result(const NodeResult& actual, const NodeResult& expected) {
    expect_same_writes(actual.writes, expected.writes);
    ASSERT_EQ(actual.command.has_value(), expected.command.has_value());
    if (expected.command) {
        EXPECT_EQ(actual.command->goto_node, expected.command->goto_node);
        expect_same_writes(actual.command->updates, expected.command->updates);
    }
    ASSERT_EQ(actual.sends.size(), expected.sends.size());
    for (std::size_t i = 0; i < expected.sends.size(); ++i) {
        EXPECT_EQ(actual.sends[i].target_node, expected.sends[i].target_node) << "send " << i;
        EXPECT_EQ(actual.sends[i].input.dump(-1), expected.sends[i].input.dump(-1)) << "send " << i;
    }
}

// The channel entry of a checkpoint's values, read by member name.
struct ChannelEntry {
    std::string value;  // compact text of "value"
    json version;
};

inline ChannelEntry channel_entry(const Checkpoint& checkpoint, const std::string& channel) {
    const json& values = checkpoint.channel_values;
    const json channels = values["channels"];
    const json entry = channels[channel];
    return {entry["value"].dump(-1), entry["version"]};
}

// One channel holding `value` at `version`, in the form GraphState writes.
inline json state_with(const std::string& channel, const json& value, unsigned version) {
    json values = json::object();
    json channels = values["channels"];
    channels[channel] = json{{"value", value}, {"version", version}};
    values["global_version"] = version;
    return values;
}

inline Checkpoint checkpoint_of(std::string thread_id, std::string id, json values,
                                std::int64_t step = 0) {
    Checkpoint checkpoint;
    checkpoint.id = std::move(id);
    checkpoint.thread_id = std::move(thread_id);
    checkpoint.channel_values = std::move(values);
    checkpoint.step = step;
    return checkpoint;
}

// A checkpoint as text, every member included, its channel entries read by member name (so
// that the order of "value" and "version" in an entry does not matter) and in the order held.
inline std::string checkpoint_text(const Checkpoint& checkpoint) {
    std::string text = "id=" + checkpoint.id + " thread=" + checkpoint.thread_id +
                       " parent=" + checkpoint.parent_id + " node=" + checkpoint.current_node +
                       " phase=" + to_string(checkpoint.phase) +
                       " step=" + std::to_string(checkpoint.step) +
                       " time=" + std::to_string(checkpoint.timestamp_ms) + " next=";
    for (const std::string& node : checkpoint.next_nodes) text += node + ",";
    text += " barriers=";
    for (const auto& [barrier, arrived] : checkpoint.barrier_state) {
        text += barrier + ":";
        for (const std::string& node : arrived) text += node + ",";
        text += ";";
    }
    text += " metadata=" + checkpoint.metadata.dump(-1);
    const json& values = checkpoint.channel_values;
    if (!values.is_object()) return text + " values=" + values.dump(-1);
    const json global = values["global_version"];
    text += " global=" + global.dump(-1) + " channels:";
    const json channels = values["channels"];
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        const json entry = *it;
        const json value = entry["value"];
        const json version = entry["version"];
        text += " " + it.key() + "@" + version.dump(-1) + "=" + value.dump(-1);
    }
    return text;
}

// The heap in use, mapped blocks included, as the allocator counts it (0 where a sanitizer's
// allocator replaces it).
inline std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What dropping `owner` frees.
template <class T>
std::size_t held_by(std::shared_ptr<T>& owner) {
    const std::size_t with = heap_in_use();
    owner.reset();
    const std::size_t without = heap_in_use();
    return with > without ? with - without : 0;
}

}  // namespace kestrune::graph::checkpoint_fixtures
