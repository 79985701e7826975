/*
 * Tests execute_node_with_retry_async of the node executor. It covers how a node's RetryPolicy
 * sets the attempts and back-off delays, and which events each attempt reports under each
 * StreamMode. It also checks which exceptions pass through at once, how cancellation ends a
 * back-off, and when the node cache answers in place of the node. Each test adds scripted test
 * nodes to a Harness, sets policies and calls build. It then runs one node through run_sync and
 * compares the outcome text and the events joined by an EventRecorder.
 */
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>
#include <kestrune/graph/event_data.hpp>
#include <kestrune/graph/node_executor.hpp>

#include "graph/executor_fixtures.hpp"
#include "graph/failure_text.hpp"

namespace kestrune::graph {
namespace {

using executor_fixtures::EventRecorder;
using executor_fixtures::Harness;
using executor_fixtures::StepArgs;
using executor_fixtures::TestNode;
using executor_fixtures::writes;
using failure_text::failure_of;

// Fails its first `failures` calls with "boom" (all of them when negative), then answers with
// `result`.
TestNode::Body failing(int failures, NodeResult result = {}) {
    // The lambda captures `failures` and `result` by value, and `call` is the zero-based attempt
    // index: failures = 2 throws on calls 0 and 1 and answers on call 2.
    return [failures, result](const NodeInput&, int call) {
        if (failures < 0 || call < failures) throw std::runtime_error("boom");
        return result;
    };
}

// Runs node "n" once through execute_node_with_retry_async; the outcome is the result's first
// write ("ok" when it has none) or the failure.
std::string execute(Harness& harness, StepArgs& args, const std::string& node = "n") {
    // Each run takes a fresh state from the harness.
    auto state = harness.fresh_state();
    try {
        NodeResult result = run_sync(harness.executor->execute_node_with_retry_async(
            node, *state, args.on_event, args.mode, args.context));
        // dump(-1) writes the value compactly, so json(1) gives "1" and a string keeps its quotes.
        return result.writes.empty() ? "ok" : result.writes.front().value.dump(-1);
    } catch (...) {
        // failure_of turns the caught exception into the "class: text" form the cases compare
        // against, such as "std::runtime_error: boom".
        return failure_of(std::current_exception());
    }
}

// Fields go in declaration order: the retries after the first attempt, the initial delay and the
// cap (reported as delay_ms), the factor between successive delays, and the jitter.
RetryPolicy policy(std::int32_t max_retries, std::int32_t initial, float multiplier,
                   std::int32_t max_delay, float jitter = 0.0f) {
    return RetryPolicy{max_retries, initial, multiplier, max_delay, jitter};
}

// One scripted run: the policy, how many leading attempts fail, the result once an attempt
// succeeds, the stream mode, and the expected events and outcome text.
struct RetryCase {
    std::string label;
    RetryPolicy policy;
    int failures;  // -1: every attempt fails
    NodeResult result;
    StreamMode mode;
    std::string events;
    std::string outcome;
};

// In the second case, with max_retries 2, initial 1 and multiplier 2, each failure reports a
// node_error with its retry number and delay: 1 ms, then 1 × 2 = 2 ms. The next attempt's
// node_start carries retry_attempt. Only the final success reports its writes as state_update
// events before node_end. Under the default policy there is one attempt, and its final node_error
// says attempts 1. Under lifecycle only the retried node_starts and one final node_error with the
// attempt count show.
TEST(NodeExecutorRetries, EveryAttemptReportsItsEventsWithTheirData) {
    NodeResult two_writes = writes({{"a", json(1)}, {"b", json("x")}});
    NodeResult empty_goto;
    // A command whose goto is the empty string; node_end still reports it as command_goto.
    empty_goto.command = Command{"", {}};
    NodeResult three_sends;
    three_sends.sends = {{"t", json()}, {"t", json()}, {"t", json()}};
    // Delays double as 1, 2, then min(4, 3) = 3 under the cap. With multiplier 1e30 the product
    // overflows int32, saturates, and the cap brings it to 2. With −1e30 it saturates at the int32
    // minimum, which the cap does not raise; the next product is positive, saturates and is capped
    // to 2. A NaN product gives 0. With jitter 1.0 the reported base delays stay 1, then 2.
    const std::vector<RetryCase> cases = {
        {"the default policy runs once and reports the final error",
         RetryPolicy{},
         -1,
         {},
         StreamMode::all,
         "node_start n null | node_error n {\"error\":\"boom\",\"attempts\":1}",
         "std::runtime_error: boom"},
        {"two failures, then two writes", policy(2, 1, 2.0f, 5000), 2, two_writes, StreamMode::all,
         "node_start n null"
         " | node_error n {\"retry\":1,\"max_retries\":2,\"delay_ms\":1,\"error\":\"boom\"}"
         " | node_start n {\"retry_attempt\":1}"
         " | node_error n {\"retry\":2,\"max_retries\":2,\"delay_ms\":2,\"error\":\"boom\"}"
         " | node_start n {\"retry_attempt\":2}"
         " | state_update n {\"channel\":\"a\",\"value\":1}"
         " | state_update n {\"channel\":\"b\",\"value\":\"x\"}"
         " | node_end n null",
         "1"},
        {"base delays double up to the limit",
         policy(3, 1, 2.0f, 3),
         -1,
         {},
         StreamMode::debug,
         "node_error n {\"retry\":1,\"max_retries\":3,\"delay_ms\":1,\"error\":\"boom\"}"
         " | node_error n {\"retry\":2,\"max_retries\":3,\"delay_ms\":2,\"error\":\"boom\"}"
         " | node_error n {\"retry\":3,\"max_retries\":3,\"delay_ms\":3,\"error\":\"boom\"}",
         "std::runtime_error: boom"},
        {"lifecycle alone hides the retry notices",
         policy(1, 1, 2.0f, 5),
         -1,
         {},
         StreamMode::lifecycle,
         "node_start n null | node_start n {\"retry_attempt\":1}"
         " | node_error n {\"error\":\"boom\",\"attempts\":2}",
         "std::runtime_error: boom"},
        {"channel writes alone show only the writes", RetryPolicy{}, 0, two_writes,
         StreamMode::channel_writes,
         "state_update n {\"channel\":\"a\",\"value\":1} | state_update n "
         "{\"channel\":\"b\",\"value\":\"x\"}",
         "1"},
        {"an empty goto still shows in node_end", RetryPolicy{}, 0, empty_goto,
         StreamMode::lifecycle, "node_start n null | node_end n {\"command_goto\":\"\"}", "ok"},
        {"sends are counted in node_end", RetryPolicy{}, 0, three_sends, StreamMode::lifecycle,
         "node_start n null | node_end n {\"sends\":3}", "ok"},
        {"a huge multiplier saturates before the limit applies",
         policy(2, 1, 1e30f, 2),
         -1,
         {},
         StreamMode::debug,
         "node_error n {\"retry\":1,\"max_retries\":2,\"delay_ms\":1,\"error\":\"boom\"}"
         " | node_error n {\"retry\":2,\"max_retries\":2,\"delay_ms\":2,\"error\":\"boom\"}",
         "std::runtime_error: boom"},
        {"a huge negative multiplier saturates at the int32 minimum",
         policy(3, 1, -1e30f, 2),
         -1,
         {},
         StreamMode::debug,
         "node_error n {\"retry\":1,\"max_retries\":3,\"delay_ms\":1,\"error\":\"boom\"}"
         " | node_error n {\"retry\":2,\"max_retries\":3,\"delay_ms\":-2147483648,\"error\":"
         "\"boom\"}"
         " | node_error n {\"retry\":3,\"max_retries\":3,\"delay_ms\":2,\"error\":\"boom\"}",
         "std::runtime_error: boom"},
        {"a NaN multiplier gives no delay",
         policy(2, 1, std::nanf(""), 5),
         -1,
         {},
         StreamMode::debug,
         "node_error n {\"retry\":1,\"max_retries\":2,\"delay_ms\":1,\"error\":\"boom\"}"
         " | node_error n {\"retry\":2,\"max_retries\":2,\"delay_ms\":0,\"error\":\"boom\"}",
         "std::runtime_error: boom"},
        {"a jittered sleep never feeds the next base delay",
         policy(2, 1, 2.0f, 5, 1.0f),
         -1,
         {},
         StreamMode::debug,
         "node_error n {\"retry\":1,\"max_retries\":2,\"delay_ms\":1,\"error\":\"boom\"}"
         " | node_error n {\"retry\":2,\"max_retries\":2,\"delay_ms\":2,\"error\":\"boom\"}",
         "std::runtime_error: boom"},
    };
    // Each case builds its own harness and recorder, and the label marks which case a mismatch
    // came from.
    for (const RetryCase& c : cases) {
        Harness harness;
        harness.add("n", failing(c.failures, c.result));
        harness.policies["n"] = c.policy;
        harness.build();
        EventRecorder recorder;
        StepArgs args;
        args.on_event = recorder.callback();
        args.mode = c.mode;
        EXPECT_EQ(execute(harness, args), c.outcome) << c.label;
        EXPECT_EQ(recorder.joined(), c.events) << c.label;
    }
}

// The failure's class, most derived first, and its text.
std::string classify(const std::exception_ptr& failure) {
    // Handlers run from most derived to base: std::invalid_argument derives from std::logic_error,
    // so its handler must come first or it would print as a logic error.
    try {
        std::rethrow_exception(failure);
    } catch (const NodeInterrupt& e) {
        return std::string("NodeInterrupt: ") + e.what();
    } catch (const CancelledException&) {
        return "CancelledException";
    } catch (const std::bad_alloc&) {
        return "std::bad_alloc";
    } catch (const std::invalid_argument& e) {
        return std::string("std::invalid_argument: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("std::logic_error: ") + e.what();
    } catch (const json::parse_error&) {
        return "json::parse_error";
    } catch (const std::system_error&) {
        return "std::system_error";
    } catch (...) {
        return "unknown";
    }
}

// One exception kind: how it is raised, the calls expected under max_retries 2 (1 when it passes
// through, 3 when retried), the expected class, and the events, which are checked only when not
// empty.
struct Thrown {
    std::string label;
    std::function<void()> raise;
    int calls;  // attempts made under max_retries 2
    std::string outcome;
    std::string events;
};

// Interrupts, cancellation, allocation failure and logic errors, invalid_argument among them,
// reach the caller after one call with no node_error event under lifecycle. Parse errors, system
// errors and even a thrown int are retried until all three attempts fail.
TEST(NodeExecutorRetries, SomeFailuresPassThroughAtOnceAndTheRestAreRetried) {
    const std::string once = "node_start n null";
    const std::vector<Thrown> cases = {
        {"NodeInterrupt", [] { throw NodeInterrupt("ask"); }, 1, "NodeInterrupt: ask", once},
        {"CancelledException", [] { throw CancelledException("stop"); }, 1, "CancelledException",
         once},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, 1, "std::bad_alloc", once},
        {"std::invalid_argument", [] { throw std::invalid_argument("bad"); }, 1,
         "std::invalid_argument: bad", once},
        {"std::logic_error", [] { throw std::logic_error("wrong"); }, 1, "std::logic_error: wrong",
         once},
        {"a json parse error", [] { (void)json::parse("{"); }, 3, "json::parse_error", ""},
        {"std::system_error",
         [] { throw std::system_error(std::make_error_code(std::errc::io_error)); }, 3,
         "std::system_error", ""},
        {"a non-std exception", [] { throw 42; }, 3, "unknown",
         "node_start n null | node_start n {\"retry_attempt\":1} | node_start n "
         "{\"retry_attempt\":2} | node_error n {\"error\":\"unknown\",\"attempts\":3}"},
    };
    for (const Thrown& c : cases) {
        Harness harness;
        TestNode& node = harness.add("n", [&c](const NodeInput&, int) -> NodeResult {
            c.raise();
            return {};
        });
        // Zero initial delay and cap make the three attempts follow one another without waiting.
        harness.policies["n"] = policy(2, 0, 1.0f, 0);
        harness.build();
        EventRecorder recorder;
        StepArgs args;
        args.on_event = recorder.callback();
        args.mode = StreamMode::lifecycle;
        auto state = harness.fresh_state();
        std::string outcome = "nothing thrown";
        try {
            run_sync(harness.executor->execute_node_with_retry_async("n", *state, args.on_event,
                                                                     args.mode, args.context));
        } catch (...) {
            outcome = classify(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
        EXPECT_EQ(node.calls(), c.calls) << c.label;
        if (!c.events.empty()) {
            EXPECT_EQ(recorder.joined(), c.events) << c.label;
        }
    }
}

// The caller catches the very object the final attempt threw, not a copy: its address matches the
// one kept from the second call.
TEST(NodeExecutorRetries, TheLastAttemptsExceptionObjectReachesTheCaller) {
    std::vector<std::exception_ptr> thrown;
    Harness harness;
    // Each attempt stores its exception_ptr before rethrowing it, so the test can rethrow the last
    // one and compare addresses.
    harness.add("n", [&thrown](const NodeInput&, int call) -> NodeResult {
        thrown.push_back(
            std::make_exception_ptr(std::runtime_error("try " + std::to_string(call))));
        std::rethrow_exception(thrown.back());
    });
    harness.policies["n"] = policy(1, 0, 1.0f, 0);
    harness.build();
    StepArgs args;
    auto state = harness.fresh_state();
    try {
        run_sync(harness.executor->execute_node_with_retry_async("n", *state, args.on_event,
                                                                 args.mode, args.context));
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        ASSERT_EQ(thrown.size(), 2u);
        try {
            std::rethrow_exception(thrown.back());
        } catch (const std::runtime_error& last) {
            EXPECT_EQ(&e, &last);
        }
    }
}

// An unknown name fails before any attempt or event. A name of a million bytes is cut in the
// message to its first 200 bytes plus a count of the rest: 1,000,000 − 200 = 999,800.
TEST(NodeExecutorRetries, AnUnknownNodeRunsNothing) {
    Harness harness;
    TestNode& node = harness.add("n", failing(0));
    harness.build();
    EventRecorder recorder;
    StepArgs args;
    args.on_event = recorder.callback();
    EXPECT_EQ(execute(harness, args, "ghost"), "std::runtime_error: Node not found: ghost");
    EXPECT_EQ(
        execute(harness, args, std::string(1'000'000, 'g')),
        "std::runtime_error: Node not found: " + std::string(200, 'g') + "...[999800 more bytes]");
    EXPECT_EQ(node.calls(), 0);
    EXPECT_EQ(recorder.joined(), "");
}

// max_retries −1 behaves like 0: one call whether it succeeds or fails, and a failure's node_error
// reports attempts 1.
TEST(NodeExecutorRetries, ANegativeRetryCountMeansOneAttempt) {
    struct Case {
        std::string label;
        int failures;
        std::string events;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"a success", 0, "node_start n null | node_end n null", "ok"},
        {"a failure, not retried", -1,
         "node_start n null | node_error n {\"error\":\"boom\",\"attempts\":1}",
         "std::runtime_error: boom"},
    };
    for (const Case& c : cases) {
        Harness harness;
        TestNode& node = harness.add("n", failing(c.failures));
        harness.policies["n"] = policy(-1, 0, 1.0f, 0);
        harness.build();
        EventRecorder recorder;
        StepArgs args;
        args.on_event = recorder.callback();
        EXPECT_EQ(execute(harness, args), c.outcome) << c.label;
        EXPECT_EQ(node.calls(), 1) << c.label;
        EXPECT_EQ(recorder.joined(), c.events) << c.label;
    }
}

// A back-off longer than any test may run: only a wait that ends on cancellation lets the
// test finish, and the node's single call and the events show that no attempt followed.
TEST(NodeExecutorRetries, CancellationEndsTheBackOffAndStartsNoFurtherAttempt) {
    // With delay and cap at the int32 maximum in milliseconds the wait would last about 24.8 days,
    // so only cancellation can end it.
    constexpr std::int32_t kNeverOver = std::numeric_limits<std::int32_t>::max();
    const std::string retry_notice =
        "node_error n {\"retry\":1,\"max_retries\":20,\"delay_ms\":" + std::to_string(kNeverOver) +
        ",\"error\":\"boom\"}";
    struct Case {
        std::string label;
        bool cancel_in_attempt;  // the token is cancelled while the first attempt runs
        std::string events;
    };
    const std::vector<Case> cases = {
        {"cancelled during the back-off wait", false, "node_start n null | " + retry_notice},
        {"cancelled before the wait began", true, "node_start n null"},
    };
    for (const Case& c : cases) {
        auto token = std::make_shared<CancelToken>();
        Harness harness;
        TestNode& node = harness.add("n", [&](const NodeInput&, int) -> NodeResult {
            if (c.cancel_in_attempt) token->cancel();
            throw std::runtime_error("boom");
        });
        harness.policies["n"] = policy(20, kNeverOver, 1.0f, kNeverOver);
        harness.build();
        EventRecorder recorder;
        const GraphEventCallback record = recorder.callback();
        // The promise is fulfilled at the first node_error, the retry notice sent before the
        // back-off. The canceller waits for it, so cancellation lands during the wait.
        std::promise<void> waiting;
        StepArgs args;
        args.context.cancel_token = token;
        // Step 3 shows up in the cancellation message that the outcome is compared with.
        args.context.step = 3;
        args.on_event = [&record, &waiting](const GraphEvent& event) {
            record(event);
            if (event.type == GraphEventType::node_error) waiting.set_value();
        };
        std::thread canceller;
        if (!c.cancel_in_attempt) {
            canceller = std::thread([&token, notice = waiting.get_future()]() mutable {
                notice.wait();
                token->cancel();
            });
        }
        const std::string outcome = execute(harness, args);
        // The canceller is joined before the next case, so it never outlives the token and promise
        // of this one.
        if (canceller.joinable()) canceller.join();
        // Both cases end in the cancellation error rather than "boom", after a single call.
        EXPECT_EQ(outcome, "std::runtime_error: kestrune: run cancelled \xE2\x80\x94 step 3")
            << c.label;
        EXPECT_EQ(node.calls(), 1) << c.label;
        EXPECT_EQ(recorder.joined(), c.events) << c.label;
    }
}

// The back-off waits the policy's whole delay, also while it watches a token that is never
// cancelled: the second attempt starts no sooner than the delay after the first.
TEST(NodeExecutorRetries, TheBackOffWaitsTheWholeDelayWithOrWithoutAToken) {
    // One retry with a 300 ms delay and cap and multiplier 1. The gap between the two attempt
    // starts must reach that delay, whether or not a token is watched.
    constexpr std::chrono::milliseconds kDelay{300};
    for (const bool with_token : {false, true}) {
        SCOPED_TRACE(with_token ? "a token never cancelled" : "no token");
        std::vector<std::chrono::steady_clock::time_point> starts;
        Harness harness;
        harness.add("n", [&starts](const NodeInput&, int call) -> NodeResult {
            starts.push_back(std::chrono::steady_clock::now());
            if (call == 0) throw std::runtime_error("boom");
            return {};
        });
        const auto delay = static_cast<std::int32_t>(kDelay.count());
        harness.policies["n"] = policy(1, delay, 1.0f, delay);
        harness.build();
        StepArgs args;
        if (with_token) args.context.cancel_token = std::make_shared<CancelToken>();
        EXPECT_EQ(execute(harness, args), "ok");
        ASSERT_EQ(starts.size(), 2u);
        // steady_clock keeps the measured gap free of wall-clock adjustments.
        EXPECT_GE(starts[1] - starts[0], kDelay);
    }
}

TEST(NodeExecutorRetries, AThrowingCallbackEndsTheExecutionUnlessATokenThrew) {
    // A node_start callback failure is outside the attempt: no retry.
    {
        Harness harness;
        TestNode& node = harness.add("n", failing(0));
        harness.policies["n"] = policy(3, 0, 1.0f, 0);
        harness.build();
        StepArgs args;
        // The callback throws on the first event, node_start, which comes before the attempt.
        // Execution ends with no call to the node although three retries are allowed.
        args.on_event = [](const GraphEvent&) { throw std::runtime_error("callback"); };
        EXPECT_EQ(execute(harness, args), "std::runtime_error: callback");
        EXPECT_EQ(node.calls(), 0);
    }
    // A token callback failure fails the attempt, which is retried.
    {
        Harness harness;
        // The node itself invokes the callback with a token event, so the throw happens inside the
        // attempt. It is retried once, and the second failure reaches the caller.
        TestNode& node = harness.add("n", [](const NodeInput& input, int) -> NodeResult {
            (*input.on_event)(token_event("n", "tok"));
            return {};
        });
        harness.policies["n"] = policy(1, 0, 1.0f, 0);
        harness.build();
        StepArgs args;
        // A mode of 0 is passed as is; the token event still reaches the callback, since both
        // calls end in its error.
        args.mode = static_cast<StreamMode>(0);
        args.on_event = [](const GraphEvent& event) {
            if (event.type == GraphEventType::token) throw std::runtime_error("token callback");
        };
        EXPECT_EQ(execute(harness, args), "std::runtime_error: token callback");
        EXPECT_EQ(node.calls(), 2);
    }
}

TEST(NodeExecutorRetries, NodesSeeTheirStateContextAndCallback) {
    Harness harness;
    harness.declare("x", "overwrite", json(7));
    std::string seen;
    harness.add("n", [&seen](const NodeInput& input, int) -> NodeResult {
        // Records channel x (declared with overwrite and 7), the context's thread id, and whether
        // the node was handed a callback: "none" while args.on_event is empty, "callback" once one
        // is set.
        seen = input.state->get("x").dump(-1) + " " + input.context->thread_id + " " +
               (input.on_event ? "callback" : "none");
        return {};
    });
    harness.build();
    StepArgs args;
    args.context.thread_id = "t1";
    execute(harness, args);
    EXPECT_EQ(seen, "7 t1 none");
    args.on_event = [](const GraphEvent&) {};
    execute(harness, args);
    EXPECT_EQ(seen, "7 t1 callback");
}

// With the node enabled, a second run on an unchanged state returns the stored result without
// calling the node. Writing x makes the next run miss and call the node again.
TEST(NodeExecutorCache, AnEnabledNodeWithoutACallbackIsAnsweredFromTheCache) {
    Harness harness;
    harness.declare("x", "overwrite", json(1));
    TestNode& node = harness.add("n", [](const NodeInput&, int call) {
        return writes({{"x", json(call)}});
    });
    harness.cache.set_enabled("n", true);
    harness.build(1, true);
    StepArgs args;
    auto state = harness.fresh_state();
    auto run = [&] {
        NodeResult r = run_sync(harness.executor->execute_node_with_retry_async(
            "n", *state, args.on_event, args.mode, args.context));
        return r.writes.front().value.dump(-1);
    };
    EXPECT_EQ(run(), "0");
    EXPECT_EQ(run(), "0");  // the stored result; the node did not run
    EXPECT_EQ(node.calls(), 1);
    EXPECT_EQ(harness.cache.hit_count(), 1u);
    state->write("x", json(2));  // a new version: the stored result no longer matches
    EXPECT_EQ(run(), "1");
    EXPECT_EQ(node.calls(), 2);

    // With a callback the cache is neither read nor counted nor filled.
    const auto hits = harness.cache.hit_count();
    const auto misses = harness.cache.miss_count();
    const auto size = harness.cache.size();
    args.on_event = [](const GraphEvent&) {};
    EXPECT_EQ(run(), "2");
    EXPECT_EQ(node.calls(), 3);
    EXPECT_EQ(harness.cache.hit_count(), hits);
    EXPECT_EQ(harness.cache.miss_count(), misses);
    EXPECT_EQ(harness.cache.size(), size);
}

// Once cached, the result is returned even under a policy of max_retries −1. After x changes, a
// failing run under the default policy throws, and the cache keeps only its one earlier entry.
TEST(NodeExecutorCache, ACachedResultComesBeforeThePolicyAndFailuresStoreNothing) {
    Harness harness;
    harness.declare("x", "overwrite", json(1));
    int mode = 0;  // 0: answer, 1: fail
    harness.add("n", [&mode](const NodeInput&, int) {
        if (mode == 1) throw std::runtime_error("boom");
        return writes({{"x", json("cached")}});
    });
    harness.cache.set_enabled("n", true);
    harness.build(1, true);
    StepArgs args;
    auto state = harness.fresh_state();
    auto run = [&] {
        try {
            NodeResult r = run_sync(harness.executor->execute_node_with_retry_async(
                "n", *state, args.on_event, args.mode, args.context));
            return r.writes.front().value.dump(-1);
        } catch (...) {
            return failure_of(std::current_exception());
        }
    };
    EXPECT_EQ(run(), "\"cached\"");
    harness.policies["n"] = policy(-1, 0, 1.0f, 0);
    EXPECT_EQ(run(), "\"cached\"");  // a hit even though the policy could not run the node
    state->write("x", json(2));
    harness.policies["n"] = RetryPolicy{};
    // Mode 1 makes the body throw, and the failed run stores nothing, so the size stays 1.
    mode = 1;
    EXPECT_EQ(run(), "std::runtime_error: boom");
    EXPECT_EQ(harness.cache.size(), 1u);
}

}  // namespace
}  // namespace kestrune::graph
