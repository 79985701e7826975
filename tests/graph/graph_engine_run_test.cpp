/*
 * Exercises the graph engine end to end by compiling JSON topologies with the fixture helpers,
 * running them and comparing what comes back. Most tests are tables: each row is compiled into an
 * engine and run with a RunConfig, and the outcome is either describe(result), which gives the
 * node trace and the channel values, or a shortened failure text. Two checkpoint stores are built
 * on the in-memory one. The first changes the checkpoints it loads. The second logs which form,
 * synchronous or awaitable, of each operation is called, and it can refuse saves whose parent is
 * stale. A node type registered with NodeFactory shows how nodes reach the engine's key-value
 * store through the run context. Tests that share one store across runs or engines keep them apart
 * by thread id.
 */
#include <kestrune/graph/graph_engine.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/checkpoint_store.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/in_memory_store.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/sentinel_names.hpp>
#include "engine_fixtures.hpp"
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::compile_text;
using engine_fixtures::describe;
using engine_fixtures::describe_chain;
using engine_fixtures::edge;
using engine_fixtures::EventRecorder;
using engine_fixtures::joined;
using engine_fixtures::node;
using engine_fixtures::topology;
using failure_text::failure_of;
using failure_text::thrown_message;

// The failure's class and text, cut before a registry's list of names.
std::string short_failure(const std::exception_ptr& failure) {
    // failure_of gives the failure's class and message, for example "std::runtime_error: boom".
    const std::string text = failure_of(failure);
    // When ". Available" is not in the text, find returns npos and substr(0, npos) keeps the whole
    // text. Only registry errors that go on to list names are cut short.
    return text.substr(0, text.find(". Available"));
}

// One row of the run table. The input is parsed as JSON and put into RunConfig::input. max_steps
// is the step budget, and the expected outcome depends on it.
struct Case {
    std::string label;
    std::string topology;
    std::string input;
    int max_steps;
    std::string outcome;  // describe(result), or the failure
};

