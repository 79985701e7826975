// Random sequences of runs, pauses, resumes, edits, forks and deletions over a few threads of
// one in-memory store, compared after every operation with a model: what each thread's state
// should hold, and every checkpoint the store was given. Then the same with the store failing at
// every call, and with several threads working on one store at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/checkpoint_changes.hpp>
#include <kestrune/graph/checkpoint_phase.hpp>
#include <kestrune/graph/checkpoint_store.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/reducer_registry.hpp>

#include "checkpoint_fixtures.hpp"

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::checkpoint_text;

// ---- the graph ------------------------------------------------------------------------------

// The channel "recent" keeps the last three values written to it, a list written by a reducer
// that is not the built-in append.
json recent_reducer(const json& current, const json& incoming) {
    // Copies the current elements when the current value is an array (a null start counts as
    // empty), then adds the incoming value as one element, even when it is itself an array.
    std::vector<json> all;
    if (current.is_array()) {
        for (auto it = current.begin(); it != current.end(); ++it) all.push_back((*it).get<json>());
    }
    all.push_back(incoming);
    json list = json::array();
    // Keeps only the last three elements; for example, [x,y,z] plus w gives [y,z,w].
    for (std::size_t i = all.size() > 3 ? all.size() - 3 : 0; i < all.size(); ++i) {
        list.push_back(all[i]);
    }
    return list;
}

// What every node of the graph does: appends "<name>:<total>" to "messages" as an assistant
// message, writes it to "note" (and to "recent" when so configured) and adds 1 to "total". A
// pausing node throws NodeInterrupt instead while "total" is odd, unless the last message is
// the user's "go".
class ModelStep : public GraphNode {
  public:
    ModelStep(std::string name, bool pauses, bool recent)
        : name_(std::move(name)), pauses_(pauses), recent_(recent) {}

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    asio::awaitable<NodeResult> run(NodeInput input) override {
        // A missing or non-numeric total counts as 0.
        const json total_value = input.state->get("total");
        const int total = total_value.is_number() ? total_value.get<int>() : 0;
        // After "a" has run once, total is 1 (odd), so "b" interrupts unless the last message is
        // the user's "go".
        if (pauses_ && total % 2 == 1 && !approved(input.state->get("messages"))) {
            throw NodeInterrupt("waiting at " + name_);
        }
        const std::string text = name_ + ":" + std::to_string(total);
        NodeResult result;
        result.writes.push_back(
            {"messages", json::array({json{{"role", "assistant"}, {"content", text}}})});
        result.writes.push_back({"note", json(text)});
        result.writes.push_back({"total", json(total + 1)});
        // Only nodes configured with "recent" (here "c") write to the channel that keeps the last
        // three values.
        if (recent_) result.writes.push_back({"recent", json(text)});
        co_return result;
    }
#pragma GCC diagnostic pop

    std::string get_name() const override {
        return name_;
    }

    // Approval requires the last element of a non-empty array to be a message with role user and
    // content go.
    static bool approved(const json& messages) {
        if (!messages.is_array() || messages.size() == 0) return false;
        const json last = messages.back();
        return last["role"] == json("user") && last["content"] == json("go");
    }

  private:
    std::string name_;
    bool pauses_;
    bool recent_;
};

void register_graph_parts() {
    // A function-local static initializes once per process, so the reducer and node type are
    // registered only once, however many engines are compiled.
    static const bool registered = [] {
        ReducerRegistry::instance().register_reducer("checkpoint_model_recent", recent_reducer);
        NodeFactory::instance().register_type("checkpoint_model_step",
                                              [](const std::string& name, const json& config,
                                                 const NodeContext&) -> std::unique_ptr<GraphNode> {
                                                  return std::make_unique<ModelStep>(
                                                      name, json_value_or(config, "pauses", false),
                                                      json_value_or(config, "recent", false));
                                              });
        return true;
    }();
    (void)registered;
}

