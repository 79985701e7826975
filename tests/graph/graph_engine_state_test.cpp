/*
 * Exercises GraphEngine's state API (get_state, get_state_history, update_state and fork) on
 * threads left paused by a real run. Most cases compile a graph that interrupts before node "b",
 * run it once on a thread, then edit or fork that thread and resume it, checking the checkpoints
 * the store holds afterwards. Expected checkpoints are built by replaying an edit through the
 * engine's own init_state, restore and apply_input, so the comparison covers what is saved rather
 * than the reducer arithmetic itself. PlainStore receives only whole checkpoints through save,
 * while NotingStore records each CheckpointChanges given to save_changes, so both routes of a save
 * meet the same expectations.
 */
#include <kestrune/graph/graph_engine.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/graph/checkpoint_changes.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include "checkpoint_fixtures.hpp"
#include "engine_fixtures.hpp"
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::checkpoint_text;
using engine_fixtures::channel_values;
using engine_fixtures::compile_text;
using engine_fixtures::describe;
using engine_fixtures::describe_chain;
using engine_fixtures::edge;
using engine_fixtures::node;
using engine_fixtures::run_count;
using engine_fixtures::topology;
using failure_text::failure_of;

// A three-node chain start->a->b->c that pauses before b; a run on a fresh thread leaves two
// checkpoints, "0:completed:a->b" and "1:before:b->b", as the chain checked at the end of
// EditingAndForkingRefuseWhatIsMissing shows.
const std::string kPausedBeforeB =
    topology(node("a") + "," + node("b") + "," + node("c"),
             edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "c"),
             R"(, "interrupt_before": ["b"])");

// A thread already paused at its interrupt: the constructor compiles the graph against its own
// in-memory store and runs it once under the given thread id.
struct Paused {
    // Declared before engine so it is constructed first; the engine's initializer passes it to
    // compile_text, and reordering the two members would hand the engine an empty pointer.
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    std::unique_ptr<GraphEngine> engine;

    Paused(const std::string& text, const std::string& thread) : engine(compile_text(text, store)) {
        RunConfig config;
        config.thread_id = thread;
        // A default RunConfig with only the thread id set gives a fresh run whose checkpoints are
        // stored under that thread.
        engine->run(config);
    }
};

// Both lookups need a store and a thread with checkpoints: without either, get_state is empty and
// the history is an empty list rather than an error.
TEST(GraphEngineStateTest, StateAndHistoryAreEmptyWithoutStoreOrThread) {
    auto without_store = compile_text(kPausedBeforeB);
    EXPECT_FALSE(without_store->get_state("t").has_value());
    EXPECT_TRUE(without_store->get_state_history("t", 10).empty());

    const Paused paused(kPausedBeforeB, "t");
    EXPECT_FALSE(paused.engine->get_state("other").has_value());
    EXPECT_TRUE(paused.engine->get_state_history("other", 10).empty());
    // After the pause only a has run, so log holds its single entry and n keeps its initial 0.
    EXPECT_EQ(channel_values(*paused.engine->get_state("t")),
              "__route__=null;item=null;log=[\"a\"];messages=[];n=0");
    // The limit caps the history: the thread holds two checkpoints, but a limit of 1 returns one.
    EXPECT_EQ(paused.engine->get_state_history("t", 1).size(), 1u);
}

