/*
 * Tests how GraphEngine pauses and resumes threads checkpointed in an InMemoryCheckpointStore. It
 * covers interrupts before or after listed nodes, a spent step budget, and interrupts raised by a
 * node itself. Most cases run a thread, resume it until it is no longer interrupted, and compare
 * every rendered result plus the checkpoint chain. The chain is printed as entries of step, phase,
 * a node name and the next nodes. Other tests cover the interrupt event and its checkpoint id, the
 * user message a resume value becomes, what resume refuses, awaitable resumes, a finished thread,
 * and pauses that must leave the final state unchanged. Two store subclasses change save and
 * put_writes to show how the engine copes with what a store keeps or fails to keep.
 */
#include <kestrune/graph/graph_engine.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include "engine_fixtures.hpp"
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::channel_values;
using engine_fixtures::compile_text;
using engine_fixtures::describe;
using engine_fixtures::describe_chain;
using engine_fixtures::edge;
using engine_fixtures::EventRecorder;
using engine_fixtures::joined;
using engine_fixtures::node;
using engine_fixtures::run_count;
using engine_fixtures::topology;
using failure_text::failure_of;

// Start to a, then b, then c: three sequential steps, numbered 0, 1 and 2 in the checkpoint chain.
const std::string kLinear = edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "c");
const std::string kLinearNodes = node("a") + "," + node("b") + "," + node("c");

// A run, then resumes until the thread is no longer interrupted (at most four), each with the
// resume value; the results in order.
std::vector<RunResult> run_and_resume(GraphEngine& engine, const std::string& thread,
                                      const json& input, const json& resume_value,
                                      int max_steps = 50) {
    RunConfig config;
    config.thread_id = thread;
    config.input = input;
    // The budget applies only to this first run, because resume takes no RunConfig.
    config.max_steps = max_steps;
    std::vector<RunResult> results = {engine.run(config)};
    // An empty callback, so the resumes report no events.
    const GraphEventCallback none;
    // Resumes while the last result is interrupted, at most four times. When max_steps is below 50
    // the first resume happens even without an interrupt, because a spent budget ends the run
    // uninterrupted but leaves next nodes to run. For example, max_steps 1 on the linear graph
    // gives a run of a, then one resume that runs b and c.
    for (int i = 0; i < 4 && (results.back().interrupted || (i == 0 && max_steps < 50)); ++i) {
        results.push_back(engine.resume(thread, resume_value, none));
    }
    return results;
}

std::string describe_all(const std::vector<RunResult>& results) {
    std::vector<std::string> parts;
    for (const RunResult& result : results) parts.push_back(describe(result));
    return joined(parts, " | ");
}

struct Case {
    std::string label;
    std::string topology;
    int max_steps;
    // Rendered as each result's describe text joined by " | ", then " # " and describe_chain of
    // the history.
    std::string outcome;  // every result, then the checkpoint chain
};

