// Cancelling runs whose parallel steps run on the worker pool, at random moments, through every
// way an application can cancel: each run must end as its route documents, and the thread must
// then complete on resume with every node's work applied exactly once. Run under the sanitizers,
// this is what shows a cancellation racing the branches it stops.

#include <kestrune/graph/graph_engine.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>
#include <kestrune/core/chat.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_factory.hpp>
#include "engine_fixtures.hpp"
#include "failure_text.hpp"
#include "test_tools.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::edge;
using engine_fixtures::joined;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The ways a branch spends its time: awaiting a timer, blocking its thread, spinning the CPU,
// or polling the run's token every millisecond.
const char* const kBusyKinds[] = {"timer", "sleep", "spin", "poll"};

// Busy for `ms` milliseconds in the way `busy` names; a poll sees the token's cancellation.
asio::awaitable<void> keep_busy(const std::string& busy, int ms, const CancelToken* token) {
    const auto deadline = Clock::now() + milliseconds(ms);
    if (busy == "timer") {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    } else if (busy == "sleep") {
        std::this_thread::sleep_until(deadline);
    } else if (busy == "spin") {
        while (Clock::now() < deadline) {
        }
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (Clock::now() < deadline) {
            if (token != nullptr && token->is_cancelled()) throw CancelledException("probe");
            timer.expires_after(milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

// A node that keeps busy as its configuration says ("busy", "ms"), then appends its name to
// "log".
class BusyNode : public GraphNode {
  public:
    BusyNode(std::string name, const json& config)
        : name_(std::move(name)),
          busy_(json_value_or(config, "busy", std::string("timer"))),
          ms_(json_value_or(config, "ms", 1)) {}

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    asio::awaitable<NodeResult> run(NodeInput input) override {
        co_await keep_busy(busy_, ms_, input.context->cancel_token.get());
        NodeResult result;
        result.writes.push_back({"log", json(name_)});
        co_return result;
    }
#pragma GCC diagnostic pop

    std::string get_name() const override {
        return name_;
    }

  private:
    std::string name_;
    std::string busy_;
    int ms_;
};

// Waits as its arguments say ({"busy": ..., "ms": n}) and answers "done".
class BusyTool : public AsyncTool {
  public:
    ToolDefinition get_definition() const override {
        return scripted::test_tool_definition("busy");
    }
    std::string get_name() const override { return "busy"; }
    asio::awaitable<std::string> execute_async(const json& arguments) override {
        co_await keep_busy(json_value_or(arguments, "busy", std::string("timer")),
                           json_value_or(arguments, "ms", 1), nullptr);
        co_return "done";
    }
};

void register_busy_node() {
    static const bool registered = [] {
        NodeFactory::instance().register_type("cancellation_busy",
                                              [](const std::string& name, const json& config,
                                                 const NodeContext&) -> std::unique_ptr<GraphNode> {
                                                  return std::make_unique<BusyNode>(name, config);
                                              });
        return true;
    }();
    (void)registered;
}

std::string busy_node(const std::string& name, const std::string& busy, int ms) {
    return "\"" + name + R"(": {"type": "cancellation_busy", "busy": ")" + busy + R"(", "ms": )" +
           std::to_string(ms) + "}";
}

// What a test runs: an engine on a pool, the input of a run, and what its finished state must
// hold.
struct Workload {
    std::unique_ptr<GraphEngine> engine;
    json input;
    // "" when the final state holds every node's work exactly once, else what is wrong.
    std::function<std::string(const json& state)> problems;
};

std::vector<std::string> sorted_texts(const json& list) {
    std::vector<std::string> texts;
    for (const auto& item : list)
        texts.push_back(item.is_string() ? item.get<std::string>() : item.dump(-1));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Three stages, each fanning out to 4, 8 or 16 branches that meet at a barrier; each branch is
// busy for 1-20 ms in one of the four ways.
Workload staged_fan_outs(std::mt19937& random, int workers,
                         std::shared_ptr<CheckpointStore> store) {
    register_busy_node();
    const int widths[] = {4, 8, 16};
    const int width = widths[std::uniform_int_distribution<int>(0, 2)(random)];
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<int> ms(1, 20);
    std::vector<std::string> names{"open"};
    std::string nodes = busy_node("open", "timer", 1);
    std::string edges = edge("__start__", "open");
    std::string from = "open";
    for (int stage = 0; stage < 3; ++stage) {
        const std::string join = "join" + std::to_string(stage);
        std::string wait_for;
        for (int i = 0; i < width; ++i) {
            const std::string branch = "s" + std::to_string(stage) + "_" + std::to_string(i);
            nodes += ", " + busy_node(branch, kBusyKinds[kind(random)], ms(random));
            edges += ", " + edge(from, branch) + ", " + edge(branch, join);
            wait_for += (wait_for.empty() ? "\"" : ", \"") + branch + "\"";
            names.push_back(branch);
        }
        nodes += ", " + busy_node(join, "timer", 1);
        nodes.pop_back();
        nodes += R"(, "barrier": {"wait_for": [)" + wait_for + "]}}";
        names.push_back(join);
        from = join;
    }
    edges += ", " + edge(from, "__end__");
    const std::string topology = R"({"name": "staged", "channels": {"log": {"reducer": "append"}},
        "nodes": {)" + nodes + R"(}, "edges": [)" +
                                 edges + "]}";
    Workload workload;
    workload.engine = GraphEngine::compile(json::parse(topology), NodeContext{}, std::move(store));
    workload.engine->set_worker_count(workers);
    std::sort(names.begin(), names.end());
    workload.problems = [expected = joined(names)](const json& state) -> std::string {
        const std::string log = joined(sorted_texts(state["channels"]["log"]["value"]));
        return log == expected ? "" : "log " + log + " where " + expected + " was due";
    };
    return workload;
}

// A tool-dispatch node beside a busy node in one step, so that its 2-8 calls run on pool
// threads; each call is busy for 1-20 ms on a timer or a blocked thread.
Workload tool_turn_beside_a_node(std::mt19937& random, int workers,
                                 std::shared_ptr<CheckpointStore> store, Tool* tool) {
    register_busy_node();
    const int count = std::uniform_int_distribution<int>(2, 8)(random);
    std::uniform_int_distribution<int> kind(0, 1);
    std::uniform_int_distribution<int> ms(1, 20);
    ChatMessage turn;
    turn.role = "assistant";
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        const std::string id = "c" + std::to_string(i);
        json arguments = json::object();
        arguments["busy"] = kBusyKinds[kind(random)];
        arguments["ms"] = ms(random);
        turn.tool_calls.push_back(ToolCall{id, "busy", arguments.dump(-1)});
        ids.push_back(id);
    }
    json messages = json::array();
    json stored;
    message_to_json(stored, turn);
    messages.push_back(stored);
    const std::string topology =
        R"({"name": "tool_turn", "channels": {"log": {"reducer": "append"},
            "messages": {"reducer": "append"}},
            "nodes": {"tools": {"type": "tool_dispatch"}, )" +
        busy_node("side", "timer", ms(random)) + R"(},
            "edges": [)" +
        edge("__start__", "tools") + ", " + edge("__start__", "side") + ", " +
        edge("tools", "__end__") + ", " + edge("side", "__end__") + "]}";
    Workload workload;
    NodeContext context;
    context.tools = {tool};
    workload.engine = GraphEngine::compile(json::parse(topology), context, std::move(store));
    workload.engine->set_worker_count(workers);
    workload.input = json::object();
    workload.input["messages"] = messages;
    workload.problems = [expected = joined(ids)](const json& state) -> std::string {
        std::vector<std::string> answered;
        const json stored_messages = state["channels"]["messages"]["value"];
        for (const auto& message : stored_messages) {
            if (message["role"] == json("tool")) {
                if (!(message["content"] == json("done")))
                    return "a call answered " + message.dump(-1);
                answered.push_back(message["tool_call_id"].get<std::string>());
            }
        }
        std::sort(answered.begin(), answered.end());
        const std::string log = joined(sorted_texts(state["channels"]["log"]["value"]));
        if (joined(answered) != expected) return "answered " + joined(answered) + " of " + expected;
        return log == "side" ? "" : "log " + log;
    };
    return workload;
}

// Runs `action` on a thread of its own after `delay`; joined when it goes.
class Later {
  public:
    Later(milliseconds delay, std::function<void()> action)
        : thread_([delay, action = std::move(action)] {
              std::this_thread::sleep_for(delay);
              action();
          }) {}
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;
    ~Later() { thread_.join(); }

  private:
    std::thread thread_;
};

enum class Route {
    run_sync_token,             // run_sync(run_async(config), &token)
    run_sync_and_config_token,  // the same token in the config too
    run_sync_stream,            // run_sync(run_stream_async(config, callback), &token)
    bound_slot,                 // co_spawn with bind_cancellation_slot, emitted on the loop
    either_or_timer,            // co_await (run_async(config) || timer)
    three_threads,              // three threads of run_sync_token at once on one engine
};

struct RouteCase {
    const char* name;
    Route route;
    // How a run cancelled this way ends (its beginning), when it did not finish first.
    const char* ending;
};

void PrintTo(const RouteCase& route, std::ostream* out) {
    *out << route.name;
}

std::string ending_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledException& e) {
        return std::string("CancelledException: ") + e.what();
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return "operation_aborted";
        return std::string("std::system_error: ") + e.what();
    } catch (...) {
        return failure_text::failure_of(failure);
    }
}

// One run of `workload` on `thread`, cancelled `after` its start through `route` (not
// three_threads); returns "finished" or how it ended.
std::string cancelled_run(Route route, Workload& workload, const std::string& thread,
                          milliseconds after) {
    GraphEngine& engine = *workload.engine;
    RunConfig config;
    config.thread_id = thread;
    config.input = workload.input;
    if (route == Route::bound_slot || route == Route::either_or_timer) {
        asio::io_context loop;
        std::string ending = "never ended";
        asio::cancellation_signal signal;
        if (route == Route::bound_slot) {
            auto ended = [&ending](std::exception_ptr failure, RunResult) {
                ending = failure ? ending_of(failure) : "finished";
            };
            asio::co_spawn(loop, engine.run_async(config),
                           asio::bind_cancellation_slot(signal.slot(), ended));
            Later cancel(after, [&] {
                asio::post(loop, [&signal] { signal.emit(asio::cancellation_type::all); });
            });
            loop.run();
            return ending;
        }
        auto either = [&]() -> asio::awaitable<std::string> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(loop, after);
            auto run = engine.run_async(config);
            auto wait = timer.async_wait(asio::use_awaitable);
            auto first = std::move(run) || std::move(wait);
            const auto won = co_await std::move(first);
            co_return won.index() == 0 ? "finished" : "the timer won";
        };
        asio::co_spawn(loop, either, [&ending](std::exception_ptr failure, std::string won) {
            ending = failure ? ending_of(failure) : won;
        });
        loop.run();
        return ending;
    }
    auto token = std::make_shared<CancelToken>();
    if (route == Route::run_sync_and_config_token) config.cancel_token = token;
    std::atomic<int> events{0};
    Later cancel(after, [&token] { token->cancel(); });
    try {
        if (route == Route::run_sync_stream) {
            GraphEventCallback count = [&events](const GraphEvent&) { ++events; };
            run_sync(engine.run_stream_async(config, count), token.get());
        } else {
            run_sync(engine.run_async(config), token.get());
        }
        return "finished";
    } catch (...) {
        return ending_of(std::current_exception());
    }
}

