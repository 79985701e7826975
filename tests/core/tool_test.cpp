/*
 * Tests the two bridges between synchronous and asynchronous tools. Tool's default execute_async
 * wraps execute in an awaitable that starts only when awaited. AsyncTool's execute drives
 * execute_async to completion and rethrows the same exception object. EchoTool implements only the
 * synchronous side and counts its calls, while WaitingTool awaits a short timer and has hooks to
 * fail up front or run code while it waits. The last test calls an AsyncTool synchronously from a
 * coroutine run under a run token, and shows that cancelling that token does not cut the tool's
 * call short.
 */
#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/core/tool.hpp>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using kestrune::AsyncTool;
using kestrune::json;
using kestrune::run_sync;
using kestrune::Tool;
using kestrune::ToolDefinition;
using kestrune::graph::CancelToken;

// Implements only what Tool requires; echoes the "q" argument, or fails for "fail".
class EchoTool : public Tool {
  public:
    ToolDefinition get_definition() const override {
        return {"echo", "repeats q", json::parse(R"({"type":"object"})")};
    }
    std::string execute(const json& arguments) override {
        ++calls;
        // A missing "q" reads as the empty string, which gives "echo:".
        const std::string q = kestrune::json_value_or(arguments, "q", "");
        if (q == "fail") throw std::invalid_argument("cannot echo that");
        return "echo:" + q;
    }
    std::string get_name() const override { return "echo"; }
    // Counts execute calls, so a test can tell when the wrapping awaitable actually ran.
    int calls = 0;
};

// Waits on its loop before answering; `during` runs while it waits.
class WaitingTool : public AsyncTool {
  public:
    ToolDefinition get_definition() const override { return {"wait", "waits", json::object()}; }
    std::string get_name() const override { return "wait"; }
    asio::awaitable<std::string> execute_async(const json& arguments) override {
        // The failure is raised before any waiting, so execute's rethrow path is tested without
        // involving the timer.
        if (failure) std::rethrow_exception(failure);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        // during runs after the timer is armed and before the wait, while the call is still in
        // progress.
        if (during) during();
        co_await timer.async_wait(asio::use_awaitable);
        // dump(-1) prints compact JSON, so {"n":1} yields waited:{"n":1}.
        co_return "waited:" + arguments.dump(-1);
    }
    std::exception_ptr failure;
    std::function<void()> during;
};

TEST(Tool, ExecuteAsyncDefaultsToExecuteWhenAwaited) {
    EchoTool tool;
    const json arguments = json::parse(R"({"q":"hi"})");
    auto pending = tool.execute_async(arguments);
    EXPECT_EQ(tool.calls, 0) << "the awaitable must start only when awaited";
    // run_sync runs the default wrapper once and the direct execute call runs once more, which
    // makes two calls.
    EXPECT_EQ(run_sync(std::move(pending)), tool.execute(arguments));
    EXPECT_EQ(tool.calls, 2);
}

TEST(Tool, ExecuteFailureSurfacesAtTheAwait) {
    EchoTool tool;
    const json arguments = json::parse(R"({"q":"fail"})");
    // Building the awaitable does not throw; the invalid_argument surfaces only when run_sync runs
    // it.
    auto pending = tool.execute_async(arguments);
    try {
        run_sync(std::move(pending));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot echo that");
    }
}

TEST(AsyncTool, ExecuteDrivesExecuteAsync) {
    WaitingTool tool;
    const json arguments = json::parse(R"({"n":1})");
    EXPECT_EQ(tool.execute(arguments), R"(waited:{"n":1})");
}

TEST(AsyncTool, ExecuteRethrowsTheSameExceptionObject) {
    WaitingTool tool;
    tool.failure = std::make_exception_ptr(std::runtime_error("tool broke"));
    const std::exception* thrown = nullptr;
    try {
        // Rethrowing the stored exception here records the address of the object it holds, for
        // comparison with what execute throws.
        std::rethrow_exception(tool.failure);
    } catch (const std::exception& e) {
        thrown = &e;
    }
    try {
        tool.execute(json());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(&e, thrown);
    }
}

// A run whose token is cancelled while one of its nodes calls an asynchronous tool
// synchronously: the tool's call is not interrupted.
asio::awaitable<std::string> node_calling(Tool& tool, const json& arguments) {
    // Calls the synchronous execute from inside a coroutine, as a graph node would call a tool.
    co_return tool.execute(arguments);
}

TEST(AsyncTool, ExecuteIsNotInterruptedByACancelledRun) {
    auto run_token = std::make_shared<CancelToken>();
    WaitingTool tool;
    // Cancels the run token in the middle of the tool's timer wait.
    tool.during = [run_token] { run_token->cancel(); };
    const json arguments = json::parse("[]");
    // The tool still finishes with its answer, which shows that its execute does not watch the
    // token that run_sync was given.
    EXPECT_EQ(run_sync(node_calling(tool, arguments), run_token.get()), "waited:[]");
    EXPECT_TRUE(run_token->is_cancelled());
}

}  // namespace