TEST(GraphEnginePauseTest, EveryPhaseResumesWhereItStopped) {
    // In the expected chains, a before entry names the paused node as its own next node so the
    // resume runs it, and an after entry names the following step's nodes. With
    // "interrupt_before": ["b", "a"] and both ready at step 0, the pause reports a and no node has
    // run yet.
    const std::vector<Case> cases = {
        {"before: the paused node runs first, without pausing again",
         topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b"])"), 50,
         "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0 interrupted=b | "
         "trace=b,c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0 # "
         "0:completed:a->b 1:before:b->b 1:completed:b->c 2:completed:c->__end__"},
        {"before at two steps: the resumed run pauses again before the later node",
         topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b", "c"])"), 50,
         "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0 interrupted=b | "
         "trace=b __route__=null;item=null;log=[\"a\",\"b\"];messages=[];n=0 interrupted=c | "
         "trace=c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0 # "
         "0:completed:a->b 1:before:b->b 1:completed:b->c 2:before:c->c 2:completed:c->__end__"},
        {"before: the first listed ready node wins and the whole list is saved",
         topology(node("a") + "," + node("b"),
                  edge("__start__", "a") + "," + edge("__start__", "b"),
                  R"(, "interrupt_before": ["b", "a"])"),
         50,
         "trace= __route__=null;item=null;log=[];messages=[];n=0 interrupted=a | "
         "trace=a,b __route__=null;item=null;log=[\"a\",\"b\"];messages=[];n=0 # "
         "0:before:a->a,b 0:completed:b->__end__"},
        {"after: the run continues at the next step",
         topology(kLinearNodes, kLinear, R"(, "interrupt_after": ["b"])"), 50,
         "trace=a,b __route__=null;item=null;log=[\"a\",\"b\"];messages=[];n=0 interrupted=b | "
         "trace=c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0 # "
         "0:completed:a->b 1:after:b->c 2:completed:c->__end__"},
        {"after a branch: the next nodes follow the condition on the state after the step",
         topology(node("a", R"("writes": {"__route__": "r"})") + "," + node("l") + "," + node("r"),
                  edge("__start__", "a") +
                      R"(, {"from": "a", "condition": "route_channel",
                            "routes": {"l": "l", "r": "r"}})",
                  R"(, "interrupt_after": ["a"])"),
         50,
         "trace=a __route__=\"r\";item=null;log=[\"a\"];messages=[];n=0 interrupted=a | "
         "trace=r __route__=\"r\";item=null;log=[\"a\",\"r\"];messages=[];n=0 # "
         "0:after:a->r 1:completed:r->__end__"},
        {"completed: a spent budget resumes with the nodes that would have run",
         topology(kLinearNodes, kLinear), 1,
         "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0 | "
         "trace=b,c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0 # "
         "0:completed:a->b 1:completed:b->c 2:completed:c->__end__"},
        {"after, then before at the next step: the resumed run still pauses before",
         topology(kLinearNodes, kLinear,
                  R"(, "interrupt_after": ["a"], "interrupt_before": ["b"])"),
         50,
         "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0 interrupted=a | "
         "trace= __route__=null;item=null;log=[\"a\"];messages=[];n=0 interrupted=b | "
         "trace=b,c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0 # "
         "0:after:a->b 1:before:b->b 1:completed:b->c 2:completed:c->__end__"},
        {"completed, then before at the next step: the resumed run still pauses before",
         topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b"])"), 1,
         "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0 | "
         "trace= __route__=null;item=null;log=[\"a\"];messages=[];n=0 interrupted=b | "
         "trace=b,c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0 # "
         "0:completed:a->b 1:before:b->b 1:completed:b->c 2:completed:c->__end__"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case gets its own thread id, and a fresh engine and store, so chains from different
        // cases never mix.
        const std::string thread = "phases" + std::to_string(i);
        std::string outcome;
        try {
            auto engine = compile_text(c.topology, std::make_shared<InMemoryCheckpointStore>());
            const std::vector<RunResult> results =
                run_and_resume(*engine, thread, json(), json(), c.max_steps);
            outcome = describe_all(results) + " # " +
                      describe_chain(engine->get_state_history(thread, 100));
        } catch (...) {
            // A throw from any case becomes that case's outcome text, so later cases still run.
            outcome = failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

TEST(GraphEnginePauseTest, APauseReportsItsCheckpointAndSendsOneInterruptEvent) {
    auto engine = compile_text(topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b"])"),
                               std::make_shared<InMemoryCheckpointStore>());
    EventRecorder recorder;
    const GraphEventCallback callback = recorder.callback();
    RunConfig config;
    config.thread_id = "event";
    config.stream_mode = StreamMode::lifecycle;
    // Lifecycle streaming reports node starts and ends plus the interrupt.
    const RunResult result = engine->run_stream(config, callback);

    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(result.interrupt_value.dump(-1), R"({"message":"Interrupt before node: b"})");
    const std::vector<Checkpoint> history = engine->get_state_history("event", 10);
    // Two checkpoints: a's completed step and the pause before b. The result names the newer one,
    // and its parent is the older one.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(result.checkpoint_id, history[0].id);
    EXPECT_EQ(history[0].parent_id, history[1].id);
    // b never starts, and exactly one interrupt event follows a's start and end, carrying the
    // phase and the same checkpoint id as the result.
    EXPECT_EQ(joined(recorder.lines(), "\n"),
              "node_start a null\nnode_end a null\ninterrupt b {\"phase\":\"before\","
              "\"checkpoint_id\":\"" +
                  history[0].id + "\"}");
}

