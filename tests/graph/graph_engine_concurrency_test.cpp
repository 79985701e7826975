/*
 * Drives one compiled engine from many threads, or from several coroutines on one io_context, to
 * check that concurrent runs keep their state apart and that configuration changes racing those
 * runs are either refused or applied whole. Each test compiles a small topology of engine_script
 * nodes from JSON text, usually gives it a worker pool, then starts runs while another thread
 * resizes the pool or swaps retry policies. Each thread reduces its outcome to a string with
 * describe or failure_of and writes it only into its own slot or vector. The main thread compares
 * those slots after joining. Several tests end by checking that runs_in_flight is back to zero
 * once every run has returned.
 */
#include <kestrune/graph/graph_engine.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include "engine_fixtures.hpp"
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::compile_text;
using engine_fixtures::describe;
using engine_fixtures::EventRecorder;
using failure_text::failure_of;

// Ten steps: s0 (with "side" beside it on the pool) to s9, each adding one to "n"; "id" holds
// the run's own input.
std::string ten_steps() {
    // "side" leaves __start__ beside s0, so step 0 runs two nodes in parallel on the pool. It
    // writes only its own channel and has no outgoing edge.
    std::string nodes = R"("side": {"type": "engine_script", "writes": {"side": true}})";
    std::string edges = R"({"from": "__start__", "to": "s0"}, {"from": "__start__", "to": "side"})";
    for (int i = 0; i < 10; ++i) {
        const std::string name = "s" + std::to_string(i);
        nodes += ", \"" + name + R"(": {"type": "engine_script", "increment": "n"})";
        // s0 is entered from __start__, so links are added only from i = 1 on; for example, i = 3
        // adds s2 to s3.
        if (i > 0)
            edges += R"(, {"from": "s)" + std::to_string(i - 1) + R"(", "to": ")" + name + "\"}";
    }
    // "n" starts at 0, so the ten increments leave 10. "id" is set by each run's input and "side"
    // by the side node.
    return R"({"name": "stress", "channels": {"n": {"initial": 0}, "id": {}, "side": {}},
               "nodes": {)" +
           nodes + R"(}, "edges": [)" + edges + "]}";
}

// Every problem found in one thread's chain, or "" when it is whole, ordered and its own.
std::string chain_problems(const std::vector<Checkpoint>& newest_first, const std::string& thread,
                           int id) {
    // Ten steps leave exactly ten checkpoints per thread; any other count means checkpoints were
    // lost or another run's leaked in.
    if (newest_first.size() != 10)
        return thread + ": " + std::to_string(newest_first.size()) + " checkpoints";
    std::string parent;
    for (int step = 0; step < 10; ++step) {
        // The list is newest first, so index 9 - step walks from oldest to newest: step 0 sits at
        // index 9 and step 9 at index 0.
        const Checkpoint& checkpoint = newest_first[9 - step];
        const json channels = checkpoint.channel_values["channels"];
        // Each checkpoint must belong to this thread, carry its own step, point to the previous
        // checkpoint's id (empty at step 0), be completed, hold n = step + 1 and this run's id,
        // and name the next node. For example, step 4 holds n = 5 and next s5, and step 9 names
        // __end__.
        const bool right =
            checkpoint.thread_id == thread && checkpoint.step == step &&
            checkpoint.parent_id == parent && checkpoint.phase == CheckpointPhase::completed &&
            channels["n"]["value"].dump(-1) == std::to_string(step + 1) &&
            channels["id"]["value"].dump(-1) == std::to_string(id) &&
            checkpoint.next_nodes ==
                std::vector<std::string>{step == 9 ? "__end__" : "s" + std::to_string(step + 1)};
        if (!right) return thread + ": step " + std::to_string(step) + " is wrong";
        parent = checkpoint.id;
    }
    return "";
}

// Eight threads each make 125 runs on one shared engine and store, so 1000 chains are written at
// once.
TEST(GraphEngineConcurrencyTest, ManyRunsOfOneEngineKeepTheirCheckpointChainsApart) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine = compile_text(ten_steps(), store);
    engine->set_worker_count(4);
    constexpr int kThreads = 8;
    constexpr int kRunsPerThread = 125;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int r = 0; r < kRunsPerThread; ++r) {
                    // The id is unique across threads: thread 2, run 7 gets 2 * 125 + 7 = 257, so
                    // no two runs share a thread_id.
                    const int id = t * kRunsPerThread + r;
                    RunConfig config;
                    config.thread_id = "stress-" + std::to_string(id);
                    config.input = json::object();
                    config.input["id"] = id;
                    const RunResult result = engine->run(config);
                    if (result.output["channels"]["n"]["value"].dump(-1) != "10") {
                        // Each thread writes only failures[t], and the main thread reads the slots
                        // only after join.
                        failures[t] = config.thread_id + ": wrong result";
                        return;
                    }
                }
            } catch (...) {
                failures[t] = failure_of(std::current_exception());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");

    // 1000 runs of ten steps each must leave exactly 10000 checkpoints, no more and no fewer.
    EXPECT_EQ(store->size(), 10u * kThreads * kRunsPerThread);
    std::string problems;
    for (int id = 0; id < kThreads * kRunsPerThread; ++id) {
        const std::string thread = "stress-" + std::to_string(id);
        // The limit of 100 is far above the ten expected, so surplus checkpoints show up as a
        // wrong count rather than being cut off.
        problems += chain_problems(store->list(thread, 100), thread, id);
        // Collection stops after 200 characters, so one fault repeated across every chain does not
        // yield a thousand messages.
        if (problems.size() > 200) break;
    }
    EXPECT_EQ(problems, "");
    EXPECT_EQ(engine->runs_in_flight(), 0);
}

