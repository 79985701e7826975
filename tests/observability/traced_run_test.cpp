// The spans of real engine runs, traced through a session and a traced provider.

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <kestrune/core/json.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/graph/event_data.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/observability/openinference_provider.hpp>
#include <kestrune/observability/openinference_tracer.hpp>

#include "graph/recording_tracer.hpp"

namespace {

using kestrune::ChatCompletion;
using kestrune::ChatMessage;
using kestrune::CompletionParams;
using kestrune::json;
using kestrune::Provider;
using kestrune::TokenCallback;
using kestrune::graph::GraphEngine;
using kestrune::graph::GraphEvent;
using kestrune::graph::GraphEventType;
using kestrune::graph::GraphNode;
using kestrune::graph::NodeContext;
using kestrune::graph::NodeFactory;
using kestrune::graph::NodeInput;
using kestrune::graph::NodeResult;
using kestrune::graph::RunConfig;
using kestrune::graph::StreamMode;
using kestrune::observability::openinference_tracer;
using kestrune::observability::OpenInferenceProvider;
using kestrune::observability::testing::RecordingTracer;
using kestrune::observability::testing::SpanRecord;

// The type name StepNode is registered under; topologies use it as a node's "type".
const std::string kStepType = "traced_run_test.step";

// Echoes the last message's text, word by word when streamed.
class EchoModel : public Provider {
  public:
    // The reply is "echo " followed by the last message; StepNode sends its own name, so node
    // "left" gets "echo left". params.messages must not be empty, because back() is called on it.
    ChatCompletion complete(const CompletionParams& params) override {
        ChatCompletion reply;
        reply.message.role = "assistant";
        reply.message.content = "echo " + params.messages.back().content;
        reply.total_tokens = 2;
        return reply;
    }
    // Streams the same text as two tokens, "echo " and the last message, then returns the full
    // reply.
    ChatCompletion complete_stream(const CompletionParams& params,
                                   const TokenCallback& on_token) override {
        ChatCompletion reply = complete(params);
        on_token("echo ");
        on_token(params.messages.back().content);
        return reply;
    }
    std::string get_name() const override { return "echo"; }
};

// Asks the context's model `calls` times (streaming the reply as token events when "stream" is
// set) and appends its name to "log"; with "fail" set it fails every attempt instead.
class StepNode : public GraphNode {
  public:
    // calls, stream and fail come from the node's topology entry, with defaults 1, false and
    // false.
    StepNode(std::string name, const json& config, const NodeContext& context)
        : name_(std::move(name)),
          provider_(context.provider),
          calls_(kestrune::json_value_or<int>(config, "calls", 1)),
          stream_(kestrune::json_value_or<bool>(config, "stream", false)),
          fail_(kestrune::json_value_or<bool>(config, "fail", false)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        // The failure comes before any model call, so a failing node's spans never contain
        // model-call spans.
        if (fail_) throw std::runtime_error("step failed");
        for (int i = 0; i < calls_; ++i) {
            CompletionParams params;
            params.messages.push_back(ChatMessage{"user", name_, {}, "", "", {}});
            TokenCallback on_token;
            // Tokens are forwarded only when streaming and when the run passed an event callback.
            // The lambda copies the callback pointer and the node name, and each token becomes a
            // token_event for this node, which the session records on the node's newest span.
            if (stream_ && input.on_event != nullptr) {
                const auto* on_event = input.on_event;
                const std::string node = name_;
                on_token = [on_event, node](const std::string& token) {
                    (*on_event)(kestrune::graph::token_event(node, token));
                };
            }
            // Each loop pass makes one model call, so "calls": 2 gives two model-call spans under
            // the node's span.
            auto asked = provider_->invoke(params, on_token);
            co_await std::move(asked);
        }
        NodeResult result;
        // Appends the node's name to the "log" channel, which the topologies declare with the
        // append reducer.
        result.writes.push_back({"log", json(name_)});
        co_return result;
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::shared_ptr<Provider> provider_;
    int calls_;
    bool stream_;
    bool fail_;
};

void register_step_type() {
    // The factory builds a StepNode from the node's name, config and the compile context.
    NodeFactory::instance().register_type(
        kStepType, [](const std::string& name, const json& config, const NodeContext& context) {
            return std::make_unique<StepNode>(name, config, context);
        });
}

// Members are destroyed in reverse order, so the engine and session go before the tracer that
// records their spans.
struct TracedGraph {
    RecordingTracer tracer;
    kestrune::observability::OpenInferenceTracerSession session;
    std::unique_ptr<GraphEngine> engine;
};

// Compiles `topology` with a traced EchoModel whose spans nest under the session's node spans.
void build(TracedGraph& graph, const std::string& topology) {
    register_step_type();
    // Assigning replaces the default-constructed session with one that has a root span "run" and
    // the "node:" prefix.
    graph.session = openinference_tracer(graph.tracer, "run", "node:");
    // Every model call asks the session for current_parent when its "llm" span starts, so the span
    // nests under the latest open node span, or under the root if none is open. The lambda
    // captures graph by reference, so graph must outlive the engine.
    auto traced = std::make_shared<OpenInferenceProvider>(
        std::make_shared<EchoModel>(), graph.tracer,
        [&graph] { return graph.session.current_parent(); }, "llm");
    NodeContext context;
    context.provider = traced;
    graph.engine = GraphEngine::compile(json::parse(topology), context, nullptr);
}

TEST(TracedRun, EveryNodeAttemptIsASpanUnderTheRunWithItsModelCallsInside) {
    TracedGraph graph;
    // plan fans out to left and right; right leads to broken, which always throws. With
    // max_retries 1 it gets two attempts before the run fails.
    build(graph, R"({
        "channels": {"log": {"reducer": "append"}},
        "nodes": {
            "plan": {"type": "traced_run_test.step"},
            "left": {"type": "traced_run_test.step", "stream": true},
            "right": {"type": "traced_run_test.step", "calls": 2},
            "broken": {"type": "traced_run_test.step", "fail": true}
        },
        "edges": [
            {"from": "__start__", "to": "plan"},
            {"from": "plan", "to": "left"}, {"from": "plan", "to": "right"},
            {"from": "left", "to": "__end__"},
            {"from": "right", "to": "broken"}, {"from": "broken", "to": "__end__"}
        ],
        "retry_policy": {"max_retries": 1, "initial_delay_ms": 1}
    })");
    RunConfig config;
    // The run throws because broken still fails after its retry.
    EXPECT_THROW(graph.engine->run_stream(config, graph.session.on_event), std::runtime_error);
    // close ends the routing spans, which nothing else ends and which therefore have no status.
    graph.session.close();