TEST(GraphEnginePauseTest, WithoutCheckpointingTheInterruptListsAreIgnored) {
    const std::string text =
        topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b"], "interrupt_after": ["a"])");
    auto no_store = compile_text(text);
    RunConfig config;
    config.thread_id = "ignored";
    // Without a store the interrupt lists have no effect, and the run goes straight through a, b
    // and c.
    EXPECT_EQ(describe(no_store->run(config)),
              "trace=a,b,c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0");
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto no_thread = compile_text(text, store);
    // With a store but no thread id the run neither pauses nor saves a checkpoint.
    EXPECT_FALSE(no_thread->run(RunConfig{}).interrupted);
    EXPECT_EQ(store->size(), 0u);
}

TEST(GraphEnginePauseTest, ResumeWritesItsValueAsOneUserMessage) {
    struct Row {
        std::string label;
        json value;
        std::string messages;
    };
    const std::vector<Row> rows = {
        {"a string as its text", json("go on"), R"([{"role":"user","content":"go on"}])"},
        {"an object as its compact text", json::parse(R"({"ok": true})"),
         R"([{"role":"user","content":"{\"ok\":true}"}])"},
        {"null writes nothing", json(), "[]"},
    };
    // Each row pauses a fresh thread before b, then resumes it with the row's value. A string is
    // appended as the user message text, other JSON as its compact dump, and null appends nothing.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto engine =
            compile_text(topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b"])"),
                         std::make_shared<InMemoryCheckpointStore>());
        const std::string thread = "value" + std::to_string(i);
        RunConfig config;
        config.thread_id = thread;
        engine->run(config);
        const RunResult result = engine->resume(thread, rows[i].value, {});
        EXPECT_EQ(result.output["channels"]["messages"]["value"].dump(-1), rows[i].messages)
            << rows[i].label;
    }
}

// A store of the application's own that keeps no next nodes.
class NoNextNodesStore : public InMemoryCheckpointStore {
  public:
    void save(const Checkpoint& checkpoint) override {
        // Saves a copy with next_nodes cleared, so any checkpoint loaded back lists no next nodes.
        Checkpoint kept = checkpoint;
        kept.next_nodes.clear();
        InMemoryCheckpointStore::save(kept);
    }
};

TEST(GraphEnginePauseTest, ResumeRefusesWhatItCannotResume) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    const std::string linear = topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b"])");
    auto engine = compile_text(linear, store);
    auto without_store = compile_text(linear);
    // A paused and edited thread whose store returns no next nodes: there is nothing to resume,
    // and the edit must stay the thread's latest state.
    auto forgetful_store = std::make_shared<NoNextNodesStore>();
    auto forgetful = compile_text(linear, forgetful_store);
    RunConfig paused;
    paused.thread_id = "forgetful";
    forgetful->run(paused);
    // The edit adds an "updated" checkpoint after the pause. Its id is read back so the expected
    // error text can name it.
    forgetful->update_state("forgetful", json::parse(R"({"item": "edited"})"), "");
    const std::string edited_id = forgetful_store->load_latest("forgetful")->id;
    // Shares the main store but declares no channels. Thread "plain" pauses before b, so a resume
    // value has no messages channel to go to.
    auto without_messages = compile_text(
        R"({"nodes": {"a": {"type": "engine_script"}, "b": {"type": "engine_script"}},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}],
            "interrupt_before": ["b"]})",
        store);
    RunConfig config;
    config.thread_id = "plain";
    without_messages->run(config);
    // A thread saved under the empty id (by a store's own means) is still not resumed.
    Checkpoint blank;
    blank.id = "blank";
    blank.next_nodes = {"a"};
    store->save(blank);

    EventRecorder recorder;
    const GraphEventCallback callback = recorder.callback();
    struct Row {
        std::string label;
        std::function<void()> action;
        std::string outcome;
    };
    // Each action is expected to throw the message in its row, and none of them should run a node
    // or save a checkpoint.
    const std::vector<Row> rows = {
        {"no store", [&] { without_store->resume("t", json("x"), callback); },
         "std::runtime_error: Cannot resume: no checkpoint store configured"},
        {"unknown thread", [&] { engine->resume("nobody", json(), callback); },
         "std::runtime_error: No checkpoint found for thread: nobody"},
        {"the empty thread id", [&] { engine->resume("", json("x"), callback); },
         "std::runtime_error: No checkpoint found for thread: "},
        {"a resume value without a messages channel",
         [&] { without_messages->resume("plain", json("x"), callback); },
         "std::runtime_error: Write to unknown channel: 'messages'. Declared channels: (none "
         "\xE2\x80\x94 no channels declared in the graph definition). Channel names are "
         "case-sensitive; add it to the graph definition's \"channels\" block before writing. "
         "See docs/troubleshooting.md \"Write to unknown channel\"."},
        {"a latest checkpoint without next nodes",
         [&] { forgetful->resume("forgetful", json("x"), callback); },
         "std::runtime_error: Cannot resume thread 'forgetful': its latest checkpoint '" +
             edited_id + "' lists no next nodes"},
    };
    for (const Row& row : rows) {
        std::string outcome = "(nothing thrown)";
        try {
            row.action();
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, row.outcome) << row.label;
    }
    // No refused resume emits an event through the recorder's callback.
    EXPECT_TRUE(recorder.lines().empty());
    // The failed resume of "plain" leaves its chain at the two checkpoints from the first run.
    EXPECT_EQ(describe_chain(store->list("plain", 10)), "0:completed:a->b 1:before:b->b");
    // Every saved entry shows empty next nodes, and the edited checkpoint is still the latest,
    // holding item "edited".
    EXPECT_EQ(describe_chain(forgetful_store->list("forgetful", 10)),
              "0:completed:a-> 1:before:b-> 1:updated:b->");
    EXPECT_EQ(channel_values(*forgetful->get_state("forgetful")),
              R"(__route__=null;item="edited";log=["a"];messages=[];n=0)");
    // A resume that throws does not leave a run counted as in flight.
    EXPECT_EQ(engine->runs_in_flight() + without_messages->runs_in_flight(), 0);
}

