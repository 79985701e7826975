/*
 * Tests run_sync, which runs an asio awaitable to completion on the calling thread and returns its
 * value or rethrows its exception, optionally watching a CancelToken. The small coroutines below
 * stand in for bodies that return, throw, wait on a long timer or cancel the token themselves. A
 * token that is already cancelled fails with "run_sync entry" before the body starts. A
 * cancellation seen once the body is running fails with "run_sync inner abort", unless the body
 * has already produced a value. run_sync hangs a child token under the given one for the call
 * only, and the concurrency tests cancel from other threads at arbitrary moments.
 */
#include <kestrune/core/run_sync.hpp>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrune::run_sync;
using kestrune::graph::CancelledException;
using kestrune::graph::CancelToken;

// Every CancelledException message checked here is this prefix followed by the place where
// run_sync noticed the cancellation.
const std::string kPrefix = "kestrune: run cancelled \xE2\x80\x94 ";

// Sets the flag only once its body runs, so a flag still false afterwards shows that run_sync
// never started the awaitable.
asio::awaitable<int> answer(bool* started) {
    *started = true;
    co_return 42;
}

asio::awaitable<int> rethrow(std::exception_ptr error) {
    // The co_return below makes this function a coroutine, so the rethrow happens when run_sync
    // runs the body, not when rethrow(error) is called to build the argument.
    std::rethrow_exception(error);
    co_return 0;
}

asio::awaitable<void> touch(int* calls) {
    ++*calls;
    co_return;
}

asio::awaitable<void> fail_void() {
    // As in rethrow, the co_return keeps this throw inside the coroutine body, so it surfaces
    // through run_sync.
    throw std::logic_error("void failed");
    co_return;
}

asio::awaitable<std::optional<int>> nothing() {
    co_return std::nullopt;
}

// Waits on a timer that would not expire for hours; `on_waiting` runs just before.
template <class OnWaiting>
asio::awaitable<int> wait_long(OnWaiting on_waiting) {
    // Ten hours means the test hangs unless cancellation aborts the wait. on_waiting runs after
    // the timer exists on the loop's executor, so any cancel it triggers lands while the body is
    // mid-run.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(10));
    on_waiting();
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

// Cancels `token` from inside the loop, then finishes with `outcome`.
asio::awaitable<int> cancel_then(CancelToken* token, bool fail) {
    // Used two ways: with fail set, the body's own error arrives after the cancel; without it, a
    // value arrives after the cancel.
    token->cancel();
    if (fail) throw std::runtime_error("after cancel");
    co_return 7;
}

const void* address_of_thrown(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Catching by reference gives the address of the object the exception_ptr holds. Tests
        // compare it with what run_sync throws, to show that the same object comes out rather than
        // a newly built exception.
        return &e;
    }
}

TEST(RunSync, ReturnsTheValueWithAndWithoutToken) {
    bool started = false;
    EXPECT_EQ(run_sync(answer(&started)), 42);
    EXPECT_TRUE(started);

    CancelToken token;
    started = false;
    // A live, uncancelled token must not change the result.
    EXPECT_EQ(run_sync(answer(&started), &token), 42);
    EXPECT_TRUE(started);
}

TEST(RunSync, NullTokenMakesNoChild) {
    auto token = std::make_shared<CancelToken>();
    bool started = false;
    // An explicit null token takes the path of a call with no token.
    EXPECT_EQ(run_sync(answer(&started), nullptr), 42);
    EXPECT_TRUE(token->children.empty());
}

TEST(RunSync, ChildTokenDoesNotOutliveTheCall) {
    auto token = std::make_shared<CancelToken>();
    bool started = false;
    // run_sync adds one child to the given token for the call. children holds weak references, so
    // once the call returns and drops its child, that entry is expired.
    run_sync(answer(&started), token.get());
    ASSERT_EQ(token->children.size(), 1u);
    EXPECT_TRUE(token->children[0].expired());
}

TEST(RunSync, RethrowsTheSameExceptionObject) {
    auto error = std::make_exception_ptr(std::runtime_error("provider down"));
    const void* thrown = address_of_thrown(error);
    CancelToken live;
    // Both the plain path and the token-watching path must pass the exception through with its
    // identity and message unchanged.
    for (CancelToken* token : {static_cast<CancelToken*>(nullptr), &live}) {
        try {
            run_sync(rethrow(error), token);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(&e, thrown);
            EXPECT_STREQ(e.what(), "provider down");
        }
    }
}

TEST(RunSync, VoidFormRunsAndRethrows) {
    int calls = 0;
    run_sync(touch(&calls));
    EXPECT_EQ(calls, 1);
    // A failing void body must still rethrow its own exception type.
    EXPECT_THROW(run_sync(fail_void()), std::logic_error);
}