    // retry 1 of max_retries 1, with delay_ms taken from initial_delay_ms 1.
    const std::string retry = R"({"retry":1,"max_retries":1,"delay_ms":1,"error":"step failed"})";
    // The final record counts both attempts: the first try and one retry.
    const std::string last = R"({"error":"step failed","attempts":2})";
    // Each node attempt is a child of run, and each model call sits under its node. The first
    // broken span carries the retry record and the second the final record.
    EXPECT_EQ(graph.tracer.tree(),
              "run - ended\n"
              "  node:plan ok ended\n"
              "    llm ok ended\n"
              "  node:__routing__ - ended\n"
              "  node:left ok ended\n"
              "    llm ok ended\n"
              "  node:right ok ended\n"
              "    llm ok ended\n"
              "    llm ok ended\n"
              "  node:__routing__ - ended\n"
              "  node:broken error(" +
                  retry +
                  ") ended\n"
                  "  node:broken error(" +
                  last + ") ended\n");

    const SpanRecord left = graph.tracer.span("node:left");
    EXPECT_EQ(left.attribute("kestrune.node"), "left");
    EXPECT_EQ(left.attribute("input.value"), R"({"node":"left"})");
    EXPECT_EQ(left.attribute("output.value"), R"({"node":"left"})");
    ASSERT_EQ(left.events.size(), 2u);
    // The two token events of the streamed call join to the full reply text.
    EXPECT_EQ(left.events[0].second + left.events[1].second, "echo left");
    const auto spans = graph.tracer.spans();
    for (const SpanRecord& span : spans) {
        if (span.name != "llm") continue;
        // Every model-call span here nests under some node span, never directly under the root.
        EXPECT_EQ(spans[static_cast<std::size_t>(span.parent)].name.rfind("node:", 0), 0u);
        EXPECT_EQ(span.attribute("output.value").rfind("echo ", 0), 0u);
    }
    // span(name) returns the first matching span, here the routing after plan, whose next nodes
    // are the two parallel branches.
    EXPECT_EQ(graph.tracer.span("node:__routing__").attribute("kestrune.next_nodes"),
              R"(["left","right"])");
    // The first broken span is the failed first attempt, so its error is the retry record.
    EXPECT_EQ(graph.tracer.span("node:broken").attribute("kestrune.error"), retry);
}

// Waits until `gate` opens, then asks the context's model once.
class GatedStep : public GraphNode {
  public:
    GatedStep(std::string name, const NodeContext& context, std::shared_future<void> gate)
        : name_(std::move(name)), provider_(context.provider), gate_(std::move(gate)) {}