// Temporaries handed to the awaitable forms are copied into them: awaited at once, or kept and
// awaited after every argument is gone.
TEST(GraphEnginePauseTest, AwaitableResumeTakesTemporaries) {
    auto engine = compile_text(topology(kLinearNodes, kLinear, R"(, "interrupt_before": ["b"])"),
                               std::make_shared<InMemoryCheckpointStore>());
    for (const std::string thread : {"t1", "t2"}) {
        RunConfig config;
        config.thread_id = thread;
        // Both threads pause before b, so each resume runs b and c.
        ASSERT_TRUE(engine->run(config).interrupted);
    }
    EventRecorder recorder;
    // asio::awaitable is lazy: kept does nothing until it is awaited second, after the temporary
    // string and json built on this line are gone.
    asio::awaitable<RunResult> kept = engine->resume_async(std::string("t2"), json("later"), {});
    std::vector<RunResult> results;
    std::exception_ptr failure;
    auto body = [&]() -> asio::awaitable<void> {
        // t1's resume uses the recorder, so it produces events. kept has an empty callback.
        results.push_back(co_await engine->resume_async("t1", json("now"), recorder.callback()));
        results.push_back(co_await std::move(kept));
    };
    asio::io_context loop;
    asio::co_spawn(loop, body, [&failure](std::exception_ptr e) { failure = e; });
    // Runs both resumes to completion. Any exception reaches the completion handler and is
    // reported by the next assertion.
    loop.run();
    ASSERT_FALSE(failure) << failure_of(failure);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(joined(results[0].execution_trace, ","), "b,c");
    EXPECT_EQ(results[0].output["channels"]["messages"]["value"].dump(-1),
              R"([{"role":"user","content":"now"}])");
    EXPECT_EQ(results[1].output["channels"]["messages"]["value"].dump(-1),
              R"([{"role":"user","content":"later"}])");
    EXPECT_FALSE(recorder.lines().empty());
}

TEST(GraphEnginePauseTest, AFinishedThreadIsAnsweredWithItsStoredState) {
    auto engine = compile_text(topology(node("a"), edge("__start__", "a")),
                               std::make_shared<InMemoryCheckpointStore>());
    RunConfig config;
    config.thread_id = "done";
    // The single node finishes, so the thread's latest checkpoint lists no next nodes.
    const RunResult finished = engine->run(config);
    EventRecorder recorder;
    // Resuming a finished thread returns the stored state: the same checkpoint, an empty trace, no
    // final_response, no events and no new checkpoint. The resume value is not written.
    const RunResult again = engine->resume("done", json("ignored"), recorder.callback());

    EXPECT_FALSE(again.interrupted);
    EXPECT_EQ(again.checkpoint_id, finished.checkpoint_id);
    EXPECT_TRUE(again.execution_trace.empty());
    EXPECT_FALSE(again.output.contains("final_response"));
    EXPECT_EQ(channel_values(again.output), channel_values(finished.output));
    EXPECT_TRUE(recorder.lines().empty());
    EXPECT_EQ(engine->get_state_history("done", 10).size(), 1u);
}