// a, then b (paused before, and pausing itself while "total" is odd), then c; with
// `pause_after`, the run also pauses after c.
std::unique_ptr<GraphEngine> compile_graph(std::shared_ptr<CheckpointStore> store,
                                           bool pause_after) {
    register_graph_parts();
    // Total starts at 0. The graph always interrupts before "b", and the appended suffix either
    // adds an interrupt after "c" or just closes the object.
    const std::string text = R"({"name": "checkpoint_model",
      "channels": {"messages": {"reducer": "append"}, "note": {}, "total": {"initial": 0},
                   "recent": {"reducer": "checkpoint_model_recent"}},
      "nodes": {"a": {"type": "checkpoint_model_step"},
                "b": {"type": "checkpoint_model_step", "pauses": true},
                "c": {"type": "checkpoint_model_step", "recent": true}},
      "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
                {"from": "b", "to": "c"}],
      "interrupt_before": ["b"])" +
                             std::string(pause_after ? R"(, "interrupt_after": ["c"]})" : "}");
    // Both engines of a test are compiled over the same store.
    return GraphEngine::compile(json::parse(text), NodeContext{}, std::move(store));
}

// ---- the store --------------------------------------------------------------------------------

// Thrown by the store on the call it was told to fail.
struct StoreFault : std::runtime_error {
    // A distinct type lets the scenario tell injected failures apart from the engine's own runtime
    // errors.
    StoreFault() : std::runtime_error("store fault") {}
};

// An in-memory store that records every checkpoint it keeps (as a plain save would have been
// given it) and can fail one call, numbered from 0 among the calls made while counting, before
// or after passing it on.
class RecordingStore : public CheckpointStore {
  public:
    // The recorded checkpoints: per thread in save order, by id (a later save of the same id
    // replaces the earlier one), and the ids of deleted threads.
    struct Recorded {
        std::map<std::string, std::vector<Checkpoint>> by_thread;
        std::map<std::string, Checkpoint> by_id;
        std::set<std::string> deleted;
    };

    // Reaches the inner store directly, bypassing both counting and recording, so the checks
    // themselves never count as calls or fail.
    InMemoryCheckpointStore& inner() { return inner_; }

