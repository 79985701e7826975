/*
 * Checks GraphEngine configuration through compiled JSON topologies: compile failures, retry
 * policy lookup at run time, channel declaration and input feeding, refusing to resize workers
 * during a run, the order in which owned tools are destroyed, and the per-node result cache. Each
 * test builds an engine with the fixture helpers and drives it through run, run_stream or
 * run_async. It then compares rendered text from describe, joined or failure_of with an exact
 * expected string. Node behaviour such as scripted failures, waiting for cancellation and
 * execution counts comes from node options like fail_times, wait_for_cancel and tag, and run_count
 * reads the count for a tag and node.
 */
#include <kestrune/graph/graph_engine.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/node_factory.hpp>
#include "engine_fixtures.hpp"
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::compile_text;
using engine_fixtures::describe;
using engine_fixtures::edge;
using engine_fixtures::EventRecorder;
using engine_fixtures::joined;
using engine_fixtures::node;
using engine_fixtures::run_count;
using engine_fixtures::topology;
using failure_text::failure_of;

// Renders a policy as "max_retries,initial_delay_ms,backoff_multiplier,max_delay_ms,jitter". The
// float fields go through a json dump, so 2 prints as "2.0" and 1.5 as "1.5", which keeps the
// expected strings exact.
std::string policy_text(const RetryPolicy& p) {
    return std::to_string(p.max_retries) + "," + std::to_string(p.initial_delay_ms) + "," +
           json(p.backoff_multiplier).dump(-1) + "," + std::to_string(p.max_delay_ms) + "," +
           json(p.jitter).dump(-1);
}

TEST(GraphEngineConfigTest, CompileFailuresProduceNoEngine) {
    // Registers a node type whose builder throws on every call, so compiling any topology that
    // uses it fails while the node is being built. The message carries the node's name ("x"
    // below).
    NodeFactory::instance().register_type(
        "engine_config_test.refusing",
        [](const std::string& name, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            throw std::runtime_error("refusing to build " + name);
        });
    // outcome is the expected failure_of rendering, or "(compiled)" when compiling should succeed.
    struct Row {
        std::string label;
        std::string topology;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"a factory that throws", R"({"nodes": {"x": {"type": "engine_config_test.refusing"}}})",
         "std::runtime_error: refusing to build x"},
        {"an edge without a target", R"({"edges": [{"from": "a"}]})",
         "json::out_of_range: json::at: key not found: to"},
    };
    for (const Row& row : rows) {
        // This text stays only if compile_text returns, so a case that expects a failure shows a
        // visible mismatch instead of passing.
        std::string outcome = "(compiled)";
        try {
            compile_text(row.topology);
        } catch (...) {
            // The second row expects the edge without "to" to surface json's key-not-found error
            // unchanged, rather than an engine-specific message.
            outcome = failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, row.outcome) << row.label;
    }
}

TEST(GraphEngineConfigTest, RetryPoliciesAreLookedUpWhenANodeRuns) {
    auto defaults = compile_text(topology(node("a"), edge("__start__", "a")));
    // With no retry_policy in the topology the defaults are 0 retries, a 100 ms first delay,
    // multiplier 2, a 5000 ms cap and no jitter.
    EXPECT_EQ(policy_text(defaults->get_retry_policy("a")), "0,100,2.0,5000,0.0");
    auto from_topology = compile_text(
        topology(node("a"), edge("__start__", "a"), R"(, "retry_policy": {"max_retries": 3})"));
    // Only max_retries is set here and the other fields keep their defaults. The lookup for "any",
    // a name not in the graph, still returns this policy, so the topology policy applies
    // graph-wide.
    EXPECT_EQ(policy_text(from_topology->get_retry_policy("any")), "3,100,2.0,5000,0.0");

    const std::string failing_once = topology(
        node("a", R"("fail_times": 1, "tag": "config_test.retry")"), edge("__start__", "a"));
    auto engine = compile_text(failing_once);
    // Node "a" fails once, and this override gives it one retry after 1 ms, so the second attempt
    // succeeds. "b" has no override and falls back to the default.
    engine->set_node_retry_policy("a", RetryPolicy{1, 1, 1.5f, 10, 0.0f});
    EXPECT_EQ(policy_text(engine->get_retry_policy("a")), "1,1,1.5,10,0.0");
    EXPECT_EQ(policy_text(engine->get_retry_policy("b")), "0,100,2.0,5000,0.0");
    EventRecorder recorder;
    const GraphEventCallback callback = recorder.callback();
    RunConfig config;
    // Debug streaming exposes the retry as a single node_error event that carries the attempt
    // number, the limit, the delay and the error text.
    config.stream_mode = StreamMode::debug;
    EXPECT_EQ(describe(engine->run_stream(config, callback)),
              "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0");
    EXPECT_EQ(joined(recorder.lines(), "\n"),
              "node_error a {\"retry\":1,\"max_retries\":1,\"delay_ms\":1,\"error\":\"scripted "
              "failure\"}");

    // Without the override the same failure ends the run.
    auto strict = compile_text(topology(
        node("a", R"("fail_times": 1, "tag": "config_test.strict")"), edge("__start__", "a")));
    // Without the override the default of 0 retries applies, so the first scripted failure
    // propagates out of run.
    std::string outcome = "(nothing thrown)";
    try {
        strict->run(RunConfig{});
    } catch (...) {
        outcome = failure_of(std::current_exception());
    }
    EXPECT_EQ(outcome, "std::runtime_error: scripted failure");
}