TEST(GraphEngineStateTest, UpdateStateWritesThroughTheReducersAndResumesAtTheNextStep) {
    const Paused paused(kPausedBeforeB, "edit");
    GraphEngine& engine = *paused.engine;
    // The paused checkpoint is read before the edit so its id and step can be compared with the
    // one update_state saves.
    const Checkpoint before = *paused.store->load_latest("edit");
    // log goes through its append reducer, n is overwritten, and "nobody" names no channel, so it
    // is dropped and appears nowhere in the saved values.
    engine.update_state("edit", json::parse(R"({"log": "edited", "n": 5, "nobody": 1})"), "");

    const Checkpoint updated = *paused.store->load_latest("edit");
    // The edit is a checkpoint of its own: phase updated, its parent the paused one, the same
    // step, still naming b as current node, and no metadata.
    EXPECT_EQ(to_string(updated.phase), std::string("updated"));
    EXPECT_EQ(updated.parent_id, before.id);
    EXPECT_EQ(updated.step, before.step);
    EXPECT_EQ(updated.current_node, "b");
    EXPECT_TRUE(updated.metadata.is_null());
    EXPECT_EQ(channel_values(updated.channel_values),
              "__route__=null;item=null;log=[\"a\",\"edited\"];messages=[];n=5");

    // The paused node runs at the next step, without pausing again.
    const RunResult resumed = engine.resume("edit", json(), {});
    EXPECT_EQ(
        describe(resumed),
        "trace=b,c __route__=null;item=null;log=[\"a\",\"edited\",\"b\",\"c\"];messages=[];n=5");
    // The edit sits in the history at step 1 between the pause and step 2, and the run then goes
    // on with steps 2 and 3 as if b had never been interrupted.
    EXPECT_EQ(describe_chain(engine.get_state_history("edit", 10)),
              "0:completed:a->b 1:before:b->b 1:updated:b->b 2:completed:b->c "
              "3:completed:c->__end__");
}

TEST(GraphEngineStateTest, UpdateStateNamesTheGivenNodeAndSavesEvenWhenNothingChanged) {
    const Paused paused(kPausedBeforeB, "named");
    // A value that is not an object changes no channel, yet a checkpoint is still saved, and the
    // node named in the third argument replaces current_node.
    paused.engine->update_state("named", json("not an object"), "reviewer");
    const Checkpoint latest = *paused.store->load_latest("named");
    EXPECT_EQ(latest.current_node, "reviewer");
    EXPECT_EQ(channel_values(latest.channel_values),
              "__route__=null;item=null;log=[\"a\"];messages=[];n=0");
    // Three checkpoints: the two from the run and the one the edit saved.
    EXPECT_EQ(paused.store->size(), 3u);
}

TEST(GraphEngineStateTest, ForkCopiesACheckpointIntoANewThread) {
    const Paused paused(kPausedBeforeB, "source");
    GraphEngine& engine = *paused.engine;
    const Checkpoint source = *paused.store->load_latest("source");
    // The last entry of the source's history, used below to fork by id rather than from the latest
    // checkpoint.
    const Checkpoint first = paused.engine->get_state_history("source", 10).back();

    // With an empty checkpoint id, fork copies the latest checkpoint of the thread named first;
    // each fork returns the id of the checkpoint it saved in the new thread.
    const std::string latest_copy = engine.fork("source", "copy1", "");
    // Given an id, fork loads that checkpoint directly, so the first argument need not be a real
    // thread: "label" is only recorded as forked_from.thread_id, as the check below shows.
    const std::string by_id = engine.fork("label", "copy2", first.id);
    EXPECT_NE(latest_copy, by_id);

    const Checkpoint copy = *paused.store->load_latest("copy1");
    EXPECT_EQ(copy.id, latest_copy);
    // The copy lives in another thread but names the source checkpoint as its parent, keeping its
    // step, current node, next nodes and phase.
    EXPECT_EQ(copy.parent_id, source.id);
    EXPECT_EQ(copy.step, source.step);
    EXPECT_EQ(copy.current_node, source.current_node);
    EXPECT_EQ(copy.next_nodes, source.next_nodes);
    EXPECT_EQ(copy.phase, source.phase);
    // The metadata is replaced by forked_from alone, naming the source thread and checkpoint.
    EXPECT_EQ(copy.metadata.dump(-1),
              R"({"forked_from":{"thread_id":"source","checkpoint_id":")" + source.id + "\"}}");
    EXPECT_EQ(paused.store->load_latest("copy2")->metadata["forked_from"]["thread_id"].dump(-1),
              "\"label\"");

    // Both threads then run apart; the source's checkpoints stay as they were.
    const std::string source_chain = describe_chain(engine.get_state_history("source", 10));
    // The copy is edited and resumed on its own; the source's chain is then compared with the
    // snapshot taken before.
    engine.update_state("copy1", json::parse(R"({"log": "fork"})"), "");
    EXPECT_EQ(
        describe(engine.resume("copy1", json(), {})),
        "trace=b,c __route__=null;item=null;log=[\"a\",\"fork\",\"b\",\"c\"];messages=[];n=0");
    EXPECT_EQ(describe_chain(engine.get_state_history("source", 10)), source_chain);
    // The source resumes without the copy's edit in its log.
    EXPECT_EQ(describe(engine.resume("source", json(), {})),
              "trace=b,c __route__=null;item=null;log=[\"a\",\"b\",\"c\"];messages=[];n=0");
}