    // Returns a copy taken under the mutex, so readers on other threads get a consistent snapshot.
    Recorded recorded() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_;
    }

    // Counts the calls from now on, failing the one numbered `failing` (none when negative).
    void count(long failing, bool after) {
        // Restarts the numbering at 0; the scenario calls this before each operation and reads the
        // count back with stop.
        calls_ = 0;
        failing_ = failing;
        after_ = after;
        counting_ = true;
    }
    // Stops counting; gives the number of calls counted.
    long stop() {
        counting_ = false;
        return calls_;
    }
    bool failed() const { return failed_; }

    // Failing before keeps nothing. Failing after keeps and records the checkpoint and then
    // throws, so the caller sees a failed save that the store nonetheless holds.
    void save(const Checkpoint& checkpoint) override {
        const bool fails = next_fails();
        if (fails && !after_) throw StoreFault();
        inner_.save(checkpoint);
        record(checkpoint);
        if (fails) throw StoreFault();
    }
    void save_changes(const CheckpointChanges& changes) override {
        const bool fails = next_fails();
        if (fails && !after_) throw StoreFault();
        inner_.save_changes(changes);
        // Records the full checkpoint that the changes describe, so it can be compared with what
        // the store loads.
        record(changes.checkpoint());
        if (fails) throw StoreFault();
    }
    // The async save counts and fails in the same way as the blocking saves.
    asio::awaitable<void> save_changes_async(const CheckpointChanges& changes) override {
        const bool fails = next_fails();
        if (fails && !after_) throw StoreFault();
        asio::awaitable<void> saving = inner_.save_changes_async(changes);
        co_await std::move(saving);
        record(changes.checkpoint());
        if (fails) throw StoreFault();
    }
    // Reads fail only before they are passed on, since they change nothing in the store.
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        fail_if_due();
        return inner_.load_latest(thread_id);
    }
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        fail_if_due();
        return inner_.load_by_id(checkpoint_id);
    }
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override {
        fail_if_due();
        return inner_.list(thread_id, limit);
    }
    // Once the inner delete has run, the thread's recorded checkpoints move to the deleted set, so
    // the checks expect none of them to load.
    void delete_thread(const std::string& thread_id) override {
        const bool fails = next_fails();
        if (fails && !after_) throw StoreFault();
        inner_.delete_thread(thread_id);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Checkpoint& checkpoint : recorded_.by_thread[thread_id]) {
                recorded_.by_id.erase(checkpoint.id);
                recorded_.deleted.insert(checkpoint.id);
            }
            recorded_.by_thread.erase(thread_id);
        }
        if (fails) throw StoreFault();
    }
    // Pending-write calls are counted and can fail like any other call, but always before they
    // reach the inner store.
    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override {
        fail_if_due();
        inner_.put_writes(thread_id, checkpoint_id, write);
    }
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override {
        fail_if_due();
        return inner_.get_writes(thread_id, checkpoint_id);
    }
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override {
        fail_if_due();
        inner_.clear_writes(thread_id, checkpoint_id);
    }

  private:
    // Numbers each call made while counting and reports a match on exactly one number; a negative
    // target never matches, since the numbers start at 0.
    bool next_fails() {
        if (!counting_) return false;
        const bool fails = calls_++ == failing_;
        if (fails) failed_ = true;
        return fails;
    }
    void fail_if_due() {
        if (next_fails()) throw StoreFault();
    }
    // Saving an id again removes it from the deleted set, so it is expected to load once more.
    void record(const Checkpoint& checkpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        recorded_.by_thread[checkpoint.thread_id].push_back(checkpoint);
        recorded_.by_id[checkpoint.id] = checkpoint;
        recorded_.deleted.erase(checkpoint.id);
    }

    InMemoryCheckpointStore inner_;
    mutable std::mutex mutex_;
    Recorded recorded_;
    // Counting is for the tests that run on one thread.
    bool counting_ = false;
    long calls_ = 0;
    long failing_ = -1;
    bool after_ = false;
    bool failed_ = false;
};

// ---- the model --------------------------------------------------------------------------------

// What a thread's latest checkpoint should hold.
struct ThreadModel {
    json messages;
    json note;
    json recent;
    // Starts at 0, matching the channel's initial value in the graph.
    int total = 0;
    std::vector<std::string> next;  // the latest checkpoint's next nodes
    CheckpointPhase phase = CheckpointPhase::completed;
};

// Reads channels.<name>.value from a checkpoint's channel values.
json value_of(const json& channel_values, const std::string& name) {
    const json channels = channel_values["channels"];
    const json entry = channels[name];
    return entry["value"].get<json>();
}

// Rebuilds the expected state from a checkpoint; the "total" channel must hold a number there.
ThreadModel model_of(const Checkpoint& checkpoint) {
    ThreadModel model;
    model.messages = value_of(checkpoint.channel_values, "messages");
    model.note = value_of(checkpoint.channel_values, "note");
    model.recent = value_of(checkpoint.channel_values, "recent");
    const json total = value_of(checkpoint.channel_values, "total");
    model.total = total.get<int>();
    model.next = checkpoint.next_nodes;
    model.phase = checkpoint.phase;
    return model;
}

// The built-in append, on the model's values.
void append_to(json& list, const json& incoming) {
    if (!list.is_array()) list = json::array();
    if (incoming.is_array()) {
        for (auto it = incoming.begin(); it != incoming.end(); ++it) {
            list.push_back((*it).get<json>());
        }
    } else {
        list.push_back(incoming);
    }
}

json user_message(const std::string& text) {
    return json{{"role", "user"}, {"content", text}};
}

// Mirrors ModelStep::run without the pause. The text uses total before the increment, so on a
// fresh thread "a" writes "a:0" and total becomes 1.
void run_node(ThreadModel& model, const std::string& name) {
    const std::string text = name + ":" + std::to_string(model.total);
    append_to(model.messages, json::array({json{{"role", "assistant"}, {"content", text}}}));
    model.note = json(text);
    model.total += 1;
    if (name == "c") model.recent = recent_reducer(model.recent, json(text));
}