TEST(GraphEngineRunTest, GraphsRunToTheirEnd) {
    // A conditional edge from "a" whose route key is looked up in "routes". It is shared by the
    // two branch cases, which differ only in the key that node a writes to __route__.
    const std::string branch =
        R"({"from": "a", "condition": "route_channel", "routes": {"left": "l", "right": "r"}})";
    // In these cases the routes have the keys "left" and "right". Because "right" is the greater
    // key, the unknown key "zzz" goes to r. In the barrier case, a arrives at step 0 and b2 at
    // step 1, so j runs only after both. In the cycle case a budget of 3 runs a, b and a, and n is
    // incremented once per run of a, which gives 2. With a budget of 0, the input's n=7 is
    // applied, and "other" is not a channel, so it does not show up in describe.
    const std::vector<Case> cases = {
        {"linear",
         topology(node("a") + "," + node("b"),
                  edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "__end__")),
         "null", 50, "trace=a,b __route__=null;item=null;log=[\"a\",\"b\"];messages=[];n=0"},
        {"a branch follows its condition's route key",
         topology(
             node("a", R"("writes": {"__route__": "right"})") + "," + node("l") + "," + node("r"),
             edge("__start__", "a") + "," + branch),
         "null", 50, "trace=a,r __route__=\"right\";item=null;log=[\"a\",\"r\"];messages=[];n=0"},
        {"an unknown route key takes the greatest key's target",
         topology(
             node("a", R"("writes": {"__route__": "zzz"})") + "," + node("l") + "," + node("r"),
             edge("__start__", "a") + "," + branch),
         "null", 50, "trace=a,r __route__=\"zzz\";item=null;log=[\"a\",\"r\"];messages=[];n=0"},
        {"a barrier waits for arrivals across steps",
         topology(node("a") + "," + node("b") + "," + node("b2") + "," +
                      node("j", R"("barrier": {"wait_for": ["a", "b2"]})"),
                  edge("__start__", "a") + "," + edge("__start__", "b") + "," + edge("a", "j") +
                      "," + edge("b", "b2") + "," + edge("b2", "j")),
         "null", 50,
         "trace=a,b,b2,j __route__=null;item=null;log=[\"a\",\"b\",\"b2\",\"j\"];messages=[];n=0"},
        {"a command jumps past the edges and applies its updates after the writes",
         topology(node("a", R"("writes": {"n": 1}, "goto": "c", "updates": {"n": 2})") + "," +
                      node("b") + "," + node("c"),
                  edge("__start__", "a") + "," + edge("a", "b")),
         "null", 50, "trace=a,c __route__=null;item=null;log=[\"a\",\"c\"];messages=[];n=2"},
        {"a command to the end stops the run",
         topology(node("a", R"("goto": "__end__")") + "," + node("b"),
                  edge("__start__", "a") + "," + edge("a", "b")),
         "null", 50, "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0"},
        {"several sends run on private states and merge in send order",
         topology(node("a", R"("sends": [["w", {"item": 1}], ["w", {"item": 2}]])") + "," +
                      R"("w": {"type": "engine_script", "echo": ["item", "log"]})",
                  edge("__start__", "a")),
         "null", 50,
         "trace=a,w[send],w[send] __route__=null;item=null;log=[\"a\",1,2];messages=[];n=0"},
        {"one send writes its input into the run's state",
         topology(node("a", R"("sends": [["w", {"item": 5}]])") + "," +
                      R"("w": {"type": "engine_script", "echo": ["item", "log"]})",
                  edge("__start__", "a")),
         "null", 50, "trace=a,w[send] __route__=null;item=5;log=[\"a\",5];messages=[];n=0"},
        {"a cycle stops when its budget is spent",
         topology(node("a", R"("increment": "n")") + "," + node("b"),
                  edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "a")),
         "null", 3, "trace=a,b,a __route__=null;item=null;log=[\"a\",\"b\",\"a\"];messages=[];n=2"},
        {"no budget runs nothing but applies the input",
         topology(node("a"), edge("__start__", "a")), R"({"n": 7, "other": 1})", 0,
         "trace= __route__=null;item=null;log=[];messages=[];n=7"},
        {"entry edges that lead nowhere end at once",
         topology(node("a"), edge("__start__", "__end__")), "null", 50,
         "trace= __route__=null;item=null;log=[];messages=[];n=0"},
        {"an input that is not an object is ignored", topology(node("a"), edge("__start__", "a")),
         "[1, 2]", 50, "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0"},
        {"a retried node succeeds within its policy",
         topology(node("a", R"("fail_times": 2, "tag": "run_test.retry")"), edge("__start__", "a"),
                  R"(, "retry_policy": {"max_retries": 2, "initial_delay_ms": 1})"),
         "null", 50, "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0"},
        {"a node's last failure fails the run",
         topology(node("a", R"("fail": "boom")"), edge("__start__", "a")), "null", 50,
         "std::runtime_error: boom"},
        {"an unknown condition fails the run when routed",
         topology(node("a"), edge("__start__", "a") +
                                 R"(, {"from": "a", "condition": "engine_run_test.nope",
                                       "routes": {"k": "a"}})"),
         "null", 50, "std::runtime_error: Unknown condition: 'engine_run_test.nope'"},
        {"an unknown reducer fails the run when the state is set up",
         R"({"channels": {"x": {"reducer": "engine_run_test.nope"}},
             "nodes": {"a": {"type": "engine_script"}},
             "edges": [{"from": "__start__", "to": "a"}]})",
         "null", 50, "std::runtime_error: Unknown reducer: 'engine_run_test.nope'"},
        {"a send to a node that does not exist runs nothing",
         topology(node("a", R"("sends": [["ghost", {"item": 5}]])"), edge("__start__", "a")),
         "null", 50, "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=0"},
    };
    // Each case builds its own engine. compile_text is inside the try, so a failure while
    // compiling and a failure while running are both compared the same way.
    for (const Case& c : cases) {
        std::string outcome;
        try {
            auto engine = compile_text(c.topology);
            RunConfig config;
            config.input = json::parse(c.input);
            config.max_steps = c.max_steps;
            // describe renders the trace and then each channel's value, in the form the expected
            // strings use.
            outcome = describe(engine->run(config));
            // Checked only when the run returns: no run is still counted once run() has come back.
            EXPECT_EQ(engine->runs_in_flight(), 0) << c.label;
        } catch (...) {
            // Any exception becomes its class and message, with a registry's list of names cut off
            // by short_failure.
            outcome = short_failure(std::current_exception());
        }
        // The label is streamed so that a failing row can be identified in the test output.
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

// final_response is taken from the last message in "messages". It is set only when that message's
// role is exactly "assistant".
TEST(GraphEngineRunTest, FinalResponseIsTheLastAssistantMessage) {
    struct Row {
        std::string label;
        std::string message;
        std::string final_response;  // compact text, "absent" when not set
    };
    // If there is no content, or the content is not text, final_response is an empty string rather
    // than being left out. In the duplicate-key row, the expected "y" shows that the first role,
    // "assistant", is the one that counts.
    const std::vector<Row> rows = {
        {"assistant last", R"({"role": "assistant", "content": "hi"})", "\"hi\""},
        {"empty assistant content", R"({"role": "assistant", "content": ""})", "\"\""},
        {"tool last", R"({"role": "tool", "content": "x"})", "absent"},
        {"role compared exactly", R"({"role": "Assistant", "content": "x"})", "absent"},
        {"no content", R"({"role": "assistant"})", "\"\""},
        {"content that is no text", R"({"role": "assistant", "content": [1]})", "\"\""},
        {"the first of two roles", R"({"role": "assistant", "role": "user", "content": "y"})",
         "\"y\""},
    };
    for (const Row& row : rows) {
        // Node a writes a one-element "messages" array, so the row's message is always the last
        // one.
        auto engine = compile_text(topology(
            R"("a": {"type": "engine_script", "writes": {"messages": [)" + row.message + "]}}",
            edge("__start__", "a")));
        const RunResult result = engine->run(RunConfig{});
        const json output = result.output;
        // dump(-1) gives compact JSON, so a string value appears with its quotes. A missing key is
        // shown as "absent".
        EXPECT_EQ(output.contains("final_response") ? output["final_response"].dump(-1) : "absent",
                  row.final_response)
            << row.label;
    }
}

// run() never reports events, and run_stream with an empty callback reports none either. Only the
// third call, with max_steps 1, fills the recorder. That call runs step 0 only, so b is routed to
// but never runs.
TEST(GraphEngineRunTest, RunDeliversNoEventsAndStreamDeliversOneStepInOrder) {
    auto engine = compile_text(topology(
        node("a", R"("writes": {"n": 1}, "goto": "b")") + "," + node("b"), edge("__start__", "a")));
    EventRecorder recorder;
    const GraphEventCallback callback = recorder.callback();

    RunConfig config;
    // StreamMode::all opens every gate. Without events, run() and the empty callback would pass
    // trivially.
    config.stream_mode = StreamMode::all;
    engine->run(config);
    const GraphEventCallback empty;
    engine->run_stream(config, empty);
    EXPECT_TRUE(recorder.lines().empty());

    config.max_steps = 1;
    engine->run_stream(config, callback);
    const std::vector<std::string> lines = recorder.lines();
    // The seven events are, in order: a's start, its two channel writes, its end (carrying the
    // goto), the state snapshot, and two routing debug events.
    ASSERT_EQ(lines.size(), 7u) << joined(lines, "\n");
    EXPECT_EQ(lines[0], "node_start a null");
    EXPECT_EQ(lines[1], R"(state_update a {"channel":"log","value":"a"})");
    EXPECT_EQ(lines[2], R"(state_update a {"channel":"n","value":1})");
    EXPECT_EQ(lines[3], R"(node_end a {"command_goto":"b"})");
    // Only the prefix of the snapshot line is compared because its data is long. The channel
    // values are checked from the event's data on the next line instead.
    EXPECT_EQ(lines[4].substr(0, 24), "state_update __state__ {");
    EXPECT_EQ(engine_fixtures::channel_values(recorder.events()[4].data),
              "__route__=null;item=null;log=[\"a\"];messages=[];n=1");
    EXPECT_EQ(lines[5], R"(node_start __routing__ {"command_goto":"b"})");
    // The step is 0 here because routing is reported for the step that has just finished.
    EXPECT_EQ(lines[6], R"(node_start __routing__ {"next_nodes":["b"],"step":0})");
}

// The send to w and the edge to b make a two-step run: a runs at step 0, then w and b at step 1.
// Each gate can then be checked against events from both steps.
TEST(GraphEngineRunTest, StreamModeSelectsTheGatedEvents) {
    auto engine = compile_text(
        topology(node("a", R"("sends": [["w", {"item": 1}]])") + "," + node("w") + "," + node("b"),
                 edge("__start__", "a") + "," + edge("a", "b")));
    struct Row {
        StreamMode mode;
        std::string types;  // event type and node per event, in order
    };
    // The two cast values are expected to deliver nothing. The two snapshots are one per step. The
    // debug rows show the send and the routing under the reserved names __send__ and __routing__.
    const std::vector<Row> rows = {
        {static_cast<StreamMode>(0), ""},
        {static_cast<StreamMode>(0x02), ""},
        {StreamMode::lifecycle,
         "node_start a,node_end a,node_start w,node_end w,node_start b,node_end b"},
        {StreamMode::state_snapshots, "state_update __state__,state_update __state__"},
        {StreamMode::channel_writes, "state_update a,state_update w,state_update b"},
        {StreamMode::debug, "node_start __send__,node_start __routing__"},
    };
    // One engine serves every row. Each row uses a fresh recorder, so it sees only its own run's
    // events.
    for (const Row& row : rows) {
        EventRecorder recorder;
        const GraphEventCallback callback = recorder.callback();
        RunConfig config;
        config.stream_mode = row.mode;
        engine->run_stream(config, callback);
        std::vector<std::string> types;
        for (const GraphEvent& event : recorder.events()) {
            types.push_back(std::string(engine_fixtures::type_name(event.type)) + " " + event.node);
        }
        EXPECT_EQ(joined(types), row.types) << static_cast<int>(row.mode);
    }
}

TEST(GraphEngineRunTest, CompletedCheckpointsChainAndClearTheirPendingWrites) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine = compile_text(
        topology(node("a") + "," + node("b"), edge("__start__", "a") + "," + edge("a", "b")),
        store);
    RunConfig config;
    config.thread_id = "chain";
    const RunResult result = engine->run(config);

    // The history comes newest first: history[0] is the step 1 checkpoint, and its parent is the
    // step 0 checkpoint.
    const std::vector<Checkpoint> history = engine->get_state_history("chain", 10);
    EXPECT_EQ(describe_chain(history), "0:completed:a->b 1:completed:b->__end__");
    ASSERT_EQ(history.size(), 2u);
    // The first checkpoint of a thread has an empty parent id.
    EXPECT_EQ(history[1].parent_id, "");
    EXPECT_EQ(history[0].parent_id, history[1].id);
    EXPECT_EQ(result.checkpoint_id, history[0].id);
    // Completing step 1 leaves no pending writes recorded against the step 0 checkpoint.
    EXPECT_EQ(store->pending_writes_count("chain", history[1].id), 0u);

    // Without a thread id nothing is saved.
    engine->run(RunConfig{});
    // Still 2, the count from the first run: a run with no thread_id adds no checkpoint to the
    // store.
    EXPECT_EQ(store->size(), 2u);
}