TEST(GraphEngineStateTest, EditingAndForkingAnInterruptedStepKeepTheSiblingsResults) {
    // a pauses on its first run only; b beside it must never run twice.
    const std::string text = R"({"channels": {"log": {"reducer": "append"}},
        "nodes": {
          "a": {"type": "engine_script", "log": "log", "tag": "state_test.carry",
                "interrupt": "check", "interrupt_times": 1},
          "b": {"type": "engine_script", "log": "log", "tag": "state_test.carry"}},
        "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}]})";
    const Paused paused(text, "hitl");
    GraphEngine& engine = *paused.engine;
    // The first run stops inside the step where a interrupted, while b beside it has already
    // finished.
    const Checkpoint interrupted = *paused.store->load_latest("hitl");
    // ASSERT rather than EXPECT, so the remaining checks, which assume an interrupted step, stop
    // here if the run ended any other way.
    ASSERT_EQ(to_string(interrupted.phase), std::string("node_interrupt"));

    engine.fork("hitl", "hitl-fork", "");
    const Checkpoint fork = *paused.store->load_latest("hitl-fork");
    // The fork carries the interrupted checkpoint's pending writes, so b's finished result goes
    // with it.
    EXPECT_EQ(paused.store->pending_writes_count("hitl-fork", fork.id),
              paused.store->pending_writes_count("hitl", interrupted.id));
    // The trace still lists a then b, while b's run count below shows b was not run again.
    EXPECT_EQ(describe(engine.resume("hitl-fork", json(), {})), "trace=a,b log=[\"a\",\"b\"]");

    engine.update_state("hitl", json::parse(R"({"log": "note"})"), "");
    // The edit is written before the step's results, so "note" precedes a and b in the log.
    EXPECT_EQ(describe(engine.resume("hitl", json(), {})), "trace=a,b log=[\"note\",\"a\",\"b\"]");
    EXPECT_EQ(run_count("state_test.carry", "b"), 1);
    // b ran once, in the first run; a ran three times: once when it interrupted and once for each
    // of the two resumes.
    EXPECT_EQ(run_count("state_test.carry", "a"), 3);
}

TEST(GraphEngineStateTest, EditingAndForkingRefuseWhatIsMissing) {
    auto without_store = compile_text(kPausedBeforeB);
    const Paused paused(kPausedBeforeB, "kept");
    const std::string bad_reducer = R"({"channels": {"x": {"reducer": "engine_state_test.nope"}},
        "nodes": {}, "edges": []})";
    auto store = paused.store;
    // A checkpoint saved by hand in thread kept2, holding only a global version, gives the engine
    // with the unknown reducer a thread to load, so its failure comes from the reducer rather than
    // from a missing checkpoint.
    Checkpoint foreign;
    foreign.id = "foreign";
    foreign.thread_id = "kept2";
    foreign.channel_values = json::parse(R"({"global_version": 0})");
    store->save(foreign);
    // Compiling with a reducer name that is not registered succeeds; the error surfaces only when
    // update_state needs the reducer.
    auto unknown_reducer = compile_text(bad_reducer, store);

    struct Row {
        std::string label;
        std::function<void()> action;
        std::string outcome;
    };
    // Each row pairs a call with the exact text it must throw, or "(nothing thrown)" if it
    // returns.
    const std::vector<Row> rows = {
        {"update without store", [&] { without_store->update_state("t", json(), ""); },
         "std::runtime_error: Cannot update_state: no checkpoint store configured"},
        {"update of an unknown thread", [&] { paused.engine->update_state("nobody", json(), ""); },
         "std::runtime_error: No checkpoint found for thread: nobody"},
        {"update with an unknown reducer",
         [&] { unknown_reducer->update_state("kept2", json(), ""); },
         "std::runtime_error: Unknown reducer: 'engine_state_test.nope'"},
        {"fork without store", [&] { without_store->fork("t", "u", ""); },
         "std::runtime_error: Cannot fork: no checkpoint store configured"},
        {"fork of a missing checkpoint", [&] { paused.engine->fork("kept", "u", "missing"); },
         "std::runtime_error: No checkpoint found for fork source"},
        {"fork of an unknown thread", [&] { paused.engine->fork("nobody", "u", ""); },
         "std::runtime_error: No checkpoint found for fork source"},
    };
    for (const Row& row : rows) {
        std::string outcome = "(nothing thrown)";
        try {
            row.action();
        } catch (...) {
            outcome = failure_of(std::current_exception());
            // Drops the text from ". Available" on when present; when absent, find gives npos and
            // substr keeps the whole message.
            outcome = outcome.substr(0, outcome.find(". Available"));
        }
        EXPECT_EQ(outcome, row.outcome) << row.label;
    }
    // No failing call saved anything: the store holds the two checkpoints of the run plus the
    // foreign one.
    EXPECT_EQ(store->size(), 3u);
    // The paused thread's chain is untouched by the refused edits and forks.
    EXPECT_EQ(describe_chain(store->list("kept", 10)), "0:completed:a->b 1:before:b->b");
}