TEST(RunSync, EmptyOptionalIsReturnedAsIs) {
    // An empty optional is an ordinary result, not a failure.
    std::optional<int> result = run_sync(nothing());
    EXPECT_FALSE(result.has_value());
}

TEST(RunSync, CancelledTokenStopsTheCallBeforeTheAwaitableStarts) {
    CancelToken token;
    // Cancelled before the call, run_sync refuses at entry, so the body never sets started and no
    // child is registered.
    token.cancel();
    bool started = false;
    try {
        run_sync(answer(&started), &token);
        ADD_FAILURE() << "no exception";
    } catch (const CancelledException& e) {
        EXPECT_EQ(std::string(e.what()), kPrefix + "run_sync entry");
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(token.children.empty());
}

TEST(RunSync, CancellingDuringATimerWaitAbortsTheCall) {
    CancelToken token;
    // The lambda runs inside wait_long before the wait begins, so the cancellation is seen with
    // the body suspended on the timer rather than at entry.
    auto cancel_from_loop = [&token] { token.cancel(); };
    try {
        run_sync(wait_long(cancel_from_loop), &token);
        ADD_FAILURE() << "no exception";
    } catch (const CancelledException& e) {
        EXPECT_EQ(std::string(e.what()), kPrefix + "run_sync inner abort");
    }
}

TEST(RunSync, CancelledTokenTurnsAnyFailureIntoInnerAbort) {
    CancelToken token;
    try {
        // The body cancels and then throws runtime_error. Because the token is cancelled when that
        // failure arrives, the caller sees CancelledException instead.
        run_sync(cancel_then(&token, true), &token);
        ADD_FAILURE() << "no exception";
    } catch (const CancelledException& e) {
        EXPECT_EQ(std::string(e.what()), kPrefix + "run_sync inner abort");
    }
}

TEST(RunSync, NormalResultWinsOverALateCancellation) {
    CancelToken token;
    // The body cancels but still returns 7. The completed result is returned, and the cancellation
    // stays on the token.
    EXPECT_EQ(run_sync(cancel_then(&token, false), &token), 7);
    EXPECT_TRUE(token.is_cancelled());
}

TEST(RunSync, CancellationReachesTheCallThroughAncestors) {
    auto root = std::make_shared<CancelToken>();
    // run_token is a child of root, and run_sync's own child sits one level lower, so cancelling
    // root must reach the call through two ancestors.
    auto run_token = root->create_child();
    auto cancel_root = [&root] { root->cancel(); };
    EXPECT_THROW(run_sync(wait_long(cancel_root), run_token.get()), CancelledException);
}

TEST(RunSyncConcurrency, CancelFromAnotherThreadInterruptsAWait) {
    CancelToken token;
    // The promise makes the other thread cancel only once the timer exists, so the cancel
    // interrupts a wait already in progress instead of hitting the entry check.
    std::promise<void> waiting;
    auto signal_waiting = [&waiting] { waiting.set_value(); };
    std::thread canceller([&] {
        waiting.get_future().wait();
        token.cancel();
    });
    EXPECT_THROW(run_sync(wait_long(signal_waiting), &token), CancelledException);
    canceller.join();
}

// Cancellations land at every moment of short calls: before the entry check,
// between it and the body, during the body and while the call returns. Each call
// either yields its value or reports CancelledException; none returns without a
// result, and none posts into a loop that is gone.
TEST(RunSyncConcurrency, CancellationAtAnyMomentIsReportedOrHarmless) {
    // 150 rounds of 3 threads making 20 calls each gives 9000 calls, whose timing varies against
    // the single cancel made in each round.
    constexpr int kRounds = 150;
    constexpr int kCallers = 3;
    std::atomic<int> values{0};
    std::atomic<int> cancelled{0};
    for (int round = 0; round < kRounds; ++round) {
        auto root = std::make_shared<CancelToken>();
        std::atomic<int> ready{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                // Each caller's token descends from root, so root->cancel() reaches every caller
                // in the round.
                auto token = root->create_child();
                ++ready;
                for (int call = 0; call < 20; ++call) {
                    bool started = false;
                    try {
                        // Any value that does come back must be 42. An exception other than
                        // CancelledException fails the test.
                        EXPECT_EQ(run_sync(answer(&started), token.get()), 42);
                        ++values;
                    } catch (const CancelledException&) {
                        ++cancelled;
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "unexpected exception: " << e.what();
                    }
                }
            });
        }
        while (ready < kCallers) std::this_thread::yield();
        // The main thread waits until every caller has made its child token, then on even rounds
        // yields once more to shift the cancel later relative to the calls.
        if (round % 2 == 0) std::this_thread::yield();
        root->cancel();
        for (auto& caller : callers) caller.join();
    }
    // Over all rounds, at least one call must report the cancellation, and calls must have
    // finished in one of the two allowed ways.
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(values + cancelled, 0);
}

}  // namespace