    // gate_.wait() blocks the worker thread rather than suspending the coroutine, then the node
    // makes one model call without streaming.
    asio::awaitable<NodeResult> run(NodeInput) override {
        gate_.wait();
        CompletionParams params;
        params.messages.push_back(ChatMessage{"user", name_, {}, "", "", {}});
        auto asked = provider_->invoke(params, {});
        co_await std::move(asked);
        co_return NodeResult{};
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::shared_future<void> gate_;
};

// Two parallel nodes on a pool: "late" starts after "early" and ends while "early" is still
// open; only then does "early" call the model. The session's current node span is the one that
// started last, so once that one has ended the call goes under the root span, although
// "early"'s span is still open.
TEST(TracingConcurrency, AModelCallAfterTheLaterParallelNodeEndedNestsUnderTheRoot) {
    std::promise<void> early_started;
    std::promise<void> late_ended;
    const std::shared_future<void> early_has_started = early_started.get_future().share();
    const std::shared_future<void> late_has_ended = late_ended.get_future().share();
    // The gate given to every GatedStep opens only once "late" has ended.
    NodeFactory::instance().register_type(
        "traced_run_test.gated",
        [late_has_ended](const std::string& name, const json&, const NodeContext& context) {
            return std::make_unique<GatedStep>(name, context, late_has_ended);
        });
    TracedGraph graph;
    build(graph, R"({
        "channels": {"log": {"reducer": "append"}},
        "nodes": {"early": {"type": "traced_run_test.gated"},
                  "late": {"type": "traced_run_test.step", "calls": 0}},
        "edges": [{"from": "__start__", "to": "early"}, {"from": "__start__", "to": "late"},
                  {"from": "early", "to": "__end__"}, {"from": "late", "to": "__end__"}]
    })");
    // Several workers let "late" run while "early" blocks its worker in gate_.wait().
    graph.engine->set_worker_count(4);
    // Holding late's start until early's start has been handed to the session makes "late" the
    // latest started span. Late's end then opens early's gate, so early's model call comes when no
    // latest node span is open.
    const kestrune::graph::GraphEventCallback in_order = [&](const GraphEvent& event) {
        const bool start = event.type == GraphEventType::node_start;
        if (start && event.node == "late") early_has_started.wait();
        graph.session.on_event(event);
        if (start && event.node == "early") early_started.set_value();
        if (event.type == GraphEventType::node_end && event.node == "late") late_ended.set_value();
    };
    RunConfig config;
    config.stream_mode = StreamMode::lifecycle;
    graph.engine->run_stream(config, in_order);
    graph.session.close();

