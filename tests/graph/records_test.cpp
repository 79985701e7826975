/*
 * Checks the graph library's plain records: the defaults of RunConfig, RetryPolicy and RunResult,
 * that copying a NodeResult gives it its own JSON, and that NodeInterrupt keeps its text and can
 * be caught as std::runtime_error. The last test defines EchoNode, whose run coroutine writes the
 * context's step and whether a callback was given. It spawns that coroutine on an asio io_context
 * with use_future, drains the loop, and reads the writes from the future.
 */
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/retry_policy.hpp>
#include <kestrune/graph/run_config.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>

namespace kestrune::graph {
namespace {

TEST(GraphRecordsTest, DefaultsOfRunConfigAndRetryPolicy) {
    const RunConfig config;
    EXPECT_EQ(config.thread_id, "");
    EXPECT_TRUE(config.input.is_null());
    EXPECT_EQ(config.max_steps, 50);
    EXPECT_EQ(config.stream_mode, StreamMode::all);
    EXPECT_EQ(config.cancel_token, nullptr);
    EXPECT_FALSE(config.continue_from_latest);

    const RetryPolicy policy;
    EXPECT_EQ(policy.max_retries, 0);
    EXPECT_EQ(policy.initial_delay_ms, 100);
    EXPECT_EQ(policy.backoff_multiplier, 2.0f);
    EXPECT_EQ(policy.max_delay_ms, 5000);
    EXPECT_EQ(policy.jitter, 0.0f);

    const RunResult result;
    EXPECT_TRUE(result.output.is_null());
    EXPECT_FALSE(result.interrupted);
    EXPECT_TRUE(result.interrupt_value.is_null());
    EXPECT_TRUE(result.execution_trace.empty());
}

TEST(GraphRecordsTest, CopiesOfRecordsAreDeep) {
    NodeResult original;
    original.writes.push_back({"c", json::parse(R"({"n":1})")});
    original.command = Command{"next", {{"d", json::parse("[1]")}}};
    original.sends.push_back({"t", json::parse(R"({"n":1})")});

    // Each of the three containers is changed through the copy. The original's dumps must stay as
    // built, so a copy that shared its JSON with the original would fail below.
    NodeResult copy = original;
    copy.writes[0].value["n"] = 2;
    copy.command->updates[0].value.push_back(json(2));
    copy.sends[0].input["n"] = 2;

    EXPECT_EQ(original.writes[0].value.dump(-1), R"({"n":1})");
    EXPECT_EQ(original.command->updates[0].value.dump(-1), "[1]");
    EXPECT_EQ(original.sends[0].input.dump(-1), R"({"n":1})");
}

TEST(GraphRecordsTest, NodeInterruptCarriesItsText) {
    // The cases include an empty text and one with a newline. Both what() and reason must return
    // the exact text, also on a copy.
    for (const std::string text : {"", "Please confirm the plan.", "line\nbreak"}) {
        const NodeInterrupt interrupt(text);
        EXPECT_EQ(interrupt.what(), text);
        EXPECT_EQ(interrupt.reason, text);
        const NodeInterrupt copy(interrupt);
        EXPECT_EQ(copy.reason, text);
        EXPECT_EQ(std::string(copy.what()), text);
    }
    EXPECT_THROW(throw NodeInterrupt("x"), std::runtime_error);
}

// A node that reports the step it saw and whether it was given a callback.
class EchoNode : public GraphNode {
  public:
    explicit EchoNode(std::string name) : name_(std::move(name)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        NodeResult result;
        result.writes.push_back({"step", json(input.context->step)});
        result.writes.push_back({"has_callback", json(input.on_event != nullptr)});
        co_return result;
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

TEST(GraphRecordsTest, NodesRunAsAwaitables) {
    EchoNode node("echo");
    RunContext context;
    context.step = 7;
    // Only the context is set, so has_callback must come out false.
    const NodeInput input{nullptr, &context, nullptr};

    asio::io_context loop;
    // loop.run() returns once the coroutine has finished, so future.get() then has the result at
    // hand or rethrows what run threw.
    std::future<NodeResult> future = asio::co_spawn(loop, node.run(input), asio::use_future);
    loop.run();
    const NodeResult result = future.get();

    EXPECT_EQ(node.get_name(), "echo");
    ASSERT_EQ(result.writes.size(), 2u);
    // The step of 7 set on the context comes back as the JSON number 7.
    EXPECT_EQ(result.writes[0].value.dump(-1), "7");
    EXPECT_EQ(result.writes[1].value.dump(-1), "false");
}

}  // namespace
}  // namespace kestrune::graph