TEST(GraphEnginePauseTest, ANodeInterruptPausesAndTheResumeRerunsOnlyThatNode) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    // a asks for approval until "approved" is true; b beside it runs once.
    const std::string text = R"({"channels": {"log": {"reducer": "append"}, "approved": {}},
        "nodes": {
          "a": {"type": "engine_script", "log": "log", "tag": "pause_test.ni",
                "interrupt": "need approval", "interrupt_unless": "approved"},
          "b": {"type": "engine_script", "log": "log", "tag": "pause_test.ni"},
          "c": {"type": "engine_script", "log": "log", "tag": "pause_test.ni"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"},
                  {"from": "a", "to": "c"}]})";
    auto engine = compile_text(text, store);
    RunConfig config;
    config.thread_id = "approval";
    const RunResult paused = engine->run(config);
    EXPECT_TRUE(paused.interrupted);
    // In this case interrupt_node holds the interrupt's reason text, not the node's name.
    EXPECT_EQ(paused.interrupt_node, "need approval");
    EXPECT_EQ(paused.interrupt_value.dump(-1),
              R"({"reason":"need approval","type":"NodeInterrupt"})");
    EXPECT_EQ(paused.checkpoint_id, store->load_latest("approval")->id);
    // A single node_interrupt checkpoint at step 0 that still lists both a and b as next nodes,
    // although b already ran.
    EXPECT_EQ(describe_chain(engine->get_state_history("approval", 10)), "0:node_interrupt:a->a,b");

    // Still not approved: the same pause again, b replayed rather than run.
    EXPECT_EQ(engine->resume("approval", json(), {}).interrupt_node, "need approval");
    // Setting "approved" lets a finish on the next resume. b is replayed from its recorded result,
    // and c then runs.
    engine->update_state("approval", json::parse(R"({"approved": true})"), "");
    const RunResult resumed = engine->resume("approval", json(), {});
    EXPECT_EQ(describe(resumed), "trace=a,b,c approved=true;log=[\"a\",\"b\",\"c\"]");
    // b executed once in total. a executed three times: in the first run, in the unapproved resume
    // and in the approved resume.
    EXPECT_EQ(run_count("pause_test.ni", "b"), 1);
    EXPECT_EQ(run_count("pause_test.ni", "a"), 3);

    // Without checkpointing the interrupt is a result with no checkpoint.
    auto no_store = compile_text(text);
    const RunResult plain = no_store->run(RunConfig{});
    EXPECT_TRUE(plain.interrupted);
    // The run still reports interrupted, but its checkpoint id is empty.
    EXPECT_EQ(plain.checkpoint_id, "");
}

// A store whose put_writes fails once, at the call numbered `failing` (counted from 0).
class OnePutFails : public InMemoryCheckpointStore {
  public:
    explicit OnePutFails(int failing) : failing_(failing) {}
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override {
        // puts_ counts every call, including the failing one, so with failing 2 only the third
        // call throws and every later call passes through.
        if (puts_++ == failing_) throw std::runtime_error("store down");
        InMemoryCheckpointStore::put_writes(thread_id, checkpoint_id, write);
    }

  private:
    int failing_;
    int puts_ = 0;
};

