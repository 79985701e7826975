// Several Sends run on branch states that share the run's values: what a branch writes (its
// Send's input) reaches neither the run's state nor a sibling, and the branches are gone by
// the time their results are merged.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_executor.hpp>

#include "graph/executor_fixtures.hpp"

namespace kestrune::graph {
namespace {

using executor_fixtures::Harness;
using executor_fixtures::joined;
using executor_fixtures::Rendezvous;
using executor_fixtures::StepArgs;
using executor_fixtures::value_of;
using executor_fixtures::writes;

constexpr std::size_t kSends = 3;

// Inline on one thread (the branches interleave, the first yielding longest) and on a pool of
// four, where the branches' nodes wait for each other so that all of them run at once.
class SendBranchesTest : public ::testing::TestWithParam<std::size_t> {
  protected:
    bool pooled() const { return GetParam() > 1; }

    void SetUp() override {
        harness.declare("topic", "overwrite", json("B"));
        harness.declare("items", "append", json::array({1, 2, 3}));
        harness.declare("found", "append");
        harness.add(
            "reader",
            [this](const NodeInput& input, int) {
                const std::string topic = input.state->get("topic").get<std::string>();
                const std::string items = value_of(*input.state, "items");
                const bool run_state_kept = run_state->serialize() == before;
                if (pooled()) together.arrive_and_wait();
                // By now every sibling has written its input into its own state.
                const bool items_kept = value_of(*input.state, "items") == items;
                std::lock_guard<std::mutex> lock(mutex);
                seen[topic] = items + (items_kept ? "" : " changed by a sibling") +
                              (run_state_kept ? "" : " with the run's state changed");
                return writes({{"found", json(topic)}});
            },
            pooled() ? 0 : 2);
        harness.build(GetParam());
        run_state = harness.fresh_state();
        // "found" merges the results; it notes how many holders the run's list has meanwhile.
        run_state->init_channel(
            "found", ReducerType::custom,
            [this](const json& current, const json& incoming) {
                shares_at_merge.push_back(probe.watch().use_count());
                json merged = current;
                merged.push_back(incoming);
                return merged;
            },
            json::array());
        before = run_state->serialize();
    }

    Harness harness;
    std::unique_ptr<GraphState> run_state;
    json before;
    StepArgs args;
    Rendezvous together{kSends};
    std::mutex mutex;
    std::map<std::string, std::string> seen;  // by the topic each branch read
    detail::SharedValue probe;
    std::vector<long> shares_at_merge;
};

INSTANTIATE_TEST_SUITE_P(InlineAndPool, SendBranchesTest, ::testing::Values(1u, 4u));

TEST_P(SendBranchesTest, ABranchSeesItsInputAndNoSiblingsAndLeavesTheRunsStateAlone) {
    const std::vector<Send> sends = {
        {"reader", json{{"topic", "A"}, {"items", json::array({"a"})}}},
        {"reader", json{{"topic", "Q"}, {"items", "q"}}},
        {"reader", json{{"topic", "Z"}}},
    };
    probe = detail::state_internals::shared_value(*run_state, "items").value;
    const std::vector<StepRouting> routings = run_sync(harness.executor->run_sends_async(
        sends, args.step, *run_state, args.replay, args.coordinator, args.checkpoint_id,
        args.just_ran, args.on_event, args.mode, args.context));

    ASSERT_EQ(routings.size(), kSends);
    EXPECT_EQ(seen, (std::map<std::string, std::string>{
                        {"A", R"([1,2,3,"a"])"}, {"Q", R"([1,2,3,"q"])"}, {"Z", "[1,2,3]"}}));
    // Only the results are merged, in Send order, and no branch state is left by then: the
    // run's list is held by the run's state and the probe alone.
    EXPECT_EQ(value_of(*run_state, "found"), R"(["A","Q","Z"])");
    EXPECT_EQ(value_of(*run_state, "topic"), R"("B")");
    EXPECT_EQ(value_of(*run_state, "items"), "[1,2,3]");
    EXPECT_EQ(shares_at_merge, (std::vector<long>(kSends, 2)));
    EXPECT_EQ(joined(args.just_ran), "reader[send],reader[send],reader[send]");

    // Unshared again, the run's list takes the next write in place.
    const json* const list = probe.get();
    probe = detail::SharedValue();
    run_state->write("items", json(4));
    EXPECT_EQ(detail::state_internals::shared_value(*run_state, "items").value.get(), list);
    EXPECT_EQ(value_of(*run_state, "items"), "[1,2,3,4]");
}

}  // namespace
}  // namespace kestrune::graph