// Continuing from the latest checkpoint reloads its channel values and then starts again at the
// entry edges. So n goes from 1 to 2, the log gets a second "a", and a second completed checkpoint
// is chained on.
TEST(GraphEngineRunTest, ContinueFromLatestRestoresTheStateAndRunsFromTheEntry) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine =
        compile_text(topology(node("a", R"("increment": "n")"), edge("__start__", "a")), store);
    RunConfig config;
    config.thread_id = "continued";
    engine->run(config);
    config.continue_from_latest = true;
    const RunResult result = engine->run(config);
    EXPECT_EQ(describe(result),
              "trace=a __route__=null;item=null;log=[\"a\",\"a\"];messages=[];n=2");
    EXPECT_EQ(describe_chain(engine->get_state_history("continued", 10)),
              "0:completed:a->__end__ 1:completed:a->__end__");
}

// A store of the application's own that brings each checkpoint it loads up to date by changing
// it in place before handing it on.
class MigratingStore : public InMemoryCheckpointStore {
  public:
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        std::optional<Checkpoint> loaded = InMemoryCheckpointStore::load_latest(thread_id);
        // If the thread has no checkpoint, the empty optional is passed on unchanged.
        if (!loaded) return loaded;
        json channels = loaded->channel_values["channels"];
        channels["log"]["value"].push_back("migrated");
        channels["item"]["value"]["schema"] = 2;
        return loaded;
    }
};