TEST(GraphEnginePauseTest, ANodeInterruptRecordsTheSiblingsBeforeItsCheckpoint) {
    // s fans out to a, b and c; b interrupts once. a's and c's results are the first two puts,
    // recorded under s's checkpoint; the third is the first of their records for the pause.
    auto store = std::make_shared<OnePutFails>(2);
    const std::string tag = R"("tag": "pause_test.record_first")";
    auto engine =
        compile_text(topology(node("s") + "," + node("a", tag) + "," +
                                  node("b", tag + R"(, "interrupt": "ask", "interrupt_times": 1)") +
                                  "," + node("c", tag),
                              edge("__start__", "s") + "," + edge("s", "a") + "," + edge("s", "b") +
                                  "," + edge("s", "c")),
                     store);
    RunConfig config;
    config.thread_id = "record_first";
    std::string outcome = "(nothing thrown)";
    try {
        engine->run(config);
    } catch (...) {
        outcome = failure_of(std::current_exception());
    }
    // The store failure propagates out of run, so the node interrupt is never saved.
    EXPECT_EQ(outcome, "std::runtime_error: store down");

    // The pause was never saved: the step resumes from s's checkpoint, which holds a and c.
    const std::optional<Checkpoint> latest = store->load_latest("record_first");
    ASSERT_TRUE(latest);
    // The latest checkpoint is still s's completed one, holding the two writes recorded for a and
    // c.
    EXPECT_EQ(latest->phase, CheckpointPhase::completed);
    EXPECT_EQ(store->pending_writes_count("record_first", latest->id), 2u);
    // The resumed step traces a, b and c, but a and c come from their recorded writes: only b
    // executes again, so it has two executions in total.
    const RunResult resumed = engine->resume("record_first", json(), {});
    EXPECT_EQ(describe(resumed),
              R"(trace=a,b,c __route__=null;item=null;log=["s","a","b","c"];messages=[];n=0)");
    EXPECT_EQ(run_count("pause_test.record_first", "a"), 1);
    EXPECT_EQ(run_count("pause_test.record_first", "b"), 2);
    EXPECT_EQ(run_count("pause_test.record_first", "c"), 1);
}

// The same graph run straight through and with a pause after `paused` and a resume: the end
// states and the traces put together agree.
void expect_pause_changes_nothing(const std::string& nodes, const std::string& edges,
                                  const std::string& paused, const std::string& label) {
    // The reference run has no store and no interrupts.
    auto straight = compile_text(topology(nodes, edges));
    const RunResult expected = straight->run(RunConfig{});

    // The same graph with a pause after the named node, checkpointed so that it can be resumed.
    auto pausing =
        compile_text(topology(nodes, edges, R"(, "interrupt_after": [")" + paused + "\"]"),
                     std::make_shared<InMemoryCheckpointStore>());
    RunConfig config;
    config.thread_id = label;
    const RunResult first = pausing->run(config);
    ASSERT_TRUE(first.interrupted) << label;
    const RunResult second = pausing->resume(label, json(), {});
    // The first run's trace followed by the resume's trace must equal the straight trace, and the
    // resume's output must equal the straight output exactly.
    std::vector<std::string> trace = first.execution_trace;
    trace.insert(trace.end(), second.execution_trace.begin(), second.execution_trace.end());
    EXPECT_EQ(joined(trace), joined(expected.execution_trace)) << label;
    EXPECT_EQ(second.output.dump(-1), expected.output.dump(-1)) << label;
}

TEST(GraphEnginePauseTest, APauseAfterANodeKeepsItsCommandAndItsBarrierArrivals) {
    // a's goto names c besides its edge to b. The resumed step must follow the command just as the
    // straight run does.
    expect_pause_changes_nothing(node("a", R"("goto": "c")") + "," + node("b") + "," + node("c"),
                                 edge("__start__", "a") + "," + edge("a", "b"), "a",
                                 "a command jump");
    // j waits for a and b2. a arrives at step 0, before the pause, and b2 arrives at step 1, after
    // the resume, so a's arrival must survive the pause.
    expect_pause_changes_nothing(node("a") + "," + node("b") + "," + node("b2") + "," +
                                     node("j", R"("barrier": {"wait_for": ["a", "b2"]})"),
                                 edge("__start__", "a") + "," + edge("__start__", "b") + "," +
                                     edge("a", "j") + "," + edge("b", "b2") + "," + edge("b2", "j"),
                                 "a", "an AND-join");
    // Here both of j's sources arrive in the paused step itself, so both arrivals must be kept for
    // j to run after the resume.
    expect_pause_changes_nothing(
        node("a") + "," + node("b") + "," + node("j", R"("barrier": {"wait_for": ["a", "b"]})"),
        edge("__start__", "a") + "," + edge("__start__", "b") + "," + edge("a", "j") + "," +
            edge("b", "j"),
        "a", "an AND-join whose sources arrive in the paused step");
}

}  // namespace
}  // namespace kestrune::graph