    // The model call sits directly under run, although "early" was still open when it was made.
    EXPECT_EQ(graph.tracer.tree(),
              "run - ended\n"
              "  node:early ok ended\n"
              "  node:late ok ended\n"
              "  llm ok ended\n");
}

// An OpenInferenceProvider lets Tracer::start_span's exception reach its caller: in a run the
// node that called the model fails as with any other failure, and its span records that.
TEST(TracedRun, AFailingStartOfAModelCallSpanFailsTheNode) {
    TracedGraph graph;
    // Only model-call spans fail to start; the node spans and the root are recorded normally.
    graph.tracer.fault = [](std::string_view operation, std::string_view span) {
        if (operation == "start_span" && span == "llm") throw std::runtime_error("no exporter");
    };
    build(graph, R"({"channels": {"log": {"reducer": "append"}},
                     "nodes": {"ask": {"type": "traced_run_test.step"}},
                     "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}]})");
    RunConfig config;
    config.stream_mode = StreamMode::lifecycle;
    std::string failure = "(no failure)";
    try {
        graph.engine->run_stream(config, graph.session.on_event);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    graph.session.close();
    // The tracer's exception text is the run's failure; with no retry policy the node fails after
    // one attempt.
    EXPECT_EQ(failure, "no exporter");
    // The node span records the failure as its error, and the failed "llm" span never appears.
    EXPECT_EQ(graph.tracer.tree(),
              "run - ended\n"
              "  node:ask error({\"error\":\"no exporter\",\"attempts\":1}) ended\n");
}

// Parallel nodes on a worker pool: model calls on pool threads take current_parent while other
// nodes start and end, so every model-call span must have a live parent: a node span, or the
// root once the node that started last has ended.
TEST(TracingConcurrency, ModelCallsOnPoolThreadsNestUnderLiveNodeSpans) {
    TracedGraph graph;
    std::string nodes;
    std::string edges;
    // Eight parallel nodes, each making four streamed calls, all straight from __start__ to
    // __end__.
    for (int i = 0; i < 8; ++i) {
        const std::string name = "n" + std::to_string(i);
        nodes += (i ? "," : "") + std::string("\"") + name +
                 R"(": {"type": "traced_run_test.step", "calls": 4, "stream": true})";
        edges += (i ? "," : "") + std::string(R"({"from": "__start__", "to": ")") + name +
                 R"("}, {"from": ")" + name + R"(", "to": "__end__"})";
    }
    build(graph, R"({"channels": {"log": {"reducer": "append"}}, "nodes": {)" + nodes +
                     R"(}, "edges": [)" + edges + "]}");
    graph.engine->set_worker_count(4);
    // All five runs share one session, so every run's node spans go under the same root.
    for (int run = 0; run < 5; ++run) {
        RunConfig config;
        config.stream_mode = StreamMode::lifecycle;
        graph.engine->run_stream(config, graph.session.on_event);
    }
    graph.session.close();

    int model_calls = 0;
    const auto spans = graph.tracer.spans();
    for (const SpanRecord& span : spans) {
        // parent_was_live says the parent handed to each start had not yet been ended, including
        // for model calls racing a node's end.
        EXPECT_TRUE(span.parent_was_live) << span.name;
        EXPECT_EQ(span.ends, 1) << span.name;
        EXPECT_EQ(span.calls_after_end, 0) << span.name;
        if (span.name == "run") continue;
        if (span.name != "llm") {
            EXPECT_EQ(span.status, "ok") << span.name;
            // Node spans always hang from the root at index 0.
            EXPECT_EQ(span.parent, 0) << span.name;
            continue;
        }
        ++model_calls;
        ASSERT_GE(span.parent, 0);
        const std::string& parent = spans[static_cast<std::size_t>(span.parent)].name;
        // A model call may nest under any node span, not necessarily its own node's, or under the
        // root.
        EXPECT_TRUE(parent == "run" || parent.rfind("node:n", 0) == 0) << parent;
    }
    // Five runs of eight nodes with four calls each give 160 model-call spans.
    EXPECT_EQ(model_calls, 5 * 8 * 4);
}

}  // namespace