// Four threads stream the same three-branch graph at once. Each run must merge in list order and
// report exactly ten events to its own recorder, so events from one run never reach another's
// callback.
TEST(GraphEngineConcurrencyTest, ParallelBranchesOnAPoolMergeInListOrder) {
    // b finishes first, but a's writes still come first.
    auto engine = compile_text(R"({"channels": {"log": {"reducer": "append"}},
        "nodes": {"a": {"type": "engine_script", "log": "log", "sleep_ms": 2},
                  "b": {"type": "engine_script", "log": "log"},
                  "c": {"type": "engine_script", "log": "log"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                  {"from": "__start__", "to": "c"}]})");
    engine->set_worker_count(4);
    std::vector<std::string> outcomes(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            EventRecorder recorder;
            const GraphEventCallback callback = recorder.callback();
            const RunResult result = engine->run_stream(RunConfig{}, callback);
            outcomes[t] = describe(result) + " events=" + std::to_string(recorder.lines().size());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& outcome : outcomes) {
        EXPECT_EQ(outcome, "trace=a,b,c log=[\"a\",\"b\",\"c\"] events=10");
    }
}

// The resizer calls set_worker_count continuously while the main thread makes 200 runs. Any
// exception other than the refusal below is recorded, and every run must still produce the full
// trace.
TEST(GraphEngineConcurrencyTest, AResizeRacingRunStartsIsRefusedOrWaitedFor) {
    auto engine = compile_text(R"({"channels": {"log": {"reducer": "append"}},
        "nodes": {"a": {"type": "engine_script", "log": "log"},
                  "b": {"type": "engine_script", "log": "log"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}]})");
    engine->set_worker_count(4);
    const std::string refused =
        "std::logic_error: GraphEngine::set_worker_count called while a run is in flight "
        "\xE2\x80\x94 resizing the executor would drop tasks queued on the old pool. Drain runs "
        "before resizing.";
    std::atomic<bool> running{true};
    // Only the resizer writes this, and it is read only after resizer.join().
    std::vector<std::string> wrong;  // what the resizing thread saw besides the two outcomes
    std::thread resizer([&] {
        while (running.load()) {
            try {
                engine->set_worker_count(4);
            } catch (...) {
                const std::string outcome = failure_of(std::current_exception());
                if (outcome != refused) wrong.push_back(outcome);
            }
        }
    });
    std::vector<std::string> results;
    for (int i = 0; i < 200; ++i) {
        const std::string result = describe(engine->run(RunConfig{}));
        if (result != R"(trace=a,b log=["a","b"])") results.push_back(result);
    }
    // The loop is stopped and joined before wrong is read, so no push_back can still be in
    // progress.
    running = false;
    resizer.join();
    EXPECT_EQ(results, std::vector<std::string>{});
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(engine->runs_in_flight(), 0);
}