// Keeps every checkpoint it is given through save; knows nothing of save_changes.
class PlainStore : public CheckpointStore {
  public:
    // Appends under the lock, so a checkpoint saved again with the same id or thread is found
    // ahead of its earlier copies.
    void save(const Checkpoint& checkpoint) override {
        std::lock_guard<std::mutex> lock(mutex_);
        saved_.push_back(checkpoint);
    }
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        return last([&](const Checkpoint& saved) { return saved.thread_id == thread_id; });
    }
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        return last([&](const Checkpoint& saved) { return saved.id == checkpoint_id; });
    }

    // Returns the newest save; it needs at least one save beforehand, since back on an empty
    // vector is undefined.
    Checkpoint last_saved() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return saved_.back();
    }

  private:
    // Scans from the newest save backwards and returns the first match, so loads see the latest
    // checkpoint of a thread or id, and nullopt when none matches.
    std::optional<Checkpoint> last(const std::function<bool(const Checkpoint&)>& wanted) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (wanted(*it)) return *it;
        }
        return std::nullopt;
    }

    // mutable so the const lookups can lock it.
    mutable std::mutex mutex_;
    std::vector<Checkpoint> saved_;
};

// Hands everything on to an in-memory store, noting how the last save reached it: "save", or
// what save_changes was told, "parent=<id> thread=<id> global=<g>" and per channel
// " <name>:<version>/<parent version>", "+<appended>" when written and only appended to.
class NotingStore : public CheckpointStore {
  public:
    // The store doing the real work; every override forwards to it.
    InMemoryCheckpointStore inner;
    // Overwritten by each save or save_changes, so it describes only the most recent one.
    std::string last_note;

    void save(const Checkpoint& checkpoint) override {
        note("save");
        inner.save(checkpoint);
    }
    void save_changes(const CheckpointChanges& changes) override {
        std::string text = "parent=" + changes.record.parent_id +
                           " thread=" + changes.record.thread_id +
                           " global=" + std::to_string(changes.global_version);
        for (const SavedChannel& channel : changes.channels) {
            text += " " + std::string(channel.name) + ":" + std::to_string(channel.version) + "/" +
                    std::to_string(channel.parent_version);
            // Appended elements are shown only for an appended-only channel whose version moved;
            // an untouched channel prints as "log:1/1" with no "+".
            if (!channel.appended_only || channel.version == channel.parent_version) continue;
            json appended = json::array();
            // Collects the appended elements into one JSON array so they print as a single compact
            // list.
            for (const json& element : channel.appended) appended.push_back(element);
            text += "+" + appended.dump(-1);
        }
        note(text);
        // Forwarded after noting, so the note is set even if the inner store then throws.
        inner.save_changes(changes);
    }
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        return inner.load_latest(thread_id);
    }
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        return inner.load_by_id(checkpoint_id);
    }
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override {
        return inner.list(thread_id, limit);
    }
    void delete_thread(const std::string& thread_id) override { inner.delete_thread(thread_id); }
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override {
        inner.put_writes(thread_id, checkpoint_id, write);
    }
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override {
        return inner.get_writes(thread_id, checkpoint_id);
    }
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override {
        inner.clear_writes(thread_id, checkpoint_id);
    }

  private:
    void note(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_note = std::move(text);
    }
    std::mutex mutex_;
};

