#include <kestrune/graph/graph_state.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/graph/checkpoint_changes.hpp>
#include <kestrune/graph/reducer_registry.hpp>

namespace kestrune::graph {
namespace {

// "list" and "scalar" under the built-in append (the second starting as no list), "note"
// overwritten, "custom" under a reducer of its own that appends too.
void declare(GraphState& state) {
    const ReducerFn append = ReducerRegistry::instance().get("append");
    state.init_channel("list", ReducerType::append, append, json::array());
    state.init_channel("scalar", ReducerType::append, append, json("no list"));
    state.init_channel("note", ReducerType::overwrite, ReducerRegistry::instance().get("overwrite"),
                       json());
    state.init_channel(
        "custom", ReducerType::custom,
        [](const json& current, const json& incoming) {
            json merged = current;
            merged.push_back(incoming);
            return merged;
        },
        json::array());
}

// One line per channel: its name, version and parent version, and what was appended since the
// mark ("+[...]") or "whole".
std::string described(const GraphState& state) {
    CheckpointChanges changes;
    state.describe(changes);
    std::string text = "g" + std::to_string(changes.global_version);
    for (const SavedChannel& channel : changes.channels) {
        text += " " + std::string(channel.name) + ":v" + std::to_string(channel.version) + "/v" +
                std::to_string(channel.parent_version);
        if (channel.appended_only) {
            json appended = json::array();
            for (const json& element : channel.appended) appended.push_back(element);
            text += "+" + appended.dump(-1);
        } else {
            text += "=" + channel.value->dump(-1);
        }
    }
    return text;
}

TEST(GraphStateSaveDescription, WhatChangedSinceTheMark) {
    struct Case {
        const char* label;
        std::function<void(GraphState&)> since_mark;
        const char* description;
    };
    const std::vector<Case> cases = {
        {"nothing written", [](GraphState&) {},
         R"(g2 custom:v0/v0+[] list:v1/v1+[] note:v0/v0=null scalar:v2/v2+[])"},
        {"appends to the list",
         [](GraphState& state) {
             state.write("list", json("b"));
             state.write("list", json::array({json("c"), json("d")}));
         },
         R"(g4 custom:v0/v0+[] list:v4/v1+["b","c","d"] note:v0/v0=null scalar:v2/v2+[])"},
        {"an append of nothing", [](GraphState& state) { state.write("list", json::array()); },
         R"(g3 custom:v0/v0+[] list:v3/v1+[] note:v0/v0=null scalar:v2/v2+[])"},
        {"the other writes",
         [](GraphState& state) {
             state.write("note", json("n"));
             state.write("custom", json("c"));
         },
         R"(g4 custom:v4/v0=["c"] list:v1/v1+[] note:v3/v0="n" scalar:v2/v2+[])"},
        {"a list made by the append before the mark",
         [](GraphState& state) { state.write("scalar", json("b")); },
         R"(g3 custom:v0/v0+[] list:v1/v1+[] note:v0/v0=null scalar:v3/v2+["b"])"},
        {"no list at the mark",
         [](GraphState& state) {
             state.init_channel("scalar", ReducerType::append,
                                ReducerRegistry::instance().get("append"), json("x"));
             state.mark_saved();
             state.write("scalar", json("b"));
         },
         R"(g3 custom:v0/v0+[] list:v1/v1+[] note:v0/v0=null scalar:v3/v0=["b"])"},
        {"declared again",
         [](GraphState& state) {
             state.init_channel("list", ReducerType::append,
                                ReducerRegistry::instance().get("append"), json::array({json(1)}));
             state.write("list", json(2));
         },
         R"(g3 custom:v0/v0+[] list:v3/v0=[1,2] note:v0/v0=null scalar:v2/v2+[])"},
    };
    for (const Case& c : cases) {
        GraphState state;
        declare(state);
        state.write("list", json("a"));
        state.write("scalar", json("a"));  // no list before: replaced by ["a"]
        state.mark_saved();
        c.since_mark(state);
        EXPECT_EQ(described(state), c.description) << c.label;
    }
}

// The list is appended to in place only while the state holds it alone; otherwise it is copied
// first, or replaced, and the description must not read past the marked element of a list that
// is no longer the channel's.
TEST(GraphStateSaveDescription, AListReplacedOrCopiedSinceTheMarkIsWhole) {
    struct Case {
        const char* label;
        std::function<void(GraphState&)> since_mark;
        const char* description;
    };
    const std::vector<Case> cases = {
        {"shared by another state, then appended to",
         [](GraphState& state) {
             GraphState branch;
             branch.share_from(state);
             state.write("list", json("b"));
         },
         R"(list:v2/v1=["a","b"])"},
        {"copied twice, the value marked freed between the copies (its memory may be reused)",
         [](GraphState& state) {
             {
                 GraphState branch;
                 branch.share_from(state);
                 state.write("list", json("b"));
             }
             {
                 GraphState branch;
                 branch.share_from(state);
                 state.write("list", json("c"));
             }
         },
         R"(list:v3/v1=["a","b","c"])"},
        {"written whole into an empty list",
         [](GraphState& state) {
             state.init_channel("list", ReducerType::append,
                                ReducerRegistry::instance().get("append"), json::array());
             state.mark_saved();
             state.write("list", json::array({json("x")}));
         },
         R"(list:v2/v0=["x"])"},
        {"restored",
         [](GraphState& state) {
             state.restore(json::parse(
                 R"({"channels":{"list":{"value":["r"],"version":7}},"global_version":7})"));
             state.write("list", json("s"));
         },
         R"(list:v8/v7+["s"])"},
    };
    for (const Case& c : cases) {
        GraphState state;
        state.init_channel("list", ReducerType::append, ReducerRegistry::instance().get("append"),
                           json::array());
        state.write("list", json("a"));
        state.mark_saved();
        c.since_mark(state);
        std::string text = described(state);
        text = text.substr(text.find(' ') + 1);  // without the global version
        EXPECT_EQ(text, c.description) << c.label;
    }
}

// What a store that knows nothing of the description receives: GraphState's own form.
TEST(GraphStateSaveDescription, ChannelValuesAreTheSerializedState) {
    GraphState empty;
    GraphState state;
    declare(state);
    state.write("list", json::parse(R"([{"role":"user","content":"hi"},1])"));
    state.write("note", json(2.5));
    for (const GraphState* described_state : {&empty, &state}) {
        CheckpointChanges changes;
        described_state->describe(changes);
        EXPECT_EQ(changes.channel_values().dump(-1), described_state->serialize().dump(-1));
    }
}

}  // namespace
}  // namespace kestrune::graph