// The resizer tries again while each run's completion handler runs: the run has ended, but its
// teardown goes on around the handler. A resize it lets through must find nothing of the run
// still using the old pool.
TEST(GraphEngineConcurrencyTest, AResizeDuringARunsTeardownFindsNothingOfItOnTheOldPool) {
    auto engine = compile_text(R"({"channels": {"log": {"reducer": "append"}},
        "nodes": {"a": {"type": "engine_script", "log": "log"},
                  "b": {"type": "engine_script", "log": "log"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}]})");
    engine->set_worker_count(4);
    const std::string refused =
        "std::logic_error: GraphEngine::set_worker_count called while a run is in flight "
        "\xE2\x80\x94 resizing the executor would drop tasks queued on the old pool. Drain runs "
        "before resizing.";
    std::atomic<bool> running{true};
    std::atomic<int> attempts{0};
    std::vector<std::string> wrong;  // what the resizing thread saw besides the two outcomes
    std::thread resizer([&] {
        while (running.load()) {
            try {
                engine->set_worker_count(4);
            } catch (...) {
                const std::string outcome = failure_of(std::current_exception());
                if (outcome != refused) wrong.push_back(outcome);
            }
            // Every try is counted, refused or not, so the completion handler below can wait on a
            // whole attempt.
            attempts.fetch_add(1);
        }
    });
    std::vector<std::string> results;
    for (int i = 0; i < 50; ++i) {
        // A fresh loop per run means loop.run() returns only after that run, its handler and its
        // teardown have finished.
        asio::io_context loop;
        asio::co_spawn(loop, engine->run_async(RunConfig{}),
                       [&](std::exception_ptr e, RunResult result) {
                           const std::string outcome = e ? failure_of(e) : describe(result);
                           if (outcome != R"(trace=a,b log=["a","b"])") results.push_back(outcome);
                           // One whole attempt of the resizer falls inside the teardown.
                           const int seen = attempts.load();
                           while (attempts.load() < seen + 2) std::this_thread::yield();
                       });
        loop.run();
    }
    running = false;
    resizer.join();
    EXPECT_EQ(results, std::vector<std::string>{});
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(engine->runs_in_flight(), 0);
}

// Two failing branches on the pool read their policies while another thread keeps changing
// them: every node run keeps to one of the policies set, 1 or 2 retries.
TEST(GraphEngineConcurrencyTest, RetryPoliciesChangedWhileRunsGoOnApplyWhole) {
    // Both nodes throw "down" on every attempt, so every run exhausts its retries and fails.
    auto engine = compile_text(R"({"channels": {"log": {"reducer": "append"}},
        "nodes": {"a": {"type": "engine_script", "fail": "down"},
                  "b": {"type": "engine_script", "fail": "down"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}]})");
    engine->set_worker_count(4);
    auto policy = [](int retries) {
        RetryPolicy p;
        p.max_retries = retries;
        p.initial_delay_ms = 0;
        return p;
    };
    engine->set_retry_policy(policy(1));
    std::atomic<bool> running{true};
    std::thread changer([&] {
        for (int i = 0; running.load(); ++i) {
            // The global policy alternates between 1 and 2 retries while b's alternates the other
            // way, so each iteration changes the value both nodes read. The third call sets
            // policies for n0 to n15, names no node in this graph carries.
            engine->set_retry_policy(policy(1 + i % 2));
            engine->set_node_retry_policy("b", policy(1 + (i + 1) % 2));
            engine->set_node_retry_policy("n" + std::to_string(i % 16), policy(0));
        }
    });
    std::vector<std::string> wrong;
    for (int i = 0; i < 100; ++i) {
        EventRecorder recorder;
        const GraphEventCallback callback = recorder.callback();
        std::string outcome = "(nothing thrown)";
        try {
            engine->run_stream(RunConfig{}, callback);
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        // Every run must end with the node's own error after its retries, whichever policy it
        // picked up.
        if (outcome != "std::runtime_error: down") wrong.push_back(outcome);
        for (const GraphEvent& event : recorder.events()) {
            if (event.type != GraphEventType::node_error || !event.data.contains("attempts")) {
                continue;
            }
            const std::string attempts = event.data["attempts"].dump(-1);
            // With max_retries of 1 or 2, a node makes 2 or 3 attempts, so any other count means a
            // run combined or lost the settings being changed.
            if (attempts != "2" && attempts != "3") wrong.push_back(event.node + " " + attempts);
        }
    }
    running = false;
    changer.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
    // Once the changer has stopped, a policy set for b must read back exactly.
    engine->set_node_retry_policy("b", policy(3));
    EXPECT_EQ(engine->get_retry_policy("b").max_retries, 3);
    EXPECT_EQ(engine->runs_in_flight(), 0);
}

// Four runs share one single-threaded loop and no pool is set. Each node sleeps 1 ms, so the loop
// interleaves the runs.
TEST(GraphEngineConcurrencyTest, AwaitedRunsInterleaveOnOneLoop) {
    auto engine = compile_text(R"({"channels": {"n": {"initial": 0}},
        "nodes": {"a": {"type": "engine_script", "increment": "n", "sleep_ms": 1},
                  "b": {"type": "engine_script", "increment": "n", "sleep_ms": 1}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]})");
    asio::io_context loop;
    std::vector<std::string> outcomes(4);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        asio::co_spawn(loop, engine->run_async(RunConfig{}),
                       [&outcomes, i](std::exception_ptr e, RunResult result) {
                           outcomes[i] = e ? failure_of(e) : describe(result);
                       });
    }
    loop.run();
    // Each run increments its own n twice, so any value other than 2 means the interleaved runs
    // shared state.
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "trace=a,b n=2");
}

}  // namespace
}  // namespace kestrune::graph
