/*
 * Tests NodeExecutor::run_sends_async, parameterised to run inline on one thread and on a pool of
 * four. The fixture declares "current_topic" and "found" and adds a "researcher" node that records
 * the topic it reads and appends it to "found". Each test builds the harness, runs a list of Sends
 * through run(), and checks the routing text, the run's state, args.just_ran and the pending
 * writes saved under thread "t" and namespace "parent". Replay, unknown targets, failures and
 * debug events are also covered.
 */
#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/graph/node_executor.hpp>

#include "graph/executor_fixtures.hpp"
#include "graph/failure_text.hpp"

namespace kestrune::graph {
namespace {

using executor_fixtures::EventRecorder;
using executor_fixtures::Harness;
using executor_fixtures::joined;
using executor_fixtures::StepArgs;
using executor_fixtures::TestNode;
using executor_fixtures::value_of;
using executor_fixtures::writes;
using failure_text::failure_of;

// Builds a Send input that overwrites "current_topic", so each branch can report which input it
// saw.
json topic(const std::string& value) {
    return json{{"current_topic", value}};
}

// A "researcher" that reports the topic it read into "found"; on one thread the first Send
// yields longest, so the later ones finish first.
class SendsTest : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override {
        harness.declare("current_topic", "overwrite", json("B"));
        harness.declare("found", "append");
        // The last argument to add is 2 inline and 0 on the pool, so on one thread the first Send
        // yields longest and later branches finish first, and the merge order cannot simply follow
        // finishing order.
        researcher = &harness.add(
            "researcher",
            [this](const NodeInput& input, int) {
                const std::string read = input.state->get("current_topic").get<std::string>();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(read);
                }
                NodeResult result = writes({{"found", json(read)}});
                // A "jump" topic also returns a Command that goes to "elsewhere", which run()
                // shows as "->elsewhere" on that routing.
                if (read == "jump") result.command = Command{"elsewhere", {}};
                return result;
            },
            GetParam() > 1 ? 0 : 2);
        harness.build(GetParam());
        state = harness.fresh_state();
    }

    // Returns "routes " followed by the comma-joined target nodes, or the failure text if the call
    // throws. An empty routing list gives "routes " with nothing after it.
    std::string run(const std::vector<Send>& sends) {
        try {
            std::vector<StepRouting> routings = run_sync(harness.executor->run_sends_async(
                sends, args.step, *state, args.replay, args.coordinator, args.checkpoint_id,
                args.just_ran, args.on_event, args.mode, args.context));
            std::string text;
            for (const StepRouting& r : routings)
                text += (text.empty() ? "" : ",") + r.node +
                        (r.command_goto ? "->" + *r.command_goto : "");
            return "routes " + text;
        } catch (...) {
            return failure_of(std::current_exception());
        }
    }