// One sequence of operations, drawn from a seed, on a few threads of one store, with its
// model; `prefix` names its threads apart from other sequences on the same store.
class Scenario {
  public:
    Scenario(std::shared_ptr<RecordingStore> store, GraphEngine& pausing, GraphEngine& ending,
             unsigned seed, std::string prefix)
        : store_(std::move(store)),
          pausing_(pausing),
          ending_(ending),
          random_(seed),
          prefix_(std::move(prefix)) {
        // Threads are named prefix + "t0" to "t2", so scenarios with different prefixes never
        // share a thread.
        for (int i = 0; i < 3; ++i) threads_.push_back(prefix_ + "t" + std::to_string(i));
    }

    // Draws and performs one operation. Without `faults` every outcome is the model's; with
    // them, an operation that fails leaves the model to be taken again from the store.
    void step(bool faults) {
        // The split is 15% fresh runs, 20% continued runs, 30% resumes, 15% updates, 13% forks and
        // 7% deletions.
        const int op = pick(100);
        const std::string thread = threads_[pick(threads_.size())];
        // The log is printed when a check fails, to show which operations led up to it.
        log_ += "op " + std::to_string(ops_++) + " " + std::to_string(op) + " on " + thread + "\n";
        try {
            if (op < 15) {
                run(thread, false);
            } else if (op < 35) {
                run(thread, true);
            } else if (op < 65) {
                resume(thread);
            } else if (op < 80) {
                update(thread);
            } else if (op < 93) {
                fork(thread, threads_[pick(threads_.size())]);
            } else {
                erase(thread);
            }
        } catch (const StoreFault&) {
            // Without injected faults any store failure is a test failure.
            if (!faults) throw;
            // A step that failed may have left the results of its nodes as pending writes,
            // which a resume would replay: they are dropped, so that the model need not follow
            // replays (their own tests do).
            const RecordingStore::Recorded recorded = store_->recorded();
            // Pending writes are cleared for every recorded checkpoint of every thread, since the
            // failed operation might have touched any of them.
            for (const auto& [thread, checkpoints] : recorded.by_thread) {
                for (const Checkpoint& checkpoint : checkpoints) {
                    store_->inner().clear_writes(thread, checkpoint.id);
                }
            }
            // Every thread is refreshed because a failing fork changes its target and a failing
            // delete changes the thread it deletes.
            for (const std::string& each : threads_) refresh(each);
        }
    }

    const std::string& log() const { return log_; }

