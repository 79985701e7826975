#include <kestrune/graph/graph_engine.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include "engine_fixtures.hpp"
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::channel_values;
using engine_fixtures::compile_text;
using engine_fixtures::describe;
using engine_fixtures::describe_chain;
using engine_fixtures::edge;
using engine_fixtures::node;
using engine_fixtures::run_count;
using engine_fixtures::topology;
using failure_text::failure_of;

const std::string kPausedBeforeB =
    topology(node("a") + "," + node("b") + "," + node("c"),
             edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "c"),
             R"(, "interrupt_before": ["b"])");

struct Paused {
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    std::unique_ptr<GraphEngine> engine;

    Paused(const std::string& text, const std::string& thread) : engine(compile_text(text, store)) {
        RunConfig config;
        config.thread_id = thread;
        engine->run(config);
    }
};

TEST(GraphEngineStateTest, StateAndHistoryAreEmptyWithoutStoreOrThread) {
    auto without_store = compile_text(kPausedBeforeB);
    EXPECT_FALSE(without_store->get_state("t").has_value());
    EXPECT_TRUE(without_store->get_state_history("t", 10).empty());

    const Paused paused(kPausedBeforeB, "t");
    EXPECT_FALSE(paused.engine->get_state("other").has_value());
    EXPECT_TRUE(paused.engine->get_state_history("other", 10).empty());
    EXPECT_EQ(channel_values(*paused.engine->get_state("t")),
              "__route__=null;item=null;log=[\"a\"];messages=[];n=0");
    EXPECT_EQ(paused.engine->get_state_history("t", 1).size(), 1u);
}

TEST(GraphEngineStateTest, UpdateStateWritesThroughTheReducersAndResumesAtTheNextStep) {
    const Paused paused(kPausedBeforeB, "edit");
    GraphEngine& engine = *paused.engine;
    const Checkpoint before = *paused.store->load_latest("edit");
    engine.update_state("edit", json::parse(R"({"log": "edited", "n": 5, "nobody": 1})"), "");

    const Checkpoint updated = *paused.store->load_latest("edit");
    EXPECT_EQ(to_string(updated.phase), std::string("updated"));
    EXPECT_EQ(updated.parent_id, before.id);
    EXPECT_EQ(updated.step, before.step);
    EXPECT_EQ(updated.current_node, "b");
    EXPECT_TRUE(updated.metadata.is_null());
    EXPECT_EQ(channel_values(updated.channel_values),
              "__route__=null;item=null;log=[\"a\",\"edited\"];messages=[];n=5");

    // The paused node runs at the next step, without pausing again.
    const RunResult resumed = engine.resume("edit", json(), {});
    EXPECT_EQ(
        describe(resumed),
        "trace=b,c __route__=null;item=null;log=[\"a\",\"edited\",\"b\",\"c\"];messages=[];n=5");
    EXPECT_EQ(describe_chain(engine.get_state_history("edit", 10)),
              "0:completed:a->b 1:before:b->b 1:updated:b->b 2:completed:b->c "
              "3:completed:c->__end__");
}

TEST(GraphEngineStateTest, UpdateStateNamesTheGivenNodeAndSavesEvenWhenNothingChanged) {
    const Paused paused(kPausedBeforeB, "named");
    paused.engine->update_state("named", json("not an object"), "reviewer");
    const Checkpoint latest = *paused.store->load_latest("named");
    EXPECT_EQ(latest.current_node, "reviewer");
    EXPECT_EQ(channel_values(latest.channel_values),
              "__route__=null;item=null;log=[\"a\"];messages=[];n=0");
    EXPECT_EQ(paused.store->size(), 3u);
}

TEST(GraphEngineStateTest, ForkCopiesACheckpointIntoANewThread) {
    const Paused paused(kPausedBeforeB, "source");
    GraphEngine& engine = *paused.engine;
    const Checkpoint source = *paused.store->load_latest("source");
    const Checkpoint first = paused.engine->get_state_history("source", 10).back();

    const std::string latest_copy = engine.fork("source", "copy1", "");
    const std::string by_id = engine.fork("label", "copy2", first.id);
    EXPECT_NE(latest_copy, by_id);

    const Checkpoint copy = *paused.store->load_latest("copy1");
    EXPECT_EQ(copy.id, latest_copy);
    EXPECT_EQ(copy.parent_id, source.id);
    EXPECT_EQ(copy.step, source.step);
    EXPECT_EQ(copy.current_node, source.current_node);
    EXPECT_EQ(copy.next_nodes, source.next_nodes);
    EXPECT_EQ(copy.phase, source.phase);
    EXPECT_EQ(copy.metadata.dump(-1),
              R"({"forked_from":{"thread_id":"source","checkpoint_id":")" + source.id + "\"}}");
    EXPECT_EQ(paused.store->load_latest("copy2")->metadata["forked_from"]["thread_id"].dump(-1),
              "\"label\"");

    // Both threads then run apart; the source's checkpoints stay as they were.
    const std::string source_chain = describe_chain(engine.get_state_history("source", 10));
    engine.update_state("copy1", json::parse(R"({"log": "fork"})"), "");
    EXPECT_EQ(
        describe(engine.resume("copy1", json(), {})),
        "trace=b,c __route__=null;item=null;log=[\"a\",\"fork\",\"b\",\"c\"];messages=[];n=0");
    EXPECT_EQ(describe_chain(engine.get_state_history("source", 10)), source_chain);
    EXPECT_EQ(describe(engine.resume("source", json(), {})),
              "trace=b,c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0");
}