// Brings the thread to its end, by resume, or by a fresh run when no checkpoint was saved, and
// returns what is wrong with its final state ("" when nothing).
std::string completed_problems(Workload& workload, const std::string& thread) {
    GraphEngine& engine = *workload.engine;
    try {
        RunResult result;
        if (engine.get_state(thread)) {
            result = engine.resume(thread, json(), GraphEventCallback{});
        } else {
            RunConfig config;
            config.thread_id = thread;
            config.input = workload.input;
            result = engine.run(config);
        }
        if (result.interrupted) return "the resume was interrupted";
        return workload.problems(result.output);
    } catch (...) {
        return "the resume failed: " + failure_text::failure_of(std::current_exception());
    }
}

enum class Shape { staged_fan_outs, tool_turn };

class CancellationOnThePool : public testing::TestWithParam<std::tuple<Shape, RouteCase>> {};

// Enough runs that a racing cancellation shows within a test's run under the sanitizers.
constexpr int kRuns = 24;

TEST_P(CancellationOnThePool, EndsAsDocumentedAndResumesToEveryNodeOnce) {
    const auto [shape, route] = GetParam();
    BusyTool tool;
    std::mt19937 random(20261216u + static_cast<unsigned>(route.route) * 100u +
                        static_cast<unsigned>(shape));
    std::uniform_int_distribution<int> cancel_after(0, 80);
    int cancelled = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto store = std::make_shared<InMemoryCheckpointStore>();
        const int workers = run % 2 == 0 ? 4 : 8;
        Workload workload = shape == Shape::staged_fan_outs
                                ? staged_fan_outs(random, workers, store)
                                : tool_turn_beside_a_node(random, workers, store, &tool);
        const int parallel = route.route == Route::three_threads ? 3 : 1;
        const Route each =
            route.route == Route::three_threads ? Route::run_sync_token : route.route;
        std::vector<std::string> endings(parallel);
        std::vector<std::string> problems(parallel);
        std::vector<milliseconds> delays;
        for (int i = 0; i < parallel; ++i) delays.push_back(milliseconds(cancel_after(random)));
        auto one = [&](int i) {
            const std::string thread = "t" + std::to_string(i);
            endings[i] = cancelled_run(each, workload, thread, delays[i]);
            problems[i] = completed_problems(workload, thread);
        };
        if (parallel == 1) {
            one(0);
        } else {
            std::vector<std::thread> threads;
            for (int i = 0; i < parallel; ++i) threads.emplace_back(one, i);
            for (auto& thread : threads) thread.join();
        }
        for (int i = 0; i < parallel; ++i) {
            if (endings[i] != "finished") {
                ++cancelled;
                EXPECT_TRUE(endings[i].starts_with(route.ending))
                    << endings[i] << ", cancelled after " << delays[i].count() << " ms";
            }
            EXPECT_EQ(problems[i], "") << "cancelled after " << delays[i].count() << " ms";
        }
    }
    EXPECT_GT(cancelled, 0) << "no run was cancelled before it finished";
}

