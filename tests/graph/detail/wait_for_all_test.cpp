#include <kestrune/graph/detail/wait_for_all.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "graph/failure_text.hpp"

namespace kestrune::graph::detail {
namespace {

using Branch = std::function<asio::awaitable<std::string>()>;
using Outcomes = std::vector<BranchOutcome<std::string>>;

// Runs the join on a one-thread loop until it completes.
Outcomes join_on(asio::io_context& loop, asio::any_io_executor branch_executor,
                 std::vector<Branch> branches) {
    Outcomes outcomes;
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> {
        auto joined = wait_for_all(branch_executor, std::move(branches));
        outcomes = co_await std::move(joined);
        done = true;
    };
    asio::co_spawn(loop, body, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    loop.run();
    EXPECT_TRUE(done);
    return outcomes;
}

// prefix followed by i, built by appending (g++ 12 warns falsely about `"b" + std::to_string(i)`).
std::string label(const char* prefix, std::size_t i) {
    std::string text(prefix);
    text += std::to_string(i);
    return text;
}

// Branches that each wait, up to 30 s, until `expected` of them have arrived: only branches that
// run side by side get past, and each then gives its name ("alone" when it waited in vain).
class Rendezvous {
  public:
    explicit Rendezvous(std::size_t expected) : expected_(expected) {}
    Branch branch(std::string name) {
        return [this, name = std::move(name)]() -> asio::awaitable<std::string> {
            std::unique_lock<std::mutex> lock(mutex_);
            ++arrived_;
            all_arrived_.notify_all();
            bool together = all_arrived_.wait_for(lock, std::chrono::seconds(30),
                                                  [&] { return arrived_ == expected_; });
            co_return together ? name : "alone";
        };
    }

  private:
    const std::size_t expected_;
    std::mutex mutex_;
    std::condition_variable all_arrived_;
    std::size_t arrived_ = 0;
};

std::string describe(const Outcomes& outcomes) {
    std::string text;
    for (const auto& o : outcomes) {
        if (!text.empty()) text += "; ";
        text += o.error ? failure_text::failure_of(o.error) : o.value;
    }
    return text;
}

// Lets waiting branches go one at a time, in the order the test chooses, on one thread.
class Gates {
  public:
    Gates(asio::io_context& loop, std::size_t count) : opened_(count, false) {
        for (std::size_t i = 0; i < count; ++i)
            timers_.push_back(
                std::make_unique<asio::steady_timer>(loop, asio::steady_timer::time_point::max()));
    }
    asio::awaitable<void> wait(std::size_t i) {
        if (opened_[i]) co_return;
        asio::error_code ignored;
        co_await timers_[i]->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // A gate opened before its branch waits lets the branch through at once.
    void open(std::size_t i) {
        opened_[i] = true;
        timers_[i]->cancel();
    }

  private:
    std::vector<bool> opened_;
    std::vector<std::unique_ptr<asio::steady_timer>> timers_;
};

TEST(WaitForAll, OutcomesFollowListOrderWhateverTheCompletionOrder) {
    asio::io_context loop;
    Gates gates(loop, 3);
    std::vector<std::string> finished;
    std::vector<Branch> branches;
    for (std::size_t i = 0; i < 3; ++i) {
        branches.push_back([&, i]() -> asio::awaitable<std::string> {
            co_await gates.wait(i);
            finished.push_back(std::to_string(i));
            co_return "r" + std::to_string(i);
        });
    }
    // The last branch finishes first.
    asio::post(loop, [&] {
        gates.open(2);
        asio::post(loop, [&] {
            gates.open(1);
            asio::post(loop, [&] { gates.open(0); });
        });
    });
    auto outcomes = join_on(loop, loop.get_executor(), std::move(branches));
    EXPECT_EQ(describe(outcomes), "r0; r1; r2");
    EXPECT_EQ(finished, (std::vector<std::string>{"2", "1", "0"}));
}

TEST(WaitForAll, AFailureNeitherCancelsNorHidesItsSiblings) {
    asio::io_context loop;
    Gates gates(loop, 1);
    bool sibling_finished = false;
    std::vector<Branch> branches;
    branches.push_back([]() -> asio::awaitable<std::string> {
        throw std::runtime_error("first fails at once");
        co_return "";
    });
    branches.push_back([&]() -> asio::awaitable<std::string> {
        co_await gates.wait(0);
        sibling_finished = true;
        co_return "second";
    });
    branches.push_back([]() -> asio::awaitable<std::string> {
        throw std::invalid_argument("third fails too");
        co_return "";
    });
    asio::post(loop, [&] { gates.open(0); });
    auto outcomes = join_on(loop, loop.get_executor(), std::move(branches));
    EXPECT_TRUE(sibling_finished);
    EXPECT_EQ(describe(outcomes),
              "std::runtime_error: first fails at once; second; "
              "std::invalid_argument: third fails too");
}

TEST(WaitForAll, BranchesThatNeverSuspendStillCompleteTheJoin) {
    asio::io_context loop;
    std::vector<Branch> branches;
    for (int i = 0; i < 4; ++i)
        branches.push_back([i]() -> asio::awaitable<std::string> { co_return std::to_string(i); });
    EXPECT_EQ(describe(join_on(loop, loop.get_executor(), std::move(branches))), "0; 1; 2; 3");
}

TEST(WaitForAll, NoBranchesCompleteThroughAPost) {
    asio::io_context loop;
    std::vector<std::string> order;
    auto body = [&]() -> asio::awaitable<void> {
        asio::post(loop, [&] { order.push_back("posted before the join"); });
        auto joined = wait_for_all(loop.get_executor(), std::vector<Branch>{});
        auto outcomes = co_await std::move(joined);
        order.push_back("joined " + std::to_string(outcomes.size()));
    };
    asio::co_spawn(loop, body, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"posted before the join", "joined 0"}));
}

TEST(WaitForAll, PoolBranchesRunTogetherAndTheJoinResumesOnTheAwaitingThread) {
    constexpr std::size_t kBranches = 4;
    asio::thread_pool pool(kBranches);
    asio::io_context loop;
    Rendezvous rendezvous(kBranches);
    std::vector<Branch> branches;
    for (std::size_t i = 0; i < kBranches; ++i)
        branches.push_back(rendezvous.branch(label("b", i)));
    std::thread::id resumed_on;
    Outcomes outcomes;
    auto body = [&]() -> asio::awaitable<void> {
        auto joined = wait_for_all(pool.get_executor(), std::move(branches));
        outcomes = co_await std::move(joined);
        resumed_on = std::this_thread::get_id();
    };
    asio::co_spawn(loop, body, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    loop.run();
    EXPECT_EQ(describe(outcomes), "b0; b1; b2; b3");
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// Branches that wait for all their siblings must all get started on fewer threads than
// branches, and failures must stay at their positions whichever thread ran them.
TEST(WaitForAll, PoolBranchesThatWaitForEachOtherAllStartOnFewerThreads) {
    constexpr std::size_t kBranches = 9;
    asio::thread_pool pool(2);
    asio::io_context loop;
    std::atomic<std::size_t> arrived{0};
    std::vector<Branch> branches;
    for (std::size_t i = 0; i < kBranches; ++i) {
        branches.push_back([&, i]() -> asio::awaitable<std::string> {
            ++arrived;
            // Yields the thread until every branch has started.
            while (arrived.load() < kBranches) co_await asio::post(asio::use_awaitable);
            if (i % 4 == 1) throw std::runtime_error("branch " + std::to_string(i));
            co_return "b" + std::to_string(i);
        });
    }
    auto outcomes = join_on(loop, pool.get_executor(), std::move(branches));
    EXPECT_EQ(describe(outcomes),
              "b0; std::runtime_error: branch 1; b2; b3; b4; std::runtime_error: branch 5; b6; "
              "b7; b8");
}

// Branches that never suspend, many more than threads: all run, each exactly once.
TEST(WaitForAll, ManyCheapPoolBranchesEachRunOnce) {
    constexpr std::size_t kBranches = 64;
    asio::thread_pool pool(4);
    asio::io_context loop;
    std::vector<std::atomic<int>> runs(kBranches);
    std::vector<Branch> branches;
    std::string expected;
    for (std::size_t i = 0; i < kBranches; ++i) {
        branches.push_back([&, i]() -> asio::awaitable<std::string> {
            ++runs[i];
            co_return std::to_string(i);
        });
        if (!expected.empty()) expected += "; ";
        expected += std::to_string(i);
    }
    EXPECT_EQ(describe(join_on(loop, pool.get_executor(), std::move(branches))), expected);
    for (std::size_t i = 0; i < kBranches; ++i) EXPECT_EQ(runs[i].load(), 1) << "branch " << i;
}

// A branch that ends at once must not hold its thread from siblings that wait for each other.
TEST(WaitForAll, ACheapBranchLeavesSiblingsThatWaitForEachOtherToOtherThreads) {
    constexpr std::size_t kWaiting = 3;
    asio::thread_pool pool(kWaiting);
    asio::io_context loop;
    Rendezvous rendezvous(kWaiting);
    std::vector<Branch> branches;
    branches.push_back([]() -> asio::awaitable<std::string> { co_return "cheap"; });
    for (std::size_t i = 1; i <= kWaiting; ++i)
        branches.push_back(rendezvous.branch(label("b", i)));
    EXPECT_EQ(describe(join_on(loop, pool.get_executor(), std::move(branches))),
              "cheap; b1; b2; b3");
}

// Where the join hands back to the awaiting loop, and how often: once, whatever the width.
struct BranchPlace {
    const char* name;
    bool on_pool;
};

void PrintTo(const BranchPlace& place, std::ostream* out) {
    *out << place.name;
}

class WaitForAllPlaces : public testing::TestWithParam<BranchPlace> {
  protected:
    asio::any_io_executor branch_executor(asio::io_context& loop) {
        if (GetParam().on_pool) return pool_.get_executor();
        return loop.get_executor();
    }

  private:
    asio::thread_pool pool_{4};
};

// The handlers the awaiting loop runs for a join of `width` branches that never suspend.
std::size_t loop_handlers_for(asio::io_context& loop, asio::any_io_executor branch_executor,
                              std::size_t width) {
    std::vector<Branch> branches;
    for (std::size_t i = 0; i < width; ++i)
        branches.push_back([i]() -> asio::awaitable<std::string> { co_return std::to_string(i); });
    auto body = [&]() -> asio::awaitable<void> {
        auto joined = wait_for_all(branch_executor, std::move(branches));
        auto outcomes = co_await std::move(joined);
        EXPECT_EQ(outcomes.size(), width);
    };
    asio::co_spawn(loop, body, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    const std::size_t handlers = loop.run();
    loop.restart();
    return handlers;
}

TEST_P(WaitForAllPlaces, TheAwaitingLoopIsHandedTheJoinOnceWhateverTheWidth) {
    asio::io_context loop;
    const std::size_t one = loop_handlers_for(loop, branch_executor(loop), 1);
    EXPECT_EQ(loop_handlers_for(loop, branch_executor(loop), 16), one);
}

// Nothing a branch's factory captured may outlive the join: the caller owns it again.
TEST_P(WaitForAllPlaces, EveryFactoryIsGoneWhenTheJoinCompletes) {
    asio::io_context loop;
    auto captured = std::make_shared<int>(0);
    std::vector<Branch> branches;
    for (int i = 0; i < 8; ++i) {
        branches.push_back([captured, i]() -> asio::awaitable<std::string> {
            if (i % 2 == 1) co_await asio::post(asio::use_awaitable);
            co_return std::to_string(*captured + i);
        });
    }
    const auto outcomes = join_on(loop, branch_executor(loop), std::move(branches));
    EXPECT_EQ(describe(outcomes), "0; 1; 2; 3; 4; 5; 6; 7");
    EXPECT_EQ(captured.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(WaitForAll, WaitForAllPlaces,
                         testing::Values(BranchPlace{"loop", false}, BranchPlace{"pool", true}),
                         [](const testing::TestParamInfo<BranchPlace>& info) {
                             return std::string(info.param.name);
                         });

TEST(WaitForAll, ACancellationOfTheAwaiterReachesEveryBranch) {
    asio::io_context loop;
    std::vector<Branch> branches;
    for (int i = 0; i < 2; ++i) {
        branches.push_back([&loop]() -> asio::awaitable<std::string> {
            asio::steady_timer timer(loop, asio::steady_timer::time_point::max());
            asio::error_code error;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
            co_return error == asio::error::operation_aborted ? "aborted" : "woke";
        });
    }
    asio::cancellation_signal cancel;
    Outcomes outcomes;
    auto body = [&]() -> asio::awaitable<void> {
        auto joined = wait_for_all(loop.get_executor(), std::move(branches));
        outcomes = co_await std::move(joined);
    };
    asio::co_spawn(loop, body,
                   asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    asio::post(loop, [&] { cancel.emit(asio::cancellation_type::all); });
    loop.run();
    EXPECT_EQ(describe(outcomes), "aborted; aborted");
}

// A branch that waits on a timer until it is cancelled, on the executor that runs it, counting
// itself in `waiting` (when given) just before it waits.
Branch waits_until_cancelled(std::atomic<int>* waiting = nullptr) {
    return [waiting]() -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        asio::error_code error;
        if (waiting != nullptr) ++*waiting;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        co_return error == asio::error::operation_aborted ? "aborted" : "woke";
    };
}

// Cancels the join that `branches` make on `pool` once `ready` says so, from the awaiting loop,
// and returns the outcomes; fails the test if the join does not end.
Outcomes cancelled_join(asio::thread_pool& pool, std::vector<Branch> branches,
                        std::function<void()> ready) {
    asio::io_context loop;
    asio::cancellation_signal cancel;
    Outcomes outcomes;
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> {
        auto joined = wait_for_all(pool.get_executor(), std::move(branches));
        outcomes = co_await std::move(joined);
        done = true;
    };
    asio::co_spawn(loop, body,
                   asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    asio::post(loop, [&] {
        ready();
        cancel.emit(asio::cancellation_type::all);
    });
    loop.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(done);
    return outcomes;
}

// The runners of a pool join may not have started when the cancellation comes: it must wait
// for them on their own strands and still wake every branch, or the join would never end.
TEST(WaitForAll, ACancellationBeforeThePoolStartsStillWakesEveryBranch) {
    asio::thread_pool pool(1);
    std::promise<void> release;
    asio::post(pool, [ready = release.get_future()]() mutable { ready.wait(); });
    std::vector<Branch> branches;
    for (int i = 0; i < 3; ++i) branches.push_back(waits_until_cancelled());
    const auto outcomes = cancelled_join(pool, std::move(branches), [&] { release.set_value(); });
    EXPECT_EQ(describe(outcomes), "aborted; aborted; aborted");
}

// Cancellation stays cooperative: a branch that blocks its thread runs to its end, while its
// siblings on other threads are woken at once.
TEST(WaitForAll, ACancellationWaitsForABlockedBranchAndWakesTheOthers) {
    asio::thread_pool pool(3);
    std::promise<void> blocked;
    std::promise<void> unblock;
    std::vector<Branch> branches;
    branches.push_back(
        [&blocked, until = unblock.get_future().share()]() -> asio::awaitable<std::string> {
            blocked.set_value();
            until.wait();
            co_return "ran to its end";
        });
    std::atomic<int> waiting{0};
    for (int i = 0; i < 2; ++i) branches.push_back(waits_until_cancelled(&waiting));
    std::thread releaser;
    const auto outcomes = cancelled_join(pool, std::move(branches), [&] {
        blocked.get_future().wait();
        // A branch counted here is waiting, or about to on its runner's strand, which the
        // cancellation reaches only after it.
        while (waiting.load() < 2) std::this_thread::yield();
        // Let the blocked branch go only once the others have had time to be woken.
        releaser = std::thread([&unblock] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            unblock.set_value();
        });
    });
    releaser.join();
    EXPECT_EQ(describe(outcomes), "ran to its end; aborted; aborted");
}

// A branch that fans out again from inside a pool runner, on the executor it runs on, must
// still get its own branches onto several threads at once.
TEST(WaitForAll, AJoinInsideAPoolBranchSpreadsOverThePool) {
    constexpr std::size_t kInner = 3;
    asio::thread_pool pool(kInner + 1);
    asio::io_context loop;
    Rendezvous rendezvous(kInner);
    std::vector<Branch> outer;
    outer.push_back([&]() -> asio::awaitable<std::string> {
        std::vector<Branch> inner;
        for (std::size_t i = 0; i < kInner; ++i) {
            // Yields first, or the first would run inline and hold the thread that starts the rest.
            inner.push_back(
                [waits = rendezvous.branch(label("i", i))]() -> asio::awaitable<std::string> {
                    co_await asio::post(asio::use_awaitable);
                    co_return co_await waits();
                });
        }
        auto joined = wait_for_all(co_await asio::this_coro::executor, std::move(inner));
        co_return describe(co_await std::move(joined));
    });
    outer.push_back([]() -> asio::awaitable<std::string> { co_return "beside"; });
    EXPECT_EQ(describe(join_on(loop, pool.get_executor(), std::move(outer))), "i0; i1; i2; beside");
}

}  // namespace
}  // namespace kestrune::graph::detail