    std::vector<std::string> sorted_seen() {
        std::vector<std::string> copy = seen;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

    // The ids are sorted because on the pool the pending writes are saved in whatever order the
    // branches finish.
    std::vector<std::string> pending_ids() {
        std::vector<std::string> ids;
        for (const PendingWrite& w : args.store->get_writes("t", "parent"))
            ids.push_back(w.task_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    Harness harness;
    TestNode* researcher = nullptr;
    std::unique_ptr<GraphState> state;
    StepArgs args;
    std::mutex mutex;
    std::vector<std::string> seen;
};

INSTANTIATE_TEST_SUITE_P(InlineAndPool, SendsTest, ::testing::Values(1u, 4u));

TEST(NodeExecutorSends, SendTaskIdsCarryStepIndexTargetAndInputHash) {
    EXPECT_EQ(NodeExecutor::make_send_task_id(0, 0, "researcher", json::object()),
              "s0:send[0]:researcher:08f44b07b5901a25");
    // The Send index is part of the id, so two Sends with the same target and input at the same
    // step still get distinct ids.
    EXPECT_NE(NodeExecutor::make_send_task_id(2, 1, "r", topic("A")),
              NodeExecutor::make_send_task_id(2, 0, "r", topic("A")));
}

// With a single Send, its input stays in the run's state, so "current_topic" ends as "A" rather
// than "B".
TEST_P(SendsTest, OneSendRunsOnTheRunsStateAndItsInputStays) {
    EXPECT_EQ(run({{"researcher", topic("A")}}), "routes researcher");
    EXPECT_EQ(joined(seen), "A");
    EXPECT_EQ(value_of(*state, "current_topic"), "\"A\"");
    EXPECT_EQ(value_of(*state, "found"), "[\"A\"]");
    EXPECT_EQ(joined(args.just_ran), "researcher[send]");
    EXPECT_EQ(joined(pending_ids()),
              NodeExecutor::make_send_task_id(0, 0, "researcher", topic("A")));
}

// Several Sends each read their own input, and the run's "current_topic" stays "B". "found" is
// merged in Send order, although the nodes ran in another order.
TEST_P(SendsTest, SeveralSendsReadPrivateStatesAndMergeInSendOrder) {
    EXPECT_EQ(run({{"researcher", topic("A")},
                   {"researcher", topic("Q")},
                   {"researcher", topic("jump")}}),
              "routes researcher,researcher,researcher->elsewhere");
    // seen is sorted because the order in which the nodes run differs between inline and pool.
    EXPECT_EQ(joined(sorted_seen()), "A,Q,jump");
    EXPECT_EQ(value_of(*state, "current_topic"), "\"B\"");
    EXPECT_EQ(value_of(*state, "found"), "[\"A\",\"Q\",\"jump\"]");
    EXPECT_EQ(joined(args.just_ran), "researcher[send],researcher[send],researcher[send]");
    std::vector<std::string> expected{
        NodeExecutor::make_send_task_id(0, 0, "researcher", topic("A")),
        NodeExecutor::make_send_task_id(0, 1, "researcher", topic("Q")),
        NodeExecutor::make_send_task_id(0, 2, "researcher", topic("jump"))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(joined(pending_ids()), joined(expected));
}

TEST_P(SendsTest, ReplayedSendsDoNotRunButTheirInputsStillApply) {
    // One Send: the input reaches the run's state also when the result is replayed.
    args.replay[NodeExecutor::make_send_task_id(0, 0, "researcher", topic("A"))] =
        writes({{"found", json("recorded")}});
    EXPECT_EQ(run({{"researcher", topic("A")}}), "routes researcher");
    // The recorded result replaces the call, so the node never runs and no pending write is saved
    // for it.
    EXPECT_EQ(researcher->calls(), 0);
    EXPECT_EQ(value_of(*state, "current_topic"), "\"A\"");
    EXPECT_EQ(value_of(*state, "found"), "[\"recorded\"]");
    EXPECT_TRUE(pending_ids().empty());

    // Several: only the one without a recorded result runs.
    args.just_ran.clear();
    // just_ran and replay are cleared, but the state is kept, so "found" still holds "recorded"
    // from the first run.
    args.replay.clear();
    args.replay[NodeExecutor::make_send_task_id(0, 1, "researcher", topic("Q"))] =
        writes({{"found", json("recorded Q")}});
    EXPECT_EQ(run({{"researcher", topic("P")}, {"researcher", topic("Q")}}),
              "routes researcher,researcher");
    EXPECT_EQ(researcher->calls(), 1);
    // The new entries follow Send order: "P" from the live run, then the replayed "recorded Q".
    EXPECT_EQ(value_of(*state, "found"), "[\"recorded\",\"P\",\"recorded Q\"]");
}

// An unknown target produces no routing and no run, and its input does not reach the run's state.
TEST_P(SendsTest, SendsToMissingNodesRunNothingAndAreNotRouted) {
    EXPECT_EQ(run({{"ghost", topic("A")}}), "routes ");
    EXPECT_EQ(value_of(*state, "current_topic"), "\"B\"");
    EXPECT_EQ(run({{"ghost", topic("A")}, {"researcher", topic("Q")}, {"ghost", json()}}),
              "routes researcher");
    EXPECT_EQ(joined(args.just_ran), "researcher[send]");
    EXPECT_EQ(value_of(*state, "found"), "[\"Q\"]");
}

TEST_P(SendsTest, TheFirstFailingSendWinsUnchangedAndNothingIsApplied) {
    harness.add("asker", [](const NodeInput&, int) -> NodeResult { throw NodeInterrupt("ask"); });
    harness.add("broken",
                [](const NodeInput&, int) -> NodeResult { throw std::runtime_error("broken"); });
    // The harness is built again so the newly added nodes can be reached.
    harness.build(GetParam());
    // The expected text belongs to the first failing Send in Send order, whichever branch failed
    // first. None of the results, including the researcher's, is applied.
    EXPECT_EQ(run({{"researcher", topic("A")}, {"asker", json()}, {"broken", json()}}),
              "std::runtime_error: ask");
    EXPECT_EQ(value_of(*state, "found"), "[]");
    EXPECT_TRUE(args.just_ran.empty());
    EXPECT_EQ(args.store->size(), 0u);  // a NodeInterrupt from a Send saves no checkpoint
    // With the order reversed, "broken" comes first and its failure is reported instead.
    EXPECT_EQ(run({{"broken", json()}, {"asker", json()}}), "std::runtime_error: broken");
}

TEST_P(SendsTest, TheSendNoticeComesFirstAndOnlyWithSendsAndDebug) {
    EventRecorder recorder;
    args.on_event = recorder.callback();
    args.mode = StreamMode::debug;
    // With no Sends, no notice is emitted even in debug mode.
    EXPECT_EQ(run({}), "routes ");
    EXPECT_EQ(recorder.joined(), "");
    args.mode = StreamMode::debug | StreamMode::lifecycle;
    EXPECT_EQ(run({{"researcher", topic("A")}, {"ghost", json(1)}}), "routes researcher");
    const std::vector<std::string> lines = recorder.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The "__send__" notice comes first and lists every Send, including the one whose target is
    // missing. The lifecycle start and end events follow only for nodes that actually ran.
    EXPECT_EQ(lines[0],
              "node_start __send__ {\"sends\":[{\"target\":\"researcher\",\"input\":"
              "{\"current_topic\":\"A\"}},{\"target\":\"ghost\",\"input\":1}]}");
    EXPECT_EQ(lines[1], "node_start researcher null");
    EXPECT_EQ(lines[2], "node_end researcher null");
}

}  // namespace
}  // namespace kestrune::graph