TEST(GraphEngineConfigTest, StatesAreDeclaredAndFedFromTheTopology) {
    auto engine = compile_text(R"({"channels": {"messages": {"reducer": "append"},
                                                "plain": {}, "start": {"initial": 3}},
                                   "nodes": {}, "edges": []})");
    GraphState state;
    engine->init_state(state);
    // The append reducer starts the channel as an empty array, a channel with no options starts as
    // null, and "initial" supplies a starting value.
    EXPECT_EQ(state.get("messages").dump(-1), "[]");
    EXPECT_TRUE(state.get("plain").is_null());
    EXPECT_EQ(state.get("start").dump(-1), "3");

    // Only declared channels are written, and the undeclared "unknown" key is dropped without an
    // error.
    engine->apply_input(state, json::parse(R"({"messages": [{"role": "user", "content": "hi"}],
                                               "unknown": 1})"));
    EXPECT_EQ(state.get("messages").dump(-1), R"([{"role":"user","content":"hi"}])");
    engine->apply_input(state, json::parse(R"(["messages"])"));
    engine->apply_input(state, json("messages"));
    // The version reads 1 after all three calls, so the array input and the bare-string input are
    // expected to add no write.
    EXPECT_EQ(state.global_version(), 1u);
}

TEST(GraphEngineConfigTest, ResizingIsRefusedWhileARunIsInFlight) {
    auto engine =
        compile_text(topology(node("a", R"("wait_for_cancel": true)"), edge("__start__", "a")));
    auto token = std::make_shared<CancelToken>();
    RunConfig config;
    config.cancel_token = token;
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, engine->run_async(config),
                   [&failure](std::exception_ptr e, RunResult) { failure = e; });
    // Steps the loop one handler at a time, at most 1000 times, until the run has registered.
    // loop.run() would block on the node that waits for cancellation.
    for (int i = 0; i < 1000 && engine->runs_in_flight() == 0; ++i) loop.run_one();
    ASSERT_EQ(engine->runs_in_flight(), 1);

    std::string refused;
    try {
        // Expected to throw logic_error while runs_in_flight is nonzero.
        engine->set_worker_count(4);
    } catch (const std::logic_error& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused,
              "GraphEngine::set_worker_count called while a run is in flight \xE2\x80\x94 resizing "
              "the executor would drop tasks queued on the old pool. Drain runs before resizing.");

    token->cancel();
    // Cancelling releases the waiting node. loop.run then drains the coroutine, whose completion
    // handler gets the cancellation error for step 1.
    loop.run();
    EXPECT_EQ(failure_of(failure),
              "std::runtime_error: kestrune: run cancelled \xE2\x80\x94 step 1");
    EXPECT_EQ(engine->runs_in_flight(), 0);
    // With nothing in flight, a fixed count, 0 and the automatic setting are all accepted, and a
    // fresh run still completes normally.
    engine->set_worker_count(4);
    engine->set_worker_count(0);
    engine->set_worker_count_auto();
    EXPECT_EQ(describe(engine->run(RunConfig{})),
              "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0");
}

// Records its destruction in a shared list.
class RecordingTool : public Tool {
  public:
    // Keeps a reference to the caller's list, so that list must outlive every tool. The destructor
    // appends the name, which records the order of destruction.
    RecordingTool(std::string name, std::vector<std::string>& destroyed)
        : name_(std::move(name)), destroyed_(destroyed) {}
    ~RecordingTool() override { destroyed_.push_back(name_); }
    ToolDefinition get_definition() const override { return {}; }
    std::string execute(const json&) override { return ""; }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::vector<std::string>& destroyed_;
};

TEST(GraphEngineConfigTest, OwnedToolsAreDestroyedLastToFirst) {
    std::vector<std::string> destroyed;
    // Builds the tools in the given name order, so "last to first" means reverse name order.
    auto tools_of = [&destroyed](std::vector<std::string> names) {
        std::vector<std::unique_ptr<Tool>> tools;
        for (const std::string& name : names) {
            tools.push_back(std::make_unique<RecordingTool>(name, destroyed));
        }
        return tools;
    };
    auto engine = compile_text(R"({"nodes": {}})");
    engine->own_tools(tools_of({"a", "b", "c"}));
    EXPECT_TRUE(destroyed.empty());
    // A second own_tools call replaces the held set. a, b and c are destroyed at this point, last
    // to first, while d and e are kept.
    engine->own_tools(tools_of({"d", "e"}));
    EXPECT_EQ(joined(destroyed), "c,b,a");
    // Destroying the engine destroys the set it still holds, again last to first.
    engine.reset();
    EXPECT_EQ(joined(destroyed), "c,b,a,e,d");
}

TEST(GraphEngineConfigTest, TheNodeCacheServesRunsWithoutACallback) {
    auto engine =
        compile_text(topology(node("a", R"("tag": "config_test.cache")"), edge("__start__", "a")));
    // With caching on for "a", the second run without a callback is served from the cache, so "a"
    // executes only once.
    engine->set_node_cache_enabled("a", true);
    engine->run(RunConfig{});
    engine->run(RunConfig{});
    EXPECT_EQ(run_count("config_test.cache", "a"), 1);

    EventRecorder recorder;
    // A run that has a callback executes the node even though a cached result exists, which raises
    // the count to 2.
    engine->run_stream(RunConfig{}, recorder.callback());
    EXPECT_EQ(run_count("config_test.cache", "a"), 2);

    // After clearing, the next plain run executes again. Once caching is disabled, every run
    // executes.
    engine->clear_node_cache();
    const RunResult result = engine->run(RunConfig{});
    EXPECT_EQ(run_count("config_test.cache", "a"), 3);
    engine->set_node_cache_enabled("a", false);
    engine->run(RunConfig{});
    EXPECT_EQ(run_count("config_test.cache", "a"), 4);
    // The output of the run that refilled the cache matches an ordinary run.
    EXPECT_EQ(describe(result), "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0");
}

}  // namespace
}  // namespace kestrune::graph