// The channels of every case, "total" summing numbers through an application's reducer; the
// run pauses before b.
const std::string& edited_topology() {
    // The lambda runs once, on the first call, so the application's reducer is registered a single
    // time however many cases ask for the text.
    static const std::string text = [] {
        ReducerRegistry::instance().register_reducer(
            "engine_state_test.sum", [](const json& current, const json& incoming) {
                // Sums as 64-bit integers: with the initial 1, an edit of 4 leaves total at 5.
                return json(current.get<std::int64_t>() + incoming.get<std::int64_t>());
            });
        // Node a writes a message as well as its log entry, which the notes below show as log at
        // version 1 and messages at version 2 in the paused state, global version 2.
        return R"({"channels": {"log": {"reducer": "append"}, "messages": {"reducer": "append"},
                        "n": {"initial": 0}, "item": {},
                        "total": {"reducer": "engine_state_test.sum", "initial": 1}},
              "nodes": {)" +
               node("a", R"("writes": {"messages": [{"role": "user", "content": "hi"}]})") + "," +
               node("b") + R"(},
              "edges": [)" +
               edge("__start__", "a") + "," + edge("a", "b") + R"(],
              "interrupt_before": ["b"]})";
    }();
    return text;
}

struct Edit {
    std::string label;
    std::string values;  // JSON text
    // Node name handed to update_state; empty keeps the checkpoint's current node.
    std::string node;
};

// Shared by two tests, one of which pairs its rows with these by index, so order matters.
const std::vector<Edit>& edits() {
    static const std::vector<Edit> rows = {
        {"append one element", R"({"log": "edited"})", ""},
        {"append a list", R"({"messages": [{"role": "user", "content": "more"}, 7]})", ""},
        {"overwrite", R"({"n": 5})", ""},
        {"an application's reducer", R"({"total": 2})", ""},
        {"side channel", R"({"item": "small"})", ""},
        {"several, and an unknown key", R"({"log": ["x", "y"], "n": 1, "nobody": 3})", "reviewer"},
        {"empty values", "{}", ""},
        {"not an object", R"("text")", "reviewer"},
    };
    return rows;
}

// What the edit saves: latest with the edit written through the reducers into its state.
Checkpoint edited_model(const GraphEngine& engine, const Checkpoint& latest, const Edit& edit) {
    // A fresh state declared by the engine, restored from latest, then the edit applied as input:
    // the route an edit's values take through the reducers.
    GraphState state;
    engine.init_state(state);
    state.restore(latest.channel_values);
    engine.apply_input(state, json::parse(edit.values));
    // Starting from latest leaves step, next nodes, barriers and the rest as they were.
    Checkpoint model = latest;
    model.channel_values = state.serialize();
    model.parent_id = latest.id;
    // Only a non-empty node name replaces current_node.
    if (!edit.node.empty()) model.current_node = edit.node;
    model.phase = CheckpointPhase::updated;
    // Metadata is cleared; id and timestamp stay those of latest for the caller to overwrite with
    // the saved ones.
    model.metadata = json();
    return model;
}

TEST(GraphEngineStateTest, UpdateStateHandsAStoreWithoutSaveChangesTheWholeCheckpoint) {
    for (const Edit& edit : edits()) {
        // A fresh store and engine for every edit, so each starts from the same paused state.
        auto store = std::make_shared<PlainStore>();
        auto engine = compile_text(edited_topology(), store);
        RunConfig config;
        config.thread_id = "t";
        engine->run(config);
        // Latest with barriers and metadata of its own, which the edit keeps and drops.
        Checkpoint latest = store->last_saved();
        // Saved under a new id after the run's checkpoints, so PlainStore's reverse scan returns
        // it as the thread's latest.
        latest.id = "latest";
        latest.barrier_state = {{"join", {"a"}}};
        latest.metadata = json::parse(R"({"own": 1})");
        store->save(latest);

        engine->update_state("t", json::parse(edit.values), edit.node);
        const Checkpoint saved = store->last_saved();
        Checkpoint model = edited_model(*engine, latest, edit);
        // The edit gets a fresh id and a timestamp no earlier than its base.
        EXPECT_NE(saved.id, latest.id) << edit.label;
        EXPECT_GE(saved.timestamp_ms, latest.timestamp_ms) << edit.label;
        // Id and timestamp are generated, so they are copied from the saved checkpoint before the
        // rest is compared.
        model.id = saved.id;
        model.timestamp_ms = saved.timestamp_ms;
        EXPECT_EQ(checkpoint_text(saved), checkpoint_text(model)) << edit.label;
        // Exactly the form a save of the state gives, member order included.
        EXPECT_EQ(saved.channel_values.dump(-1), model.channel_values.dump(-1)) << edit.label;
    }
}