    // Compares the store, the engine's views of it and the model.
    void check(const std::string& context) {
        const RecordingStore::Recorded recorded = store_->recorded();
        for (const std::string& thread : threads_) {
            SCOPED_TRACE(context + " thread " + thread);
            const auto saved = recorded.by_thread.find(thread);
            const std::vector<Checkpoint> none;
            const std::vector<Checkpoint>& checkpoints =
                saved == recorded.by_thread.end() ? none : saved->second;
            std::vector<std::string> expected;
            // The store lists newest first, so the expected texts are built from the save order
            // reversed.
            for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
                expected.push_back(checkpoint_text(*it));
            }
            // 1 << 20 is far more than a scenario ever saves, so this lists every checkpoint of
            // the thread.
            EXPECT_EQ(texts(store_->inner().list(thread, 1 << 20)), expected);
            EXPECT_EQ(texts(pausing_.get_state_history(thread, 1 << 20)), expected);
            // With a limit of 2 only the two newest checkpoints are expected (fewer when the
            // thread has fewer).
            const std::vector<std::string> first(
                expected.begin(), expected.begin() + std::min<std::size_t>(2, expected.size()));
            EXPECT_EQ(texts(store_->inner().list(thread, 2)), first);
            const std::optional<Checkpoint> latest = store_->inner().load_latest(thread);
            ASSERT_EQ(latest.has_value(), !checkpoints.empty());
            if (latest) {
                EXPECT_EQ(checkpoint_text(*latest), expected.front());
            }
            for (const Checkpoint& checkpoint : checkpoints) {
                const std::optional<Checkpoint> loaded = store_->inner().load_by_id(checkpoint.id);
                ASSERT_TRUE(loaded) << checkpoint.id;
                EXPECT_EQ(checkpoint_text(*loaded), checkpoint_text(checkpoint));
            }

            const auto model = models_.find(thread);
            // A thread has state exactly when the model has a model for it.
            const std::optional<json> state = ending_.get_state(thread);
            ASSERT_EQ(state.has_value(), model != models_.end());
            if (!state) continue;
            // The model predicts how many checkpoints each operation adds, and this must equal
            // what the store recorded for the thread.
            EXPECT_EQ(counts_[thread], checkpoints.size());
            EXPECT_EQ(value_of(*state, "messages").dump(-1), model->second.messages.dump(-1));
            EXPECT_EQ(value_of(*state, "note").dump(-1), model->second.note.dump(-1));
            EXPECT_EQ(value_of(*state, "recent").dump(-1), model->second.recent.dump(-1));
            EXPECT_EQ(value_of(*state, "total").dump(-1), json(model->second.total).dump(-1));
            EXPECT_EQ(latest->next_nodes, model->second.next);
            EXPECT_EQ(latest->phase, model->second.phase);
        }
        // The record is shared by every scenario on the store, so only ids this scenario has seen
        // are checked as gone.
        for (const std::string& id : recorded.deleted) {
            if (!owns(id, recorded)) continue;
            EXPECT_FALSE(store_->inner().load_by_id(id)) << context << " deleted " << id;
        }
    }

  private:
    static std::vector<std::string> texts(const std::vector<Checkpoint>& checkpoints) {
        std::vector<std::string> result;
        for (const Checkpoint& checkpoint : checkpoints)
            result.push_back(checkpoint_text(checkpoint));
        return result;
    }

    // Whether a deleted id was one of this scenario's (ids name no thread; the scenario keeps
    // the ids it saw).
    bool owns(const std::string& id, const RecordingStore::Recorded&) const {
        // Ownership is decided by the seen set alone.
        return seen_.count(id) > 0;
    }

    // Uniform over [0, bound - 1]; bound must be at least 1, which the three threads and the
    // emptiness check in fork ensure.
    std::size_t pick(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }

    // Either engine may run an operation; the only difference is that the pausing engine also
    // interrupts after "c".
    GraphEngine& engine() { return pick(2) == 0 ? pausing_ : ending_; }

    // Records every id the thread currently lists, so that ids deleted later can be checked.
    void remember_ids(const std::string& thread) {
        for (const Checkpoint& checkpoint : store_->inner().list(thread, 1 << 20)) {
            seen_.insert(checkpoint.id);
        }
    }

    // The model of a thread after a failed operation: whatever its latest checkpoint holds.
    void refresh(const std::string& thread) {
        // Takes the model from the last checkpoint in save order; a thread with none has no model
        // and a count of 0.
        const RecordingStore::Recorded recorded = store_->recorded();
        const auto saved = recorded.by_thread.find(thread);
        if (saved == recorded.by_thread.end() || saved->second.empty()) {
            models_.erase(thread);
            counts_[thread] = 0;
        } else {
            models_[thread] = model_of(saved->second.back());
            counts_[thread] = saved->second.size();
        }
        remember_ids(thread);
    }

    json input() {
        // step has already incremented ops_, so the first operation's inputs are named "hi1",
        // "one1" or "in1".
        const int k = ops_;
        // Four input shapes, each with probability 1/4: none, messages given as an array, a single
        // message object, or a note plus the channel "nobody", which the graph does not define.
        switch (pick(4)) {
            case 0:
                return json();
            case 1:
                return json{{"messages", json::array({user_message("hi" + std::to_string(k))})}};
            case 2:
                return json{{"messages", user_message("one" + std::to_string(k))}};
            default:
                return json{{"note", json("in" + std::to_string(k))}, {"nobody", json(5)}};
        }
    }

    // Keys other than the four channels, such as "nobody", are ignored. Messages are appended,
    // note and total are overwritten, and recent goes through its reducer.
    void apply(ThreadModel& model, const json& values) {
        if (!values.is_object()) return;
        for (auto it = values.begin(); it != values.end(); ++it) {
            const json value = (*it).get<json>();
            if (it.key() == "messages") append_to(model.messages, value);
            if (it.key() == "note") model.note = value;
            if (it.key() == "total") model.total = value.get<int>();
            if (it.key() == "recent") model.recent = recent_reducer(model.recent, value);
        }
    }

    // A fresh run, or one that continues from the latest checkpoint: a runs, then the run
    // pauses before b.
    void run(const std::string& thread, bool continued) {
        RunConfig config;
        config.thread_id = thread;
        config.input = input();
        config.continue_from_latest = continued;
        ThreadModel model;
        // A continued run on a thread without a model starts from an empty model, just like a
        // fresh run.
        if (continued && models_.count(thread)) model = models_[thread];
        apply(model, config.input);
        const RunResult result = engine().run(config);
        remember_ids(thread);
        EXPECT_TRUE(result.interrupted);
        EXPECT_EQ(result.interrupt_node, "b");
        run_node(model, "a");
        model.next = {"b"};
        model.phase = CheckpointPhase::before;
        models_[thread] = model;
        counts_[thread] += 2;
    }

    void resume(const std::string& thread) {
        json value;
        // The resume value is null with probability 1/4, "go" with 1/2, and an object with 1/4.
        switch (pick(4)) {
            case 0:
                break;
            case 1:
            case 2:
                value = json("go");
                break;
            default:
                value = json{{"k", ops_}};
        }
        const auto found = models_.find(thread);
        // Resuming a thread without checkpoints must fail with this message; injected faults are
        // rethrown so step can handle them.
        if (found == models_.end()) {
            try {
                engine().resume(thread, value, {});
                ADD_FAILURE() << "resumed a thread without checkpoints";
            } catch (const StoreFault&) {
                throw;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "No checkpoint found for thread: " + thread);
            }
            return;
        }
        GraphEngine& chosen = engine();
        const RunResult result = chosen.resume(thread, value, {});
        remember_ids(thread);
        ThreadModel& model = found->second;
        // A thread that has already reached its end is left unchanged and adds no checkpoint.
        if (model.next == std::vector<std::string>{"__end__"}) {
            EXPECT_FALSE(result.interrupted);
            return;
        }
        // A non-null value is appended as a user message before approval is checked, so resuming
        // with "go" approves "b" in the same resume. Other values become compact JSON text, for
        // example {"k":7}.
        if (!value.is_null()) {
            append_to(model.messages,
                      json::array({user_message(value.is_string() ? value.get<std::string>()
                                                                  : value.dump(-1))}));
        }
        if (model.next == std::vector<std::string>{"b"}) {
            // A run resumed from a phase that had not reached the pause before b pauses there.
            if (model.phase != CheckpointPhase::before &&
                model.phase != CheckpointPhase::node_interrupt &&
                model.phase != CheckpointPhase::updated) {
                EXPECT_TRUE(result.interrupted);
                EXPECT_EQ(result.interrupt_node, "b");
                model.phase = CheckpointPhase::before;
                counts_[thread] += 1;
                return;
            }
            // With total odd and no approval, "b" interrupts, and the interrupt's message is
            // reported as the interrupt node.
            if (model.total % 2 == 1 && !ModelStep::approved(model.messages)) {
                EXPECT_TRUE(result.interrupted);
                EXPECT_EQ(result.interrupt_node, "waiting at b");
                model.phase = CheckpointPhase::node_interrupt;
                counts_[thread] += 1;
                return;
            }
            // "b" and then "c" each run and each add a checkpoint, so total rises by two.
            run_node(model, "b");
            counts_[thread] += 1;
        }
        run_node(model, "c");
        counts_[thread] += 1;
        model.next = {"__end__"};
        const bool paused = &chosen == &pausing_;
        // The pausing engine stops after "c" and reports an interrupt; the ending engine
        // completes.
        model.phase = paused ? CheckpointPhase::after : CheckpointPhase::completed;
        EXPECT_EQ(result.interrupted, paused);
    }

    // Every update writes "note" and "messages"; "total" and "recent" are each added with
    // probability 1/2, and the unknown "nobody" with probability 1/3.
    void update(const std::string& thread) {
        const int k = ops_;
        json values = json::object();
        values["note"] = json("edit" + std::to_string(k));
        values["messages"] = json::array({user_message("u" + std::to_string(k))});
        if (pick(2) == 0) values["total"] = json(static_cast<int>(pick(6)));
        if (pick(2) == 0) values["recent"] = json("r" + std::to_string(k));
        if (pick(3) == 0) values["nobody"] = json(1);
        const auto found = models_.find(thread);
        // An update of a thread without checkpoints must fail with the same message a resume
        // gives.
        if (found == models_.end()) {
            try {
                pausing_.update_state(thread, values, "");
                ADD_FAILURE() << "updated a thread without checkpoints";
            } catch (const StoreFault&) {
                throw;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "No checkpoint found for thread: " + thread);
            }
            return;
        }
        engine().update_state(thread, values, pick(2) == 0 ? "" : "editor");
        remember_ids(thread);
        apply(found->second, values);
        // An update adds one checkpoint and leaves the phase "updated".
        found->second.phase = CheckpointPhase::updated;
        counts_[thread] += 1;
    }

    void fork(const std::string& source, const std::string& target) {
        const RecordingStore::Recorded recorded = store_->recorded();
        std::vector<const Checkpoint*> known;
        for (const std::string& thread : threads_) {
            const auto saved = recorded.by_thread.find(thread);
            if (saved == recorded.by_thread.end()) continue;
            // These pointers point into the local snapshot, which outlives their use here.
            for (const Checkpoint& checkpoint : saved->second) known.push_back(&checkpoint);
        }
        std::string id;
        std::optional<ThreadModel> model;
        // Half the time the fork starts from a random known checkpoint by id, possibly of another
        // thread; otherwise the empty id means the source's latest checkpoint.
        if (!known.empty() && pick(2) == 0) {
            const Checkpoint& chosen = *known[pick(known.size())];
            id = chosen.id;
            model = model_of(chosen);
        } else if (models_.count(source)) {
            model = models_[source];
        }
        // With no checkpoint chosen and no model for the source, the fork must fail with this
        // message.
        if (!model) {
            try {
                engine().fork(source, target, id);
                ADD_FAILURE() << "forked a thread without checkpoints";
            } catch (const StoreFault&) {
                throw;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "No checkpoint found for fork source");
            }
            return;
        }
        const std::string made = engine().fork(source, target, id);
        remember_ids(target);
        // The returned id must be one of the target's checkpoints, which remember_ids has just
        // collected.
        EXPECT_TRUE(seen_.count(made)) << made;
        models_[target] = *model;
        counts_[target] += 1;
    }

    void erase(const std::string& thread) {
        // Ids are collected before the delete so that check can confirm afterwards that none of
        // them still loads.
        remember_ids(thread);
        store_->delete_thread(thread);
        models_.erase(thread);
        counts_[thread] = 0;
    }

    std::shared_ptr<RecordingStore> store_;
    GraphEngine& pausing_;
    GraphEngine& ending_;
    std::mt19937 random_;
    std::string prefix_;
    std::vector<std::string> threads_;
    std::map<std::string, ThreadModel> models_;
    std::map<std::string, std::size_t> counts_;
    std::set<std::string> seen_;
    int ops_ = 0;
    std::string log_;
};