// How run_sync reports a run cut short by its token: "inner abort", or "entry" when the token
// was cancelled before the call.
const char* const kRunSyncAbort =
    "CancelledException: kestrune: run cancelled \xE2\x80\x94 run_sync ";

const RouteCase kRoutes[] = {
    {"run_sync_token", Route::run_sync_token, kRunSyncAbort},
    {"run_sync_and_config_token", Route::run_sync_and_config_token, kRunSyncAbort},
    {"run_sync_stream", Route::run_sync_stream, kRunSyncAbort},
    {"bound_slot", Route::bound_slot, "operation_aborted"},
    {"either_or_timer", Route::either_or_timer, "the timer won"},
    {"three_threads", Route::three_threads, kRunSyncAbort},
};

INSTANTIATE_TEST_SUITE_P(GraphEngine, CancellationOnThePool,
                         testing::Combine(testing::Values(Shape::staged_fan_outs, Shape::tool_turn),
                                          testing::ValuesIn(kRoutes)),
                         [](const testing::TestParamInfo<std::tuple<Shape, RouteCase>>& info) {
                             const char* shape = std::get<0>(info.param) == Shape::staged_fan_outs
                                                     ? "StagedFanOuts"
                                                     : "ToolTurn";
                             return std::string(shape) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace kestrune::graph