TEST(GraphEngineStateTest, UpdateStateDescribesWhatItChangedAndLoadsAsEdited) {
    struct Row {
        std::string label;
        std::string note;  // after "parent=<latest> thread=t "
    };
    // The paused state: log 1 and messages 2 (written by a), the others unwritten.
    const std::vector<Row> expected = {
        {"append one element",
         "global=3 item:0/0 log:3/1+[\"edited\"] messages:2/2 n:0/0 total:0/0"},
        {"append a list",
         "global=3 item:0/0 log:1/1 messages:3/2+[{\"role\":\"user\",\"content\":\"more\"},7] "
         "n:0/0 total:0/0"},
        {"overwrite", "global=3 item:0/0 log:1/1 messages:2/2 n:3/0 total:0/0"},
        {"an application's reducer", "global=3 item:0/0 log:1/1 messages:2/2 n:0/0 total:3/0"},
        {"side channel", "global=3 item:3/0 log:1/1 messages:2/2 n:0/0 total:0/0"},
        {"several, and an unknown key",
         "global=4 item:0/0 log:3/1+[\"x\",\"y\"] messages:2/2 n:4/0 total:0/0"},
        {"empty values", "global=2 item:0/0 log:1/1 messages:2/2 n:0/0 total:0/0"},
        {"not an object", "global=2 item:0/0 log:1/1 messages:2/2 n:0/0 total:0/0"},
    };
    // The rows are matched to edits() by index, so both lists must keep the same order and length.
    ASSERT_EQ(expected.size(), edits().size());
    for (std::size_t i = 0; i < edits().size(); ++i) {
        const Edit& edit = edits()[i];
        auto store = std::make_shared<NotingStore>();
        auto engine = compile_text(edited_topology(), store);
        RunConfig config;
        config.thread_id = "t";
        engine->run(config);
        const Checkpoint latest = *store->load_latest("t");

        // Each written channel takes the next global version in turn: from global 2, "several"
        // writes log as 3 and n as 4, leaving global 4 and "nobody" unversioned; "empty values"
        // and "not an object" write nothing, so every version equals its parent and global stays
        // 2, yet a save still happens.
        engine->update_state("t", json::parse(edit.values), edit.node);
        EXPECT_EQ(store->last_note, "parent=" + latest.id + " thread=t " + expected[i].note)
            << edit.label;
        const Checkpoint loaded = *store->load_latest("t");
        Checkpoint model = edited_model(*engine, latest, edit);
        model.id = loaded.id;
        model.timestamp_ms = loaded.timestamp_ms;
        EXPECT_EQ(checkpoint_text(loaded), checkpoint_text(model)) << edit.label;

        // Edited again, the edited checkpoint is the base.
        engine->update_state("t", json::parse(R"({"log": "again"})"), "");
        // 7 is the length of "parent=", so the prefix compared is "parent=" followed by the loaded
        // id.
        EXPECT_EQ(store->last_note.substr(0, 7 + loaded.id.size()), "parent=" + loaded.id)
            << edit.label;
        // The expected values are built from the first edit's loaded checkpoint, so what loads
        // must restore and take a second append correctly.
        EXPECT_EQ(
            channel_values(store->load_latest("t")->channel_values),
            channel_values(
                edited_model(*engine, loaded, Edit{"", R"({"log": "again"})", ""}).channel_values))
            << edit.label;
    }
}