// The store member is declared first, so it is created before both engines that are compiled over
// it.
struct Engines {
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::unique_ptr<GraphEngine> pausing = compile_graph(store, true);
    std::unique_ptr<GraphEngine> ending = compile_graph(store, false);
};

// Forty seeds of 60 operations each, checked after every operation; the assertion stops a seed at
// the first failing operation and prints its log.
TEST(CheckpointModelTest, RandomOperationsMatchTheModel) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Engines engines;
        Scenario scenario(engines.store, *engines.pausing, *engines.ending, seed, "");
        for (int op = 0; op < 60; ++op) {
            scenario.step(false);
            scenario.check("after op " + std::to_string(op));
            ASSERT_FALSE(::testing::Test::HasFailure()) << scenario.log();
        }
    }
}

// The store fails at one call, each call of a sequence in turn, before passing the call on or
// after: the operation fails, and every checkpoint the store kept still loads as it was given,
// and the operations after it go on from what the store holds.
TEST(CheckpointModelTest, AStoreFailingAtAnyCallKeepsWhatItWasGiven) {
    // A first pass with no fault counts the store calls a seed makes; the second pass fails each
    // of those calls in turn, once before it is passed on and once after.
    constexpr int kOps = 24;
    for (unsigned seed = 101; seed <= 103; ++seed) {
        long calls = 0;
        {
            Engines engines;
            Scenario scenario(engines.store, *engines.pausing, *engines.ending, seed, "");
            for (int op = 0; op < kOps; ++op) {
                engines.store->count(-1, false);
                scenario.step(false);
                calls += engines.store->stop();
            }
        }
        // Guards against a sequence too short to put the store's calls under test.
        ASSERT_GT(calls, 20);
        for (long failing = 0; failing < calls; ++failing) {
            for (const bool after : {false, true}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " failing call " +
                             std::to_string(failing) + (after ? " after" : " before"));
                Engines engines;
                Scenario scenario(engines.store, *engines.pausing, *engines.ending, seed, "");
                long counted = 0;
                for (int op = 0; op < kOps; ++op) {
                    // Counting restarts with every operation, so the target is converted to an
                    // index within the current operation. For example, target 5 after three calls
                    // becomes 2, and once the target has passed it becomes -1.
                    engines.store->count(counted <= failing ? failing - counted : -1, after);
                    scenario.step(true);
                    counted += engines.store->stop();
                    scenario.check("after op " + std::to_string(op));
                    ASSERT_FALSE(::testing::Test::HasFailure()) << scenario.log();
                }
                // The earlier operations repeat the fault-free pass, so the chosen call must have
                // been reached and failed.
                EXPECT_TRUE(engines.store->failed());
            }
        }
    }
}