// The continued run starts from the changed values, and its output and the checkpoint it saves
// hold them whole. (The saved checkpoint takes "item", which no node wrote, from its parent as
// the store holds it: a store that changes what it loads keeps the change itself.)
TEST(GraphEngineRunTest, ContinueFromLatestStartsFromWhatTheStoreChangedInTheLoadedCheckpoint) {
    // The first run saves a checkpoint. The second run continues from it through the overridden
    // load_latest.
    auto store = std::make_shared<MigratingStore>();
    auto engine =
        compile_text(topology(node("a", R"("increment": "n")"), edge("__start__", "a")), store);
    RunConfig config;
    config.thread_id = "migrated";
    engine->run(config);
    config.continue_from_latest = true;
    const RunResult result = engine->run(config);
    EXPECT_EQ(
        describe(result),
        R"(trace=a __route__=null;item={"schema":2};log=["a","migrated","a"];messages=[];n=2)");
    EXPECT_NE(result.output.dump(-1), "");
    // Calls the base load_latest directly to skip the migration, so this reads what the continued
    // run actually saved.
    const json saved = store->InMemoryCheckpointStore::load_latest("migrated")->channel_values;
    EXPECT_EQ(saved["channels"]["log"]["value"].dump(-1), R"(["a","migrated","a"])");
    EXPECT_NE(saved.dump(-1), "");
}