// The fork as it loads: the source's checkpoint in another thread, named its parent.
Checkpoint fork_model(const Checkpoint& source, const Checkpoint& fork,
                      const std::string& source_thread) {
    // The source as it was, moved into the fork's thread under the fork's id and timestamp, naming
    // the source as parent and carrying only forked_from as metadata.
    Checkpoint model = source;
    model.id = fork.id;
    model.thread_id = fork.thread_id;
    model.parent_id = source.id;
    // source_thread is the name given to fork, which for a fork by id need not be the thread the
    // source lives in.
    model.metadata = json::parse(R"({"forked_from": {"thread_id": ")" + source_thread +
                                 R"(", "checkpoint_id": ")" + source.id + "\"}}");
    model.timestamp_ms = fork.timestamp_ms;
    return model;
}

TEST(GraphEngineStateTest, ForkLoadsAsItsSourceAndOutlivesIt) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine = compile_text(edited_topology(), store);
    RunConfig config;
    config.thread_id = "source";
    engine->run(config);
    // The edit raises log to version 3 and total to version 4, so the fork copies an edited
    // checkpoint rather than one of the run's.
    engine->update_state("source", json::parse(R"({"log": "edited", "total": 4})"), "");
    const Checkpoint source = *store->load_latest("source");

    const std::string first_id = engine->fork("source", "first", "");
    const Checkpoint first = *store->load_latest("first");
    EXPECT_EQ(first.id, first_id);
    EXPECT_EQ(checkpoint_text(first), checkpoint_text(fork_model(source, first, "source")));
    // The values must match text for text, member order included, not merely as equal JSON.
    EXPECT_EQ(first.channel_values.dump(-1), source.channel_values.dump(-1));

    // A fork of the fork, by id and named after a thread of the caller's choice.
    const std::string second_id = engine->fork("label", "second", first_id);
    const Checkpoint second = *store->load_latest("second");
    EXPECT_EQ(second.id, second_id);
    EXPECT_EQ(checkpoint_text(second), checkpoint_text(fork_model(first, second, "label")));
    EXPECT_EQ(second.channel_values.dump(-1), source.channel_values.dump(-1));

    // Deleting the source and editing the first fork leave the others as they were.
    store->delete_thread("source");
    engine->update_state("first", json::parse(R"({"log": "first"})"), "");
    // The fork's own checkpoint, loaded by id, still holds the source's values after the edit on
    // its thread.
    EXPECT_EQ(store->load_by_id(first_id)->channel_values.dump(-1), source.channel_values.dump(-1));
    EXPECT_EQ(store->load_latest("second")->channel_values.dump(-1),
              source.channel_values.dump(-1));

    // total 5 is the initial 1 plus the edited 4; b adds nothing to it.
    EXPECT_EQ(describe(engine->resume("first", json(), {})),
              "trace=b item=null;log=[\"a\",\"edited\",\"first\",\"b\"];messages=[{\"role\":"
              "\"user\",\"content\":\"hi\"}];n=0;total=5");
    EXPECT_EQ(describe(engine->resume("second", json(), {})),
              "trace=b item=null;log=[\"a\",\"edited\",\"b\"];messages=[{\"role\":\"user\","
              "\"content\":\"hi\"}];n=0;total=5");
    // After the edit's global version 4, b's append in second takes 5 as log's version.
    EXPECT_EQ(store->load_latest("second")->channel_values["channels"]["log"]["version"].dump(-1),
              "5");
}

TEST(GraphEngineStateTest, ForkNamesTheSourceAsTheBaseOfEveryChannel) {
    auto store = std::make_shared<NotingStore>();
    auto engine = compile_text(edited_topology(), store);
    RunConfig config;
    config.thread_id = "source";
    engine->run(config);
    const Checkpoint source = *store->load_latest("source");

    // The fork goes through save_changes with every channel's version equal to its parent version,
    // relative to the source checkpoint.
    engine->fork("source", "copy", "");
    // Only the run's writes: log 1 and messages 2 by a, the others never written, global 2.
    const std::string unchanged = " global=2 item:0/0 log:1/1 messages:2/2 n:0/0 total:0/0";
    EXPECT_EQ(store->last_note, "parent=" + source.id + " thread=copy" + unchanged);
    const Checkpoint copy = *store->load_latest("copy");
    EXPECT_EQ(checkpoint_text(copy), checkpoint_text(fork_model(source, copy, "source")));

    // A fork of a fork names the first copy as its parent; the new thread name may hold spaces.
    engine->fork("copy", "copy of copy", "");
    EXPECT_EQ(store->last_note, "parent=" + copy.id + " thread=copy of copy" + unchanged);
}