// Several threads run sequences of their own on one store and one pair of engines while
// another reads every checkpoint it can find.
TEST(CheckpointModelTest, ConcurrentSequencesOnOneStoreMatchTheirModels) {
    Engines engines;
    constexpr int kWorkers = 4;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&engines, worker] {
            // Seeds 500 to 503 and the prefixes "w0." to "w3." keep each worker on its own
            // threads.
            Scenario scenario(engines.store, *engines.pausing, *engines.ending, 500 + worker,
                              "w" + std::to_string(worker) + ".");
            for (int op = 0; op < 40; ++op) {
                scenario.step(false);
                scenario.check("worker " + std::to_string(worker) + " op " + std::to_string(op));
            }
        });
    }
    // Runs until the workers finish, checking that every recorded checkpoint loads exactly as it
    // was recorded while saves and deletions continue.
    std::thread reader([&engines, &done] {
        while (!done.load()) {
            const RecordingStore::Recorded recorded = engines.store->recorded();
            for (const auto& [id, checkpoint] : recorded.by_id) {
                const std::optional<Checkpoint> loaded = engines.store->inner().load_by_id(id);
                // A thread deleted since the look at the record loads nothing.
                if (loaded) {
                    EXPECT_EQ(checkpoint_text(*loaded), checkpoint_text(checkpoint));
                }
            }
            for (const auto& [thread, checkpoints] : recorded.by_thread) {
                // The listed result is discarded; the call only puts list under concurrent load.
                engines.store->inner().list(thread, 3);
            }
        }
    });
    for (std::thread& worker : workers) worker.join();
    // Set only after every worker has joined, so the reader keeps checking for the whole run.
    done = true;
    reader.join();
}

}  // namespace
}  // namespace kestrune::graph