// A store over an in-memory one that logs which form of each operation is called, and, when
// asked, refuses a save whose parent is not the thread's latest checkpoint, as a store shared by
// several workers may. `after_load` runs once, right after the next awaitable load.
class FormLoggingStore : public CheckpointStore {
  public:
    // When true, save and save_changes (in both forms) throw if the parent id is not the thread's
    // latest checkpoint id.
    bool refuse_stale_parents = false;
    // Fires only from load_latest_async, after the inner load and before the loaded value is
    // returned.
    std::function<void()> after_load;

    void save(const Checkpoint& checkpoint) override {
        // The stale-parent check is done inside note, before inner_.save. A refused save therefore
        // leaves the inner store unchanged.
        note("save", checkpoint.thread_id, checkpoint.parent_id);
        inner_.save(checkpoint);
    }
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        note("load_latest");
        return inner_.load_latest(thread_id);
    }
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        note("load_by_id");
        return inner_.load_by_id(checkpoint_id);
    }
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override {
        note("list");
        return inner_.list(thread_id, limit);
    }
    void delete_thread(const std::string& thread_id) override {
        note("delete_thread");
        inner_.delete_thread(thread_id);
    }
    asio::awaitable<void> save_async(const Checkpoint& checkpoint) override {
        note("save_async", checkpoint.thread_id, checkpoint.parent_id);
        // The awaitable forms do their work synchronously on the inner store and complete without
        // suspending.
        inner_.save(checkpoint);
        co_return;
    }
    asio::awaitable<std::optional<Checkpoint>> load_latest_async(
        const std::string& thread_id) override {
        note("load_latest_async");
        std::optional<Checkpoint> latest = inner_.load_latest(thread_id);
        // The callback is swapped out for null before it is called. Loads made from inside it,
        // such as a nested run's own load, will not fire it again, so it runs once.
        if (after_load) std::exchange(after_load, nullptr)();
        co_return latest;
    }
    asio::awaitable<std::optional<Checkpoint>> load_by_id_async(
        const std::string& checkpoint_id) override {
        note("load_by_id_async");
        co_return inner_.load_by_id(checkpoint_id);
    }
    asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id,
                                                        int limit) override {
        note("list_async");
        co_return inner_.list(thread_id, limit);
    }
    asio::awaitable<void> delete_thread_async(const std::string& thread_id) override {
        note("delete_thread_async");
        inner_.delete_thread(thread_id);
        co_return;
    }
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override {
        note("put_writes");
        inner_.put_writes(thread_id, checkpoint_id, write);
    }
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override {
        note("get_writes");
        return inner_.get_writes(thread_id, checkpoint_id);
    }
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override {
        note("clear_writes");
        inner_.clear_writes(thread_id, checkpoint_id);
    }
    asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                           const std::string& checkpoint_id,
                                           const PendingWrite& write) override {
        note("put_writes_async");
        inner_.put_writes(thread_id, checkpoint_id, write);
        co_return;
    }
    asio::awaitable<std::vector<PendingWrite>> get_writes_async(
        const std::string& thread_id, const std::string& checkpoint_id) override {
        note("get_writes_async");
        co_return inner_.get_writes(thread_id, checkpoint_id);
    }
    asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                             const std::string& checkpoint_id) override {
        note("clear_writes_async");
        inner_.clear_writes(thread_id, checkpoint_id);
        co_return;
    }
    void save_changes(const CheckpointChanges& changes) override {
        note("save_changes", changes.record.thread_id, changes.record.parent_id);
        inner_.save_changes(changes);
    }
    asio::awaitable<void> save_changes_async(const CheckpointChanges& changes) override {
        note("save_changes_async", changes.record.thread_id, changes.record.parent_id);
        inner_.save_changes(changes);
        co_return;
    }

    // The calls logged since the last one, joined by spaces.
    std::string take_log() { return joined(std::exchange(log_, {}), " "); }

  private:
    void note(const std::string& call) { log_.push_back(call); }
    // Logs the call and then applies the stale-parent rule. A thread with no checkpoint counts as
    // having an empty latest id, so a first save with an empty parent passes.
    void note(const std::string& call, const std::string& thread_id, const std::string& parent_id) {
        note(call);
        // Reads inner_ directly, so this check is not logged as a load.
        const std::optional<Checkpoint> latest = inner_.load_latest(thread_id);
        if (refuse_stale_parents && parent_id != (latest ? latest->id : std::string())) {
            throw std::runtime_error("refused: the thread has moved on");
        }
    }

    InMemoryCheckpointStore inner_;
    std::vector<std::string> log_;
};