TEST(GraphEngineStateTest, ForkHandsAPlainStoreTheSourceAsItLoaded) {
    struct Row {
        std::string label;
        std::string source;  // the source's channel_values as the store loads them
        std::string saved;   // what the fork's save receives
    };
    // The form a run's save produces: each entry's value before its version, channels before
    // global_version.
    const std::string run_form =
        R"({"channels":{"a":{"value":[1],"version":2},"b":{"value":"x","version":1}},"global_version":2})";
    const std::vector<Row> rows = {
        {"a run's save", run_form, run_form},
        {"version first",
         R"({"channels":{"a":{"version":2,"value":[1]},"b":{"version":1,"value":"x"}},"global_version":2})",
         run_form},
        // Anything else is kept exactly.
        {"another member", R"({"channels":{"a":{"value":1,"version":1}},"global_version":1,"x":1})",
         ""},
        {"global version last", R"({"global_version":1,"channels":{"a":{"value":1,"version":1}}})",
         ""},
        {"no global version", R"({"channels":{"a":{"value":1,"version":1}}})", ""},
        {"global version signed",
         R"({"channels":{"a":{"value":1,"version":1}},"global_version":-1})", ""},
        {"no channels", R"({"global_version":0})", ""},
        {"channels under another name",
         R"({"chans":{"a":{"value":1,"version":1}},"global_version":1})", ""},
        {"channels a text", R"({"channels":"ab","global_version":1})", ""},
        {"a list of two", R"([{"a":{"value":1,"version":1}},1])", ""},
        {"empty channels", R"({"channels":{},"global_version":0})", ""},
        {"entry without version", R"({"channels":{"a":{"value":1}},"global_version":1})", ""},
        {"entry without value", R"({"channels":{"a":{"version":1}},"global_version":1})", ""},
        {"entry with more",
         R"({"channels":{"a":{"value":1,"version":1,"x":0}},"global_version":1})", ""},
        {"entry not an object", R"({"channels":{"a":3},"global_version":1})", ""},
        {"entry a list of two", R"({"channels":{"a":[1,2]},"global_version":1})", ""},
        {"version a real", R"({"channels":{"a":{"value":1,"version":1.0}},"global_version":1})",
         ""},
        {"version a string", R"({"channels":{"a":{"value":1,"version":"1"}},"global_version":1})",
         ""},
        {"names descending",
         R"({"channels":{"b":{"value":1,"version":1},"a":{"value":1,"version":1}},"global_version":1})",
         ""},
        {"a name twice",
         R"({"channels":{"a":{"version":1,"value":1},"a":{"version":1,"value":2}},"global_version":1})",
         ""},
        {"not an object", "[1]", ""},
        {"null", "null", ""},
    };
    for (const Row& row : rows) {
        auto store = std::make_shared<PlainStore>();
        Checkpoint source;
        source.id = "source-id";
        source.thread_id = "source";
        source.channel_values = json::parse(row.source);
        source.current_node = "b";
        source.next_nodes = {"b"};
        source.phase = CheckpointPhase::before;
        source.barrier_state = {{"join", {"a"}}};
        source.metadata = json::parse(R"({"own": 1})");
        source.step = 3;
        // The source is saved straight into the store with no run, so its channel_values are
        // exactly the row's text.
        store->save(source);
        auto engine = compile_text(edited_topology(), store);

        // Forked by id, so "named" only labels the metadata.
        const std::string id = engine->fork("named", "copy", "source-id");
        const Checkpoint saved = store->last_saved();
        EXPECT_EQ(saved.id, id) << row.label;
        EXPECT_EQ(checkpoint_text(saved), checkpoint_text(fork_model(source, saved, "named")))
            << row.label;
        // An empty saved column means the source text itself is expected.
        EXPECT_EQ(saved.channel_values.dump(-1), row.saved.empty() ? row.source : row.saved)
            << row.label;
    }
}

}  // namespace
}  // namespace kestrune::graph
