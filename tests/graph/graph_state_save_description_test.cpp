/*
 * Checks GraphState::describe, which fills a CheckpointChanges with the global version and, per
 * channel, its version, the version at the last mark_saved, and either the elements appended since
 * then or the whole value. The helpers declare, mark and described fix the channels, mark the
 * state as saved and print the description on one line, and each case writes after a mark and
 * compares that line. Cases cover lists shared with another state, replaced, restored or
 * re-declared since the mark, where the description must give the whole value, and writes of empty
 * lists in several C++ forms. Last, a checkpointed run and serialize tie the description to what
 * stores keep.
 */
#include <kestrune/graph/graph_state.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/graph/checkpoint_changes.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/reducer_registry.hpp>

namespace kestrune::graph {
namespace {

// A reducer of the application's own: a new list, incoming's elements after current's.
json concatenated(const json& current, const json& incoming) {
    // Builds a new list rather than extending current in place, so after a write the channel's
    // list is never the one marked.
    json merged = current;
    for (const json& element : incoming) merged.push_back(element);
    return merged;
}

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

// Marks what the state holds as saved, as a save does once its store has it.
void mark(const GraphState& state) {
    CheckpointChanges changes;
    // describe then mark_saved: the versions described become the parent versions of the next
    // description.
    state.describe(changes);
    state.mark_saved(changes);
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
        // Appended-only channels print their appended elements; the others print their full value.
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
             // Each write bumps the version once, an appended list included: "b" gives 3,
             // ["c","d"] gives 4, and all three elements are listed against parent 1.
             state.write("list", json("b"));
             state.write("list", json::array({json("c"), json("d")}));
         },
         R"(g4 custom:v0/v0+[] list:v4/v1+["b","c","d"] note:v0/v0=null scalar:v2/v2+[])"},
        {"an append of nothing", [](GraphState& state) { state.write("list", json::array()); },
         R"(g3 custom:v0/v0+[] list:v3/v1+[] note:v0/v0=null scalar:v2/v2+[])"},
        {"the other writes",
         [](GraphState& state) {
             // Overwritten and custom channels are described whole, even though this custom
             // reducer appends.
             state.write("note", json("n"));
             state.write("custom", json("c"));
         },
         R"(g4 custom:v4/v0=["c"] list:v1/v1+[] note:v3/v0="n" scalar:v2/v2+[])"},
        {"a list of the application's reducer, written twice",
         [](GraphState& state) {
             // Re-declaring resets custom to version 0; the write of [1,2] takes global 3 and is
             // marked, so the next two writes give 4 and 5 and a whole value against parent 3.
             state.init_channel("custom", ReducerType::custom, concatenated, json::array());
             state.write("custom", json::array({1, 2}));
             mark(state);
             state.write("custom", json::array({3, 4, 5}));
             state.write("custom", json::array({6, 7, 8}));
         },
         R"(g5 custom:v5/v3=[1,2,3,4,5,6,7,8] list:v1/v1+[] note:v0/v0=null scalar:v2/v2+[])"},
        {"a list made by the append before the mark",
         [](GraphState& state) { state.write("scalar", json("b")); },
         R"(g3 custom:v0/v0+[] list:v1/v1+[] note:v0/v0=null scalar:v3/v2+["b"])"},
        {"no list at the mark",
         [](GraphState& state) {
             // The reset "x" is marked as text, so the append that turns it into ["b"] replaces
             // the value and is described whole against parent 0.
             state.init_channel("scalar", ReducerType::append,
                                ReducerRegistry::instance().get("append"), json("x"));
             mark(state);
             state.write("scalar", json("b"));
         },
         R"(g3 custom:v0/v0+[] list:v1/v1+[] note:v0/v0=null scalar:v3/v0=["b"])"},
        {"declared again",
         [](GraphState& state) {
             // Re-declared with [1], the list is no longer the marked one: parent 0 and the whole
             // [1,2].
             state.init_channel("list", ReducerType::append,
                                ReducerRegistry::instance().get("append"), json::array({json(1)}));
             state.write("list", json(2));
         },
         R"(g3 custom:v0/v0+[] list:v3/v0=[1,2] note:v0/v0=null scalar:v2/v2+[])"},
    };
    for (const Case& c : cases) {
        GraphState state;
        declare(state);
        // list takes version 1 and scalar 2 here, before every case's mark.
        state.write("list", json("a"));
        state.write("scalar", json("a"));  // no list before: replaced by ["a"]
        mark(state);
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
             // While branch shares the list, the write copies it before appending, so the
             // channel's list is no longer the marked one and is given whole.
             GraphState branch;
             branch.share_from(state);
             state.write("list", json("b"));
         },
         R"(list:v2/v1=["a","b"])"},
        {"copied twice, the value marked freed between the copies (its memory may be reused)",
         [](GraphState& state) {
             {
                 // Two copy-then-append writes give versions 2 and 3, still described whole
                 // against parent 1.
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
             // A whole list written into an empty list is also described whole.
             state.init_channel("list", ReducerType::append,
                                ReducerRegistry::instance().get("append"), json::array());
             mark(state);
             state.write("list", json::array({json("x")}));
         },
         R"(list:v2/v0=["x"])"},
        {"restored",
         [](GraphState& state) {
             // restore sets the channel to version 7 and makes the restored list the base, so the
             // next append is described as appended against parent 7.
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
        mark(state);
        c.since_mark(state);
        std::string text = described(state);
        // Cuts the leading "g<version>" and its space, leaving only the channel part.
        text = text.substr(text.find(' ') + 1);  // without the global version
        EXPECT_EQ(text, c.description) << c.label;
    }
}

// A write of an empty list that the state does not take over (the parsed reply's list is a
// view or a reference into the reply) leaves an empty "append" channel as the list it was.
using EmptyListWrite = std::function<void(GraphState&)>;

// The same empty list written as a constant, a view, a moved view, a reference into another
// object, and through apply_writes both as constants and as a moved vector.
std::vector<std::pair<const char*, EmptyListWrite>> empty_list_writes() {
    // static so the reply outlives every call and the lambdas can use it without capturing.
    static const json reply = json::parse(R"({"items":[]})");
    return {
        {"write of a constant",
         [](GraphState& state) {
             const json empty = json::array();
             state.write("results", empty);
         }},
        {"write of a constant view",
         [](GraphState& state) {
             const json items = reply["items"];
             state.write("results", items);
         }},
        {"write of a moved view",
         [](GraphState& state) {
             json items = reply["items"];
             state.write("results", std::move(items));
         }},
        {"write of a reference",
         [](GraphState& state) {
             json edited = reply;
             state.write("results", edited["items"]);
         }},
        {"apply_writes of constants",
         [](GraphState& state) {
             const std::vector<ChannelWrite> writes = {{"results", json::array()}};
             state.apply_writes(writes);
         }},
        {"apply_writes of a moved reference, as a node's result holds it",
         [](GraphState& state) {
             json edited = reply;
             std::vector<ChannelWrite> writes;
             writes.push_back({"results", edited["items"]});
             state.apply_writes(std::move(writes));
         }},
    };
}

TEST(GraphStateSaveDescription, AnEmptyListAppendedToAnEmptyListIsNothingAppended) {
    for (const auto& [label, write] : empty_list_writes()) {
        GraphState state;
        state.init_channel("results", ReducerType::append,
                           ReducerRegistry::instance().get("append"), json::array());
        // Each write of an empty list bumps the version by one and appends nothing: v1/v0 after
        // the first mark, v2/v1 after the second.
        mark(state);
        write(state);
        EXPECT_EQ(described(state), "g1 results:v1/v0+[]") << label;
        mark(state);
        write(state);
        EXPECT_EQ(described(state), "g2 results:v2/v1+[]") << label;
        // After restoring to version 5 the empty restored list is the base: the empty write gives
        // v6/v5, and a following "x" is still appended against 5, giving v7/v5+["x"].
        state.restore(
            json::parse(R"({"channels":{"results":{"value":[],"version":5}},"global_version":5})"));
        write(state);
        EXPECT_EQ(described(state), "g6 results:v6/v5+[]") << label;
        state.write("results", json("x"));
        EXPECT_EQ(described(state), R"(g7 results:v7/v5+["x"])") << label;
    }
}

// A node that writes the "items" of a model's parsed reply, an empty list, to "results", as
// a reference into the reply.
class ReplyItemsNode : public GraphNode {
  public:
    explicit ReplyItemsNode(std::string name) : name_(std::move(name)) {}

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    asio::awaitable<NodeResult> run(NodeInput) override {
        // Parsed afresh on every run, so each step builds its write from its own reply.
        json reply = json::parse(R"({"items":[]})");
        NodeResult result;
        // The write is built from the reply's "items" element, the form a node's result carries
        // before the engine applies it.
        result.writes.push_back({"results", reply["items"]});
        co_return result;
    }
#pragma GCC diagnostic pop

    std::string get_name() const override {
        return name_;
    }

  private:
    std::string name_;
};

// Through a checkpointed run: every step saves, the second save and those after the restore
// of a continued run included.
TEST(GraphStateSaveDescription, AnEmptyListAppendedToAnEmptyListIsSavedThroughARun) {
    // Registered under its own type name before compile, which finds node types by the "type"
    // field.
    NodeFactory::instance().register_type(
        "save_description_reply_items",
        [](const std::string& name, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            return std::make_unique<ReplyItemsNode>(name);
        });
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine = GraphEngine::compile(json::parse(R"({"name": "reply_items",
      "channels": {"results": {"reducer": "append"}},
      "nodes": {"a": {"type": "save_description_reply_items"},
                "b": {"type": "save_description_reply_items"}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})"),
                                       NodeContext{}, store);
    RunConfig config;
    config.thread_id = "t";
    engine->run(config);
    // The second run continues from the latest checkpoint of "t", restoring the first run's state
    // before its steps.
    config.continue_from_latest = true;
    engine->run(config);
    std::string saved;
    // Listed newest first: four checkpoints, each holding an empty list, with versions 4 down to
    // 1, so every step's empty append bumped the version and was saved.
    for (const Checkpoint& checkpoint : store->list("t", 10)) {
        const json results = checkpoint.channel_values["channels"]["results"];
        saved += " " + results["value"].dump(-1) + "@" + results["version"].dump(-1);
    }
    EXPECT_EQ(saved, " []@4 []@3 []@2 []@1");
}

// What a store that knows nothing of the description receives: GraphState's own form.
TEST(GraphStateSaveDescription, ChannelValuesAreTheSerializedState) {
    // An empty state with no channels and a declared state with writes must both meet the same
    // rule.
    GraphState empty;
    GraphState state;
    declare(state);
    state.write("list", json::parse(R"([{"role":"user","content":"hi"},1])"));
    state.write("note", json(2.5));
    for (const GraphState* described_state : {&empty, &state}) {
        CheckpointChanges changes;
        described_state->describe(changes);
        // The channel_values a CheckpointChanges gives must be exactly serialize's text, member
        // order included.
        EXPECT_EQ(changes.channel_values().dump(-1), described_state->serialize().dump(-1));
    }
}

}  // namespace
}  // namespace kestrune::graph
