/*
 * Tests CancelledException's message and CancelToken: a cancelled flag that cascades to children
 * held as weak entries, and one emission of the token's asio cancellation signal, posted to the
 * executor bound last rather than run by the caller of cancel. A cancel before any executor is
 * bound holds the emission until bind_executor, and binding a live token posts nothing. A child
 * made from a cancelled parent starts cancelled. create_child drops expired entries and keeps
 * creation order. A threaded test races cancel, bind and child creation and checks that no
 * cancellation is lost.
 */
#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrune::graph::CancelledException;
using kestrune::graph::CancelToken;

// Counts the emissions of a token's signal, which run on the bound loop.
struct EmissionCounter {
    explicit EmissionCounter(CancelToken& token) {
        // Only emissions of cancellation_type::all are counted; the slot captures this, so the
        // counter must outlive the loop that runs the emission.
        token.signal.slot().assign([this](asio::cancellation_type type) {
            if (type == asio::cancellation_type::all) ++count;
        });
    }
    std::atomic<int> count{0};
};

TEST(CancelledException, MessageIsPrefixFollowedByPlace) {
    // 24 ASCII bytes, three escaped bytes and a trailing space give the 28 checked below; an empty
    // place leaves the prefix alone.
    const std::string prefix = "kestrune: run cancelled \xE2\x80\x94 ";
    ASSERT_EQ(prefix.size(), 28u);
    EXPECT_EQ(std::string(CancelledException("").what()), prefix);
    EXPECT_EQ(std::string(CancelledException("run_sync entry").what()), prefix + "run_sync entry");

    // Reading what() through the std::runtime_error reference checks that the base holds the full
    // message.
    const std::runtime_error& as_base = CancelledException("step 3");
    EXPECT_EQ(std::string(as_base.what()), prefix + "step 3");
}

TEST(CancelToken, StartsLiveAndStaysCancelledAfterCancel) {
    CancelToken token;
    EXPECT_FALSE(token.is_cancelled());
    // No executor until bind_executor, so a cancel now has nowhere to post its emission.
    EXPECT_FALSE(token.executor);
    EXPECT_TRUE(token.children.empty());
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    // A repeated cancel leaves the flag set and changes nothing else.
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancelToken, CancelPostsOneEmissionToTheBoundLoop) {
    asio::io_context loop;
    CancelToken token;
    EmissionCounter emissions(token);
    token.bind_executor(loop.get_executor());

    token.cancel();
    // The second cancel posts nothing more: the count ends at 1, not 2.
    token.cancel();
    EXPECT_EQ(emissions.count, 0) << "the emission must be posted, not run by the canceller";
    loop.run();
    EXPECT_EQ(emissions.count, 1);
}

TEST(CancelToken, CancelWithoutExecutorEmitsOnceOneIsBound) {
    auto token = std::make_shared<CancelToken>();
    auto child = token->create_child();
    EmissionCounter emissions(*token);

    token->cancel();
    EXPECT_TRUE(token->is_cancelled());
    EXPECT_TRUE(child->is_cancelled());

    asio::io_context loop;
    // Binding after cancel posts the held emission; it still waits for run, so the count is 0 just
    // after.
    token->bind_executor(loop.get_executor());
    EXPECT_EQ(emissions.count, 0);
    loop.run();
    EXPECT_EQ(emissions.count, 1);
}

TEST(CancelToken, BindingALiveTokenPostsNothing) {
    asio::io_context loop;
    CancelToken token;
    EmissionCounter emissions(token);
    token.bind_executor(loop.get_executor());
    // run returns the number of handlers executed, so 0 shows that binding a live token posted
    // nothing.
    EXPECT_EQ(loop.run(), 0u);
    EXPECT_EQ(emissions.count, 0);
}

TEST(CancelToken, RebindingMovesTheEmissionToTheNewLoop) {
    asio::io_context first;
    asio::io_context second;
    CancelToken token;
    EmissionCounter emissions(token);
    token.bind_executor(first.get_executor());
    // The second bind replaces the first, so the first loop runs no handlers and only the second
    // emits.
    token.bind_executor(second.get_executor());

    token.cancel();
    EXPECT_EQ(first.run(), 0u);
    second.run();
    EXPECT_EQ(emissions.count, 1);
}

TEST(CancelToken, ChildOfCancelledTokenIsCancelledAndEmitsWhenBound) {
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    // Made after the parent's cancel, the child starts cancelled, and its own signal emits once it
    // is bound.
    auto child = token->create_child();
    EXPECT_TRUE(child->is_cancelled());

    asio::io_context loop;
    EmissionCounter emissions(*child);
    child->bind_executor(loop.get_executor());
    loop.run();
    EXPECT_EQ(emissions.count, 1);
}