// A run reaches its store only through the awaitable forms, the state operations only through
// the synchronous ones. A step that begins from a checkpoint records each node's result, saves,
// then clears the records, even when one node runs.
TEST(GraphEngineRunTest, RunsCallTheAwaitableFormsAndStateOperationsTheSynchronousOnes) {
    auto store = std::make_shared<FormLoggingStore>();
    auto engine = compile_text(
        topology(node("a") + "," +
                     node("b", R"("interrupt": "wait", "interrupt_times": 1, "tag": "forms")"),
                 edge("__start__", "a") + "," + edge("a", "b")),
        store);
    RunConfig config;
    config.thread_id = "forms";
    EXPECT_TRUE(engine->run(config).interrupted);
    // The first run saves once per step it reaches. Its only load is an awaitable one.
    EXPECT_EQ(store->take_log(), "save_changes_async save_changes_async load_latest_async");
    const GraphEventCallback no_events;
    EXPECT_FALSE(engine->resume("forms", json(), no_events).interrupted);
    // The resume's expected log loads the latest checkpoint twice and reads its pending writes.
    // Then it records the node's result, saves, and clears the records.
    EXPECT_EQ(store->take_log(),
              "load_latest_async load_latest_async get_writes_async "
              "put_writes_async save_changes_async clear_writes_async");
    config.continue_from_latest = true;
    engine->run(config);
    // The continued run loads once. Then, for each of its two steps, it records, saves and clears,
    // even though each step runs a single node.
    EXPECT_EQ(store->take_log(),
              "load_latest_async put_writes_async save_changes_async clear_writes_async "
              "put_writes_async save_changes_async clear_writes_async");

    engine->get_state("forms");
    engine->get_state_history("forms", 10);
    engine->update_state("forms", json::object(), "");
    engine->fork("forms", "forked", "");
    const std::string state_operations = store->take_log();
    EXPECT_NE(state_operations, "");
    // The state operations called just before must have reached the store, and none of them
    // through a form ending in "_async".
    EXPECT_EQ(state_operations.find("_async"), std::string::npos) << state_operations;
}

// Two runs of one thread at once: a store that refuses a save whose parent is not the thread's
// latest checkpoint makes the run that fell behind throw its exception, unchanged.
TEST(GraphEngineRunTest, AStoreRefusingAStaleParentFailsTheRunThatFellBehind) {
    auto store = std::make_shared<FormLoggingStore>();
    auto engine =
        compile_text(topology(node("a", R"("increment": "n")"), edge("__start__", "a")), store);
    // Set after the first run. That run's save has an empty parent while the thread is empty, so
    // it would pass anyway.
    store->refuse_stale_parents = true;
    RunConfig config;
    config.thread_id = "shared";
    engine->run(config);
    config.continue_from_latest = true;
    // Another worker continues the thread between this run's load and its first save.
    store->after_load = [&engine, &config] { engine->run(config); };
    EXPECT_EQ(thrown_message([&] { engine->run(config); }), "refused: the thread has moved on");
    // Only the first run and the nested run are in the history. The refused run left nothing.
    EXPECT_EQ(describe_chain(engine->get_state_history("shared", 10)),
              "0:completed:a->__end__ 1:completed:a->__end__");
}

