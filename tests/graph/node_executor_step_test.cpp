/*
 * Tests how NodeExecutor runs one node or a step of ready nodes, using the Harness fixture, which
 * gives each node a canned body. Each run is driven to completion by run_sync. The tests then
 * check the merged state, the trace of nodes that ran (just_ran), the pending writes kept in the
 * checkpoint store, and any saved checkpoint. run_one and run_parallel turn every outcome into one
 * string ("ok", "ok N" or the failure text), so each check compares a single value. ParallelStep
 * forces completion in reverse of list order, on one thread or on a pool. ResumedStep interrupts a
 * step, resumes it from the latest checkpoint and compares the end state with an uninterrupted
 * run.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/graph/checkpoint_phase.hpp>
#include <kestrune/graph/node_executor.hpp>
#include <kestrune/graph/reducer_registry.hpp>

#include "graph/executor_fixtures.hpp"
#include "graph/failure_text.hpp"

namespace kestrune::graph {
namespace {

using executor_fixtures::EventRecorder;
using executor_fixtures::Harness;
using executor_fixtures::joined;
using executor_fixtures::Rendezvous;
using executor_fixtures::StepArgs;
using executor_fixtures::TestNode;
using executor_fixtures::value_of;
using executor_fixtures::writes;
using failure_text::failure_of;

// Attaches a Command (goto target plus channel updates) to a result. The tests use it to show that
// the updates are merged after the node's plain writes.
NodeResult with_command(NodeResult result, std::string goto_node,
                        std::vector<ChannelWrite> updates) {
    result.command = Command{std::move(goto_node), std::move(updates)};
    return result;
}

// The body ignores its input and call index and returns the same result on every call. The result
// is captured by value, so the body outlives the caller's argument.
TestNode::Body answer(NodeResult result) {
    return [result](const NodeInput&, int) { return result; };
}

// The NodeResult is discarded because the tests inspect the state, the args and the store instead.
// The args fields are passed by reference, so just_ran and the coordinator's store are filled in
// place.
std::string run_one(Harness& harness, GraphState& state, StepArgs& args, const std::string& node) {
    try {
        NodeResult result = run_sync(harness.executor->run_one_async(
            node, args.step, state, args.replay, args.coordinator, args.checkpoint_id,
            args.barrier_state, args.just_ran, args.on_event, args.mode, args.context));
        return "ok";
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

// Reports how many results came back, for example "ok 3" for three ready nodes.
std::string run_parallel(Harness& harness, GraphState& state, StepArgs& args,
                         const std::vector<std::string>& nodes) {
    try {
        std::vector<NodeResult> results = run_sync(harness.executor->run_parallel_async(
            nodes, args.step, state, args.replay, args.coordinator, args.checkpoint_id,
            args.barrier_state, args.just_ran, args.on_event, args.mode, args.context));
        return "ok " + std::to_string(results.size());
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

// The task ids of the pending writes, sorted: branches record them in completion order.
std::vector<std::string> task_ids(const std::vector<PendingWrite>& pending) {
    std::vector<std::string> ids;
    for (const PendingWrite& write : pending) ids.push_back(write.task_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

using NodeMap = std::map<std::string, std::unique_ptr<GraphNode>>;
using PolicyFn = std::function<RetryPolicy(const std::string&)>;
// The executor keeps references to the node map and the channel list: temporaries are refused.
static_assert(std::is_constructible_v<NodeExecutor, const NodeMap&, const std::vector<ChannelDef>&,
                                      PolicyFn, asio::thread_pool*, NodeCache*>);
static_assert(!std::is_constructible_v<NodeExecutor, NodeMap, const std::vector<ChannelDef>&,
                                       PolicyFn, asio::thread_pool*, NodeCache*>);
static_assert(!std::is_constructible_v<NodeExecutor, const NodeMap&, std::vector<ChannelDef>,
                                       PolicyFn, asio::thread_pool*, NodeCache*>);
static_assert(!std::is_constructible_v<NodeExecutor, NodeMap, std::vector<ChannelDef>, PolicyFn,
                                       asio::thread_pool*, NodeCache*>);
// Copying is ruled out at compile time as well.
static_assert(!std::is_copy_constructible_v<NodeExecutor>);

// The format is "s<step>:<node>", and a negative step keeps its sign: step -1 with node "x" gives
// "s-1:x".
TEST(NodeExecutorRunOne, TaskIdsNameTheStepAndTheNode) {
    EXPECT_EQ(NodeExecutor::make_task_id(3, "llm"), "s3:llm");
    EXPECT_EQ(NodeExecutor::make_task_id(-1, "x"), "s-1:x");
}

TEST(NodeExecutorRunOne, MergesWritesThenCommandUpdatesAndRecordsThePendingWrite) {
    Harness harness;
    harness.declare("log", "append");
    TestNode& node = harness.add("n", answer(with_command(writes({{"log", json("write")}}), "next",
                                                          {{"log", json("update")}})));
    harness.build();
    auto state = harness.fresh_state();
    StepArgs args;
    args.step = 2;
    EXPECT_EQ(run_one(harness, *state, args, "n"), "ok");
    // The plain write comes first and the command update after it, both through the append
    // reducer.
    EXPECT_EQ(value_of(*state, "log"), "[\"write\",\"update\"]");
    EXPECT_EQ(joined(args.just_ran), "n");
    EXPECT_EQ(node.calls(), 1);
    // Pending writes are kept under thread "t" and checkpoint "parent", the ids StepArgs supplies
    // throughout this file. With step 2 the task id is "s2:n".
    EXPECT_EQ(joined(task_ids(args.store->get_writes("t", "parent"))), "s2:n");
}

TEST(NodeExecutorRunOne, AReplayedResultIsAppliedWithoutRunningOrRecording) {
    Harness harness;
    harness.declare("log", "append");
    TestNode& node = harness.add("n", answer(writes({{"log", json("fresh")}})));
    harness.build();
    auto state = harness.fresh_state();
    StepArgs args;
    EventRecorder recorder;
    args.on_event = recorder.callback();
    // The key must equal the task id the executor derives. StepArgs leaves step at 0 here, so node
    // "n" gives "s0:n".
    args.replay["s0:n"] =
        with_command(writes({{"log", json("recorded")}}), "", {{"log", json("update")}});
    EXPECT_EQ(run_one(harness, *state, args, "n"), "ok");
    // A replayed result is merged into state and listed in just_ran. The node body is not called,
    // no event is emitted and no pending write is recorded.
    EXPECT_EQ(node.calls(), 0);
    EXPECT_EQ(value_of(*state, "log"), "[\"recorded\",\"update\"]");
    EXPECT_EQ(joined(args.just_ran), "n");
    EXPECT_EQ(recorder.joined(), "");
    EXPECT_EQ(args.store->pending_writes_count("t", "parent"), 0u);
}

TEST(NodeExecutorRunOne, ANodeInterruptSavesACheckpointAndCarriesTheNodesText) {
    // A 300-character reason. The check below shows that both reason and what() carry it whole.
    const std::string question(300, 'q');
    for (bool checkpointing : {true, false}) {
        Harness harness;
        harness.declare("x", "overwrite", json(1));
        harness.add("review",
                    [&](const NodeInput&, int) -> NodeResult { throw NodeInterrupt(question); });
        harness.build();
        auto state = harness.fresh_state();
        StepArgs args;
        // The second pass swaps in a coordinator with no thread id; the test expects no checkpoint
        // to be found then.
        if (!checkpointing) args.coordinator = CheckpointCoordinator(args.store, "");
        args.step = 4;
        std::string text;
        try {
            run_sync(harness.executor->run_one_async(
                "review", args.step, *state, args.replay, args.coordinator, args.checkpoint_id,
                args.barrier_state, args.just_ran, args.on_event, args.mode, args.context));
        } catch (const NodeInterrupt& e) {
            text = e.reason + "|" + e.what();
        }
        EXPECT_EQ(text, question + "|" + question);
        // An interrupted node is not listed as having run.
        EXPECT_TRUE(args.just_ran.empty());
        auto saved = args.store->load_latest("t");
        ASSERT_EQ(saved.has_value(), checkpointing);
        if (saved) {
            EXPECT_EQ(saved->phase, CheckpointPhase::node_interrupt);
            EXPECT_EQ(saved->current_node, "review");
            // The checkpoint names the interrupted node both as current and as the only next node,
            // so a resume runs it again at step 4 under parent "parent".
            EXPECT_EQ(joined(saved->next_nodes), "review");
            EXPECT_EQ(saved->parent_id, "parent");
            EXPECT_EQ(saved->step, 4);
        }
    }
}

// Registered once: a reducer that refuses the value "bad".
const std::string& refusing_reducer() {
    // The function-local static's initializer runs once, so the registry gets a single
    // registration however many tests call this function.
    static const std::string name = [] {
        ReducerRegistry::instance().register_reducer(
            "executor_test_refusing", [](const json& current, const json& incoming) {
                if (incoming.is_string() && incoming.get<std::string>() == "bad")
                    throw std::runtime_error("refused");
                // If the current value is not an array, as with a channel that has no initial
                // value, the merge starts from an empty array.
                json merged(current.is_array() ? current : json::array());
                merged.push_back(incoming);
                return merged;
            });
        return std::string("executor_test_refusing");
    }();
    return name;
}

TEST(NodeExecutorRunOne, AFailingMergeStopsAtTheFailingWrite) {
    struct Case {
        std::string label;
        NodeResult result;
        std::string outcome;
    };
    // Case one: "a" merges, "bad" throws, and neither "c" nor the command update is applied, so
    // log is ["a"]. Case two: the write "a" and the update "u" merge before "ghost" throws, so log
    // is ["a","u"]. In both cases the trace stays empty while one pending write remains recorded.
    const std::vector<Case> cases = {
        {"a throwing reducer in the writes",
         with_command(writes({{"log", json("a")}, {"log", json("bad")}, {"log", json("c")}}), "",
                      {{"log", json("u")}}),
         "std::runtime_error: refused log=[\"a\"] trace= pending=1"},
        {"an undeclared channel in the updates",
         with_command(writes({{"log", json("a")}}), "", {{"log", json("u")}, {"ghost", json(1)}}),
         "std::runtime_error: Write to unknown channel: 'ghost'. log=[\"a\",\"u\"] trace= "
         "pending=1"},
    };
    for (const Case& c : cases) {
        Harness harness;
        harness.declare("log", refusing_reducer());
        harness.add("n", answer(c.result));
        harness.build();
        auto state = harness.fresh_state();
        StepArgs args;
        std::string outcome = run_one(harness, *state, args, "n");
        // The channel error's first sentence is enough here.
        outcome = outcome.substr(0, outcome.find(" Declared channels"));
        outcome += " log=" + value_of(*state, "log") + " trace=" + joined(args.just_ran) +
                   " pending=" + std::to_string(args.store->pending_writes_count("t", "parent"));
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

// Three ready nodes on one thread or a pool, the later ones finishing first.
class ParallelStep : public ::testing::TestWithParam<std::size_t> {
  protected:
    // The wrapper makes c finish first, then b, then a. Inline, node i gets 3 - i yields (a 3, b
    // 2, c 1), and fewer yields finish sooner. On a pool, a waits for b and b waits for c.
    void add_three(std::vector<TestNode::Body> bodies) {
        harness.declare("x", "append");
        const std::size_t threads = GetParam();
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + i));
            TestNode::Body body = bodies[i];
            // On one thread, fewer yields finish first; on a pool, each waits for its junior.
            TestNode::Body ordered = [this, i, body, threads](const NodeInput& input, int call) {
                // Node a (i=0) waits for index 1 and b waits for index 2. Node c waits for no one.
                if (threads > 1 && i < 2) wait_for_finish(i + 1);
                NodeResult result;
                try {
                    result = body(input, call);
                } catch (...) {
                    // A node that throws still marks itself finished, so the sibling waiting on it
                    // is not held until the 30-second timeout.
                    mark_finished(i);
                    throw;
                }
                mark_finished(i);
                return result;
            };
            // On a pool the yield count is 0, since the waits alone fix the finishing order.
            harness.add(name, ordered, threads > 1 ? 0 : static_cast<int>(3 - i));
        }
        harness.build(threads);
    }
    // notify_all wakes every waiter; a and b may wait at the same time for different indices.
    void mark_finished(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(std::to_string(i));
        done.notify_all();
    }
    void wait_for_finish(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait is bounded, so a broken order fails the test instead of hanging. After a
        // timeout the node simply proceeds.
        done.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(finished.begin(), finished.end(), std::to_string(i)) != finished.end();
        });
    }

    Harness harness;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> finished;
    // The list order a, b, c is the order in which results must merge.
    const std::vector<std::string> ready{"a", "b", "c"};
};

// The parameter is the thread count: 1 runs the nodes inline, and 4 installs a pool.
INSTANTIATE_TEST_SUITE_P(InlineAndPool, ParallelStep, ::testing::Values(1u, 4u));

TEST_P(ParallelStep, ResultsMergeInListOrderWhateverTheCompletionOrder) {
    add_three(
        {answer(with_command(writes({{"x", json("a-write")}}), "", {{"x", json("a-update")}})),
         answer(writes({{"x", json("b-write")}})), answer(writes({{"x", json("c-write")}}))});
    auto state = harness.fresh_state();
    StepArgs args;
    EXPECT_EQ(run_parallel(harness, *state, args, ready), "ok 3");
    // The nodes finished c, b, a ("2,1,0"), yet the state below merges a's write, a's command
    // update, then b and c.
    EXPECT_EQ(joined(finished), "2,1,0");
    EXPECT_EQ(value_of(*state, "x"), "[\"a-write\",\"a-update\",\"b-write\",\"c-write\"]");
    EXPECT_EQ(joined(args.just_ran), "a,b,c");
    EXPECT_EQ(joined(task_ids(args.store->get_writes("t", "parent"))), "s0:a,s0:b,s0:c");
}

TEST_P(ParallelStep, TheFirstFailureByPositionWinsAndNothingIsApplied) {
    add_three({answer(writes({{"x", json("a")}})),
               [](const NodeInput&, int) -> NodeResult { throw std::runtime_error("b failed"); },
               [](const NodeInput&, int) -> NodeResult { throw NodeInterrupt("c asks"); }});
    auto state = harness.fresh_state();
    StepArgs args;
    EXPECT_EQ(run_parallel(harness, *state, args, ready), "std::runtime_error: b failed");
    EXPECT_EQ(value_of(*state, "x"), "[]");
    EXPECT_TRUE(args.just_ran.empty());
    // The winning failure is an ordinary error, so no checkpoint is written.
    EXPECT_EQ(args.store->size(), 0u);  // no checkpoint
    // Node a succeeded before the step failed, so its pending write stays recorded although
    // nothing was merged.
    EXPECT_EQ(joined(task_ids(args.store->get_writes("t", "parent"))), "s0:a");
}

TEST_P(ParallelStep, AnInterruptSavesTheWholeReadyListAndTheFinishedSiblings) {
    add_three({answer(writes({{"x", json("a")}})), answer(writes({{"x", json("b")}})),
               [](const NodeInput&, int) -> NodeResult { throw NodeInterrupt("need input"); }});
    auto state = harness.fresh_state();
    StepArgs args;
    args.step = 5;
    // failure_of reports the interrupt under the std::runtime_error label.
    EXPECT_EQ(run_parallel(harness, *state, args, ready), "std::runtime_error: need input");
    EXPECT_TRUE(args.just_ran.empty());
    auto saved = args.store->load_latest("t");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->phase, CheckpointPhase::node_interrupt);
    EXPECT_EQ(saved->current_node, "c");
    // The whole ready list is saved as next nodes, not just the interrupting one.
    EXPECT_EQ(joined(saved->next_nodes), "a,b,c");
    EXPECT_EQ(saved->parent_id, "parent");
    // The finished siblings' writes are stored under the new checkpoint as well as under the
    // parent, which lets a resume replay them.
    EXPECT_EQ(joined(task_ids(args.store->get_writes("t", saved->id))), "s5:a,s5:b");
    EXPECT_EQ(joined(task_ids(args.store->get_writes("t", "parent"))), "s5:a,s5:b");
}

TEST(NodeExecutorParallel, ThreeNodesOnAPoolRunAtTheSameTimeWithoutAWarning) {
    Harness harness;
    const std::vector<std::string> ready{"a", "b", "c"};
    Rendezvous together(3);
    harness.declare("x", "append");
    for (const std::string& name : ready) {
        harness.add(name, [&together, name](const NodeInput&, int) {
            // A node writes its own name only if all three arrive together. A serial run would
            // write "alone", so the state check proves concurrency.
            return writes({{"x", json(together.arrive_and_wait() ? name : "alone")}});
        });
    }
    harness.build(4, false, false);
    auto state = harness.fresh_state();
    StepArgs args;
    EventRecorder recorder;
    args.on_event = recorder.callback();
    args.mode = StreamMode::lifecycle;
    testing::internal::CaptureStderr();
    const std::string outcome = run_parallel(harness, *state, args, ready);
    // With a pool installed, the serial fan-out warning must not appear.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(outcome, "ok 3");
    EXPECT_EQ(value_of(*state, "x"), "[\"a\",\"b\",\"c\"]");
    // Lifecycle mode yields six event lines for the three nodes.
    EXPECT_EQ(recorder.lines().size(), 6u);
}

TEST(NodeExecutorParallel, ASingleNodeListRunsAsOneAndRethrowsItsOwnInterrupt) {
    Harness harness;
    harness.declare("x", "append");
    harness.add("n", [](const NodeInput&, int) -> NodeResult { throw NodeInterrupt("wait"); });
    harness.add("m", answer(writes({{"x", json(1)}})));
    harness.build();
    auto state = harness.fresh_state();
    StepArgs args;
    const std::vector<std::string> one{"m"};
    // A one-node list takes the single-node path and records task id "s0:m".
    EXPECT_EQ(run_parallel(harness, *state, args, one), "ok 1");
    EXPECT_EQ(joined(args.just_ran), "m");
    EXPECT_EQ(joined(task_ids(args.store->get_writes("t", "parent"))), "s0:m");

    const std::vector<std::string> interrupting{"n"};
    // The same args are reused; the single node's interrupt is rethrown as-is and its checkpoint
    // lists only "n".
    EXPECT_EQ(run_parallel(harness, *state, args, interrupting), "std::runtime_error: wait");
    auto saved = args.store->load_latest("t");
    ASSERT_TRUE(saved);
    EXPECT_EQ(joined(saved->next_nodes), "n");
}

// A step of three parallel nodes whose last asks for input on its first `interrupts` calls;
// after each interrupt the step resumes from the thread's latest checkpoint, as a resumed run
// does, replaying what is recorded under it.
class ResumedStep {
  public:
    // Node b derives count from state. If b ran again on a resume, the count would be bumped from
    // the restored value instead of replaying the recorded update. Node c throws on calls 0
    // through interrupts - 1.
    explicit ResumedStep(int interrupts) {
        harness.declare("log", "append");
        harness.declare("count", "overwrite", json(0));
        harness.add("a", answer(writes({{"log", json("a")}})));
        harness.add("b", [](const NodeInput& input, int) {
            const int count = input.state->get("count").get<int>();
            return with_command(writes({{"log", json("b")}}), "", {{"count", json(count + 1)}});
        });
        harness.add("c", [interrupts](const NodeInput&, int call) {
            if (call < interrupts) throw NodeInterrupt("c asks " + std::to_string(call));
            return writes({{"log", json("c")}});
        });
        harness.build();
    }

    // Runs until the end; returns the final state and the interrupts met.
    std::string run_to_end() {
        // The first attempt starts from fresh state under parent "root". Each later attempt loads
        // the latest checkpoint, rebuilds state from its channel values, and takes its replay map,
        // checkpoint id and next nodes. The return value is the compact state JSON followed by "
        // [reason]" for each interrupt met.
        auto state = harness.fresh_state();
        std::vector<std::string> ready{"a", "b", "c"};
        std::string interrupts;
        // Five attempts bound the loop; a node that keeps interrupting ends with "never finished".
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::unordered_map<std::string, NodeResult> replay;
            std::string parent = "root";
            if (attempt > 0) {
                ResumeContext resume = coordinator.load_for_resume();
                state = std::make_unique<GraphState>();
                // Channels must be declared by init_state before restore fills in their values.
                harness.executor->init_state(*state);
                state->restore(resume.channel_values);
                replay = resume.replay;
                parent = resume.checkpoint_id;
                ready = resume.next_nodes;
            }
            std::vector<std::string> just_ran;
            // The step stays 0 on every attempt, so task ids recorded before an interrupt, such as
            // "s0:a", match the replay keys.
            std::int32_t step = 0;
            try {
                run_sync(harness.executor->run_parallel_async(ready, step, *state, replay,
                                                              coordinator, parent, barrier_state,
                                                              just_ran, on_event, mode, context));
                return state->serialize().dump(-1) + interrupts;
            } catch (const NodeInterrupt& e) {
                interrupts += " [" + e.reason + "]";
            }
        }
        return "never finished";
    }

    int calls(const std::string& node) {
        // Every node added through harness.add is a TestNode, so the cast holds.
        return static_cast<TestNode&>(*harness.nodes.at(node)).calls();
    }

    Harness harness;
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    // One coordinator on thread "t" serves all attempts: interrupts save into store, and
    // load_for_resume reads the latest save back.
    CheckpointCoordinator coordinator{store, "t"};
    BarrierState barrier_state;
    GraphEventCallback on_event;
    StreamMode mode = StreamMode::all;
    RunContext context;
};

TEST(NodeExecutorParallel, AResumeAfterAnInterruptReplaysTheSiblingsAndEndsInTheSameState) {
    ResumedStep uninterrupted(0);
    const std::string expected = uninterrupted.run_to_end();
    // With 2 interrupts, c throws on calls 0 and 1 and succeeds on call 2. The tail is then " [c
    // asks 0] [c asks 1]".
    for (int interrupts : {1, 2}) {
        ResumedStep interrupted(interrupts);
        std::string tail;
        for (int i = 0; i < interrupts; ++i) tail += " [c asks " + std::to_string(i) + "]";
        EXPECT_EQ(interrupted.run_to_end(), expected + tail) << interrupts << " interrupts";
        // The siblings ran once; their recorded results were replayed on every resume.
        EXPECT_EQ(interrupted.calls("a"), 1);
        EXPECT_EQ(interrupted.calls("b"), 1);
        EXPECT_EQ(interrupted.calls("c"), interrupts + 1);
    }
}

}  // namespace
}  // namespace kestrune::graph