TEST(CancelToken, CancelReachesGrandchildrenAndSkipsDeadChildren) {
    auto root = std::make_shared<CancelToken>();
    auto child = root->create_child();
    auto grandchild = child->create_child();
    auto sibling = root->create_child();
    // Its shared_ptr is dropped at once, leaving an expired weak entry among root's four.
    root->create_child();  // dies at once

    root->cancel();
    EXPECT_TRUE(child->is_cancelled());
    EXPECT_TRUE(grandchild->is_cancelled());
    EXPECT_TRUE(sibling->is_cancelled());

    // The dead entry is pruned by the next creation, not by cancel.
    EXPECT_EQ(root->children.size(), 3u);
    // The dead entry goes and the new child's entry is added, so the size stays 3.
    root->create_child();
    EXPECT_EQ(root->children.size(), 3u);
}

TEST(CancelToken, CancellingAChildLeavesItsParentLive) {
    auto root = std::make_shared<CancelToken>();
    auto child = root->create_child();
    child->cancel();
    EXPECT_FALSE(root->is_cancelled());
}

TEST(CancelToken, CreateChildPrunesDeadEntriesKeepingOrder) {
    auto root = std::make_shared<CancelToken>();
    std::vector<std::shared_ptr<CancelToken>> kept;
    for (int i = 0; i < 20; ++i) {
        auto child = root->create_child();
        // Only children 0, 5, 10 and 15 are kept alive; the other sixteen expire at the end of
        // their iteration.
        if (i % 5 == 0) kept.push_back(child);
    }
    // Dead entries are dropped by creation, so the list ends as the four kept children plus
    // newest: five, in creation order.
    auto newest = root->create_child();
    kept.push_back(newest);

    ASSERT_EQ(root->children.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(root->children[i].lock(), kept[i]) << "entry " << i;
    }
}

// Cancellers, binders and child creators race on one root; afterwards every token
// reachable from the root is cancelled and every bound token has emitted.
TEST(CancelTokenConcurrency, NoCancellationIsLostAcrossThreads) {
    constexpr int kRounds = 50;
    constexpr int kCancellers = 2;
    constexpr int kBinders = 3;
    constexpr int kCreators = 3;

    for (int round = 0; round < kRounds; ++round) {
        auto root = std::make_shared<CancelToken>();
        std::vector<asio::io_context> loops(kBinders);
        std::vector<std::shared_ptr<CancelToken>> bound(kBinders);
        std::vector<std::unique_ptr<EmissionCounter>> counters(kBinders);
        std::vector<std::vector<std::shared_ptr<CancelToken>>> made(kCreators);
        // The latch frees all eight threads together, so cancel overlaps binding and child
        // creation.
        std::latch start(kCancellers + kBinders + kCreators);

        std::vector<std::thread> threads;
        for (int i = 0; i < kCancellers; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                root->cancel();
            });
        }
        for (int i = 0; i < kBinders; ++i) {
            threads.emplace_back([&, i] {
                // Each binder's child and counter exist before the latch opens, so the root's
                // cancel must reach them through the cascade.
                bound[i] = root->create_child();
                counters[i] = std::make_unique<EmissionCounter>(*bound[i]);
                start.arrive_and_wait();
                // Binding may land before or after the cancel; either way at least one emission
                // must reach this loop.
                bound[i]->bind_executor(loops[i].get_executor());
            });
        }
        for (int i = 0; i < kCreators; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                for (int k = 0; k < 4; ++k) {
                    // Children made while the cancel runs must still end cancelled, either by the
                    // cascade or by starting cancelled; the grandchild is stored before the child.
                    auto child = root->create_child();
                    made[i].push_back(child->create_child());
                    made[i].push_back(std::move(child));
                }
            });
        }
        // After the joins every cancel and bind has returned, so running each loop afterwards must
        // deliver its emission.
        for (auto& thread : threads) thread.join();

        for (int i = 0; i < kBinders; ++i) {
            loops[i].run();
            EXPECT_GE(counters[i]->count, 1) << "round " << round << " binder " << i;
            EXPECT_TRUE(bound[i]->is_cancelled());
        }
        for (const auto& tokens : made) {
            for (const auto& token : tokens) EXPECT_TRUE(token->is_cancelled());
        }
    }
}

}  // namespace