// The step after the top of the 32-bit range is its bottom, whether the thread continues from
// its latest checkpoint or resumes from it.
TEST(GraphEngineRunTest, TheStepAfterTheLastStepNumberWrapsAround) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine =
        compile_text(topology(node("a", R"("increment": "n")"), edge("__start__", "a")), store);
    RunConfig seed;
    seed.thread_id = "seed";
    engine->run(seed);
    for (const std::string thread : {"continued", "resumed"}) {
        Checkpoint top = *store->load_latest("seed");
        top.id = thread + "-top";
        top.thread_id = thread;
        top.step = std::numeric_limits<std::int32_t>::max();
        top.next_nodes = {"a"};
        // Saved straight to the store, so each thread's only checkpoint is the one at the top
        // step.
        store->save(top);
    }
    RunConfig config;
    config.thread_id = "continued";
    config.continue_from_latest = true;
    engine->run(config);
    // An empty callback: the resume reports no events.
    engine->resume("resumed", json(), {});
    for (const std::string thread : {"continued", "resumed"}) {
        // In both threads, the step after 2147483647 is recorded as -2147483648.
        EXPECT_EQ(describe_chain(engine->get_state_history(thread, 10)),
                  "2147483647:completed:a->a -2147483648:completed:a->__end__")
            << thread;
    }
}

// Counts its runs in the run's key-value store, under ["counts"] and its name, and writes the
// count to "n"; -1 when the run has no store.
class StoreCounterNode : public GraphNode {
  public:
    explicit StoreCounterNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<NodeResult> run(NodeInput input) override {
        int count = -1;
        // The store is shared across the engine's runs. If the run context has no store, the count
        // stays -1 and nothing is kept.
        if (const std::shared_ptr<Store>& store = input.context->store) {
            const std::optional<StoreItem> item = store->get({"counts"}, name_);
            // The first run with a store finds no item and writes 1. The next run reads 1 and
            // writes 2.
            count = item ? item->value.get<int>() + 1 : 1;
            store->put({"counts"}, name_, json(count));
        }
        NodeResult result;
        // The count is written as the node's only channel write, so the test can read it from the
        // run's output.
        result.writes.push_back({"n", json(count)});
        co_return result;
    }
    // The node's name is also its key under ["counts"], so differently named counters keep
    // separate counts.
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

TEST(GraphEngineRunTest, NodesReachTheEnginesStoreThroughTheRunContext) {
    // The type is registered on the process-wide factory before compiling, because compiling looks
    // node types up by name.
    NodeFactory::instance().register_type(
        "engine_store_counter",
        [](const std::string& name, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            return std::make_unique<StoreCounterNode>(name);
        });
    auto engine = compile_text(
        topology(R"("counter": {"type": "engine_store_counter"})", edge("__start__", "counter")));
    std::vector<std::string> counts;
    auto count_once = [&] {
        // Reads n from the run's output, in compact form.
        counts.push_back(engine->run(RunConfig{}).output["channels"]["n"]["value"].dump(-1));
    };
    // The first run happens before set_store, so the node sees no store and writes -1.
    count_once();
    auto store = std::make_shared<InMemoryStore>();
    // The store applies to the runs that follow, and it keeps its items between them.
    engine->set_store(store);
    count_once();
    count_once();
    // Expected: no store, then the first and second counts once the store is set.
    EXPECT_EQ(joined(counts), "-1,1,2");
    const std::optional<StoreItem> kept = store->get({"counts"}, "counter");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->value.dump(-1), "2");
}

// Node a cancels the run's token while it runs. The engine checks for cancellation at the start of
// each step, so step 0's checkpoint is still saved and the throw comes at step 1.
TEST(GraphEngineRunTest, CancellationStopsTheRunAtTheNextStep) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine = compile_text(topology(node("a", R"("cancel": true)") + "," + node("b"),
                                        edge("__start__", "a") + "," + edge("a", "b")),
                               store);
    struct Row {
        std::string label;
        bool cancel_first;
        std::string outcome;  // the failure, then the thread's checkpoints
    };
    const std::vector<Row> rows = {
        {"cancelled before the run", true, "kestrune: run cancelled \xE2\x80\x94 step 0 # "},
        {"cancelled from another thread during step 0", false,
         "kestrune: run cancelled \xE2\x80\x94 step 1 # 0:completed:a->b"},
    };
    // Each row uses its own thread id, so the shared store lists only that row's checkpoints.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        RunConfig config;
        config.thread_id = "cancelled" + std::to_string(i);
        // A fresh token per row. The first row cancels it before running, so step 0 never starts
        // and nothing is saved.
        config.cancel_token = std::make_shared<CancelToken>();
        if (row.cancel_first) config.cancel_token->cancel();
        std::string outcome = "(nothing thrown)";
        try {
            engine->run(config);
        } catch (const CancelledException& e) {
            outcome = e.what();
        }
        // The text after " # " is the thread's checkpoint chain, and it is empty when nothing was
        // saved.
        outcome += " # " + describe_chain(store->list(config.thread_id, 10));
        EXPECT_EQ(outcome, row.outcome) << row.label;
        // A cancelled run, like a returned one, leaves no run counted in flight.
        EXPECT_EQ(engine->runs_in_flight(), 0) << row.label;
    }
}