TEST(GraphEngineStateTest, EditingAndForkingAnInterruptedStepKeepTheSiblingsResults) {
    // a pauses on its first run only; b beside it must never run twice.
    const std::string text = R"({"channels": {"log": {"reducer": "append"}},
        "nodes": {
          "a": {"type": "engine_script", "log": "log", "tag": "state_test.carry",
                "interrupt": "check", "interrupt_times": 1},
          "b": {"type": "engine_script", "log": "log", "tag": "state_test.carry"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}]})";
    const Paused paused(text, "hitl");
    GraphEngine& engine = *paused.engine;
    const Checkpoint interrupted = *paused.store->load_latest("hitl");
    ASSERT_EQ(to_string(interrupted.phase), std::string("node_interrupt"));

    engine.fork("hitl", "hitl-fork", "");
    const Checkpoint fork = *paused.store->load_latest("hitl-fork");
    EXPECT_EQ(paused.store->pending_writes_count("hitl-fork", fork.id),
              paused.store->pending_writes_count("hitl", interrupted.id));
    EXPECT_EQ(describe(engine.resume("hitl-fork", json(), {})), "trace=a,b log=[\"a\",\"b\"]");

    engine.update_state("hitl", json::parse(R"({"log": "note"})"), "");
    EXPECT_EQ(describe(engine.resume("hitl", json(), {})), "trace=a,b log=[\"note\",\"a\",\"b\"]");
    EXPECT_EQ(run_count("state_test.carry", "b"), 1);
    EXPECT_EQ(run_count("state_test.carry", "a"), 3);
}

TEST(GraphEngineStateTest, EditingAndForkingRefuseWhatIsMissing) {
    auto without_store = compile_text(kPausedBeforeB);
    const Paused paused(kPausedBeforeB, "kept");
    const std::string bad_reducer = R"({"channels": {"x": {"reducer": "engine_state_test.nope"}},
        "nodes": {}, "edges": []})";
    auto store = paused.store;
    Checkpoint foreign;
    foreign.id = "foreign";
    foreign.thread_id = "kept2";
    foreign.channel_values = json::parse(R"({"global_version": 0})");
    store->save(foreign);
    auto unknown_reducer = compile_text(bad_reducer, store);

    struct Row {
        std::string label;
        std::function<void()> action;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"update without store", [&] { without_store->update_state("t", json(), ""); },
         "std::runtime_error: Cannot update_state: no checkpoint store configured"},
        {"update of an unknown thread", [&] { paused.engine->update_state("nobody", json(), ""); },
         "std::runtime_error: No checkpoint found for thread: nobody"},
        {"update with an unknown reducer",
         [&] { unknown_reducer->update_state("kept2", json(), ""); },
         "std::runtime_error: Unknown reducer: 'engine_state_test.nope'"},
        {"fork without store", [&] { without_store->fork("t", "u", ""); },
         "std::runtime_error: Cannot fork: no checkpoint store configured"},
        {"fork of a missing checkpoint", [&] { paused.engine->fork("kept", "u", "missing"); },
         "std::runtime_error: No checkpoint found for fork source"},
        {"fork of an unknown thread", [&] { paused.engine->fork("nobody", "u", ""); },
         "std::runtime_error: No checkpoint found for fork source"},
    };
    for (const Row& row : rows) {
        std::string outcome = "(nothing thrown)";
        try {
            row.action();
        } catch (...) {
            outcome = failure_of(std::current_exception());
            outcome = outcome.substr(0, outcome.find(". Available"));
        }
        EXPECT_EQ(outcome, row.outcome) << row.label;
    }
    EXPECT_EQ(store->size(), 3u);
    EXPECT_EQ(describe_chain(store->list("kept", 10)), "0:completed:a->b 1:before:b->b");
}

}  // namespace
}  // namespace kestrune::graph