// Creating the awaitables runs nothing. The config is destroyed before either one is awaited, yet
// both runs still see n=4, because each awaitable holds its own copy.
TEST(GraphEngineRunTest, AwaitableRunsAreLazyAndKeepCopiesOfTheirArguments) {
    auto engine = compile_text(topology(node("a"), edge("__start__", "a")));
    EventRecorder recorder;
    asio::io_context loop;
    std::exception_ptr failure;
    std::vector<RunResult> results(2);
    auto config = std::make_unique<RunConfig>();
    config->input = json::parse(R"({"n": 4})");
    // Both awaitables are created from the same config before it is reset.
    asio::awaitable<RunResult> plain = engine->run_async(*config);
    asio::awaitable<RunResult> streamed = engine->run_stream_async(*config, recorder.callback());
    config.reset();
    EXPECT_EQ(engine->runs_in_flight(), 0);
    EXPECT_TRUE(recorder.lines().empty());
    // co_spawn's completion handler receives a null exception_ptr on success, so only a real
    // failure is kept.
    auto keep = [&failure](std::exception_ptr e) {
        if (e) failure = e;
    };
    // Awaits the two runs one after the other on the same loop.
    auto body = [&]() -> asio::awaitable<void> {
        results[0] = co_await std::move(plain);
        results[1] = co_await std::move(streamed);
    };
    // Nothing runs until loop.run(), which returns when the body has finished.
    asio::co_spawn(loop, body, keep);
    loop.run();
    ASSERT_FALSE(failure);
    EXPECT_EQ(describe(results[0]), "trace=a __route__=null;item=null;log=[\"a\"];messages=[];n=4");
    // The streamed run gives the same result as the plain one and also delivers events.
    EXPECT_EQ(describe(results[1]), describe(results[0]));
    EXPECT_FALSE(recorder.lines().empty());
}

// Both rows pass step 0 (a, then routing to b) and fail at step 1. That can be a node failure or
// an unregistered condition met while routing. Either way, the step 0 checkpoint is kept and
// nothing is saved for the failed step.
TEST(GraphEngineRunTest, AFailingStepLeavesTheSavedCheckpointsAlone) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    // An edge from b whose condition name is not registered. It fails only when b's routing is
    // evaluated.
    const std::string routed_nowhere =
        R"(, {"from": "b", "condition": "engine_run_test.missing", "routes": {"k": "a"}})";
    struct Row {
        std::string label;
        std::string b_config;
        std::string edges;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"a node that fails", R"("fail": "broken")", "", "std::runtime_error: broken"},
        {"a condition that is not registered", "", routed_nowhere,
         "std::runtime_error: Unknown condition: 'engine_run_test.missing'"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // A new engine per row, all sharing one store. The thread ids keep each row's checkpoints
        // apart.
        auto engine =
            compile_text(topology(node("a") + "," + node("b", row.b_config),
                                  edge("__start__", "a") + "," + edge("a", "b") + row.edges),
                         store);
        RunConfig config;
        config.thread_id = "failing" + std::to_string(i);
        std::string outcome = "(nothing thrown)";
        try {
            engine->run(config);
        } catch (...) {
            outcome = short_failure(std::current_exception());
        }
        EXPECT_EQ(outcome, row.outcome) << row.label;
        // Only step 0's completed checkpoint remains after the failure.
        EXPECT_EQ(describe_chain(store->list(config.thread_id, 10)), "0:completed:a->b")
            << row.label;
        // A failed run leaves no run counted in flight.
        EXPECT_EQ(engine->runs_in_flight(), 0) << row.label;
    }
}

}  // namespace
}  // namespace kestrune::graph
