/*
 * Tests how CheckpointCoordinator and engine runs hand checkpoints to stores through save,
 * save_async and save_changes, including the CheckpointStore default for save_changes.
 * KeepingStore records checkpoints under a mutex, and each subclass overrides one save form. The
 * first two tests show that a store overriding neither save_changes form receives whole
 * checkpoints, equal to GraphState::serialize text and to each step's state snapshot. The rest
 * cover stores that override the synchronous save_changes: one records only changed channels, one
 * hands some saves back to the default, one hands back an altered copy, and one forwards to
 * another store.
 */
#include <kestrune/graph/checkpoint_changes.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/checkpoint_store.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/reducer_registry.hpp>

#include "engine_fixtures.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::compile_text;
using engine_fixtures::edge;
using engine_fixtures::node;
using engine_fixtures::topology;

// Keeps what it is given; knows nothing of save_changes. Its subclasses override one save form.
class KeepingStore : public CheckpointStore {
  public:
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Scans newest first, so the latest save for the thread wins; a thread with no saves gets
        // nullopt.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->thread_id == thread_id) return *it;
        }
        return std::nullopt;
    }

    std::vector<Checkpoint> saved() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock, so callers can iterate without holding the mutex
        // while saves continue.
        return saved_;
    }

  protected:
    void keep(const Checkpoint& checkpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        saved_.push_back(checkpoint);
    }

  private:
    // Mutable so that the const saved() can lock it.
    mutable std::mutex mutex_;
    std::vector<Checkpoint> saved_;
};

class SynchronousStore : public KeepingStore {
  public:
    void save(const Checkpoint& checkpoint) override { keep(checkpoint); }
};

class AwaitableStore : public KeepingStore {
  public:
    asio::awaitable<void> save_async(const Checkpoint& checkpoint) override {
        keep(checkpoint);
        co_return;
    }
};

// Flattens everything but id and channel_values into one comparable line. Barriers show their
// arrival count, so {"join",{"a"}} becomes join:1.
std::string record_of(const Checkpoint& checkpoint) {
    std::string barriers;
    for (const auto& [barrier, arrived] : checkpoint.barrier_state) {
        barriers += barrier + ":" + std::to_string(arrived.size());
    }
    return checkpoint.thread_id + " parent=" + checkpoint.parent_id +
           " node=" + checkpoint.current_node +
           " next=" + engine_fixtures::joined(checkpoint.next_nodes) +
           " phase=" + to_string(checkpoint.phase) + " barriers=" + barriers +
           " metadata=" + checkpoint.metadata.dump(-1) + " step=" + std::to_string(checkpoint.step);
}

// A store that overrides neither save_changes form receives exactly the checkpoint the
// coordinator built before it described changes: the whole state in GraphState's own form.
TEST(CheckpointChangesTest, AStoreThatKnowsNothingOfThemReceivesTheWholeCheckpoint) {
    const std::vector<std::shared_ptr<KeepingStore>> stores = {std::make_shared<SynchronousStore>(),
                                                               std::make_shared<AwaitableStore>()};
    for (const std::shared_ptr<KeepingStore>& store : stores) {
        SCOPED_TRACE(store == stores[0] ? "synchronous store" : "awaitable store");
        // Both store kinds run the same three saves, first blocking, then awaitable, then with a
        // caller-chosen id.
        const CheckpointCoordinator coordinator(store, "t");
        GraphState state;
        state.init_channel("messages", ReducerType::append,
                           ReducerRegistry::instance().get("append"), json::array());
        state.init_channel("note", ReducerType::overwrite,
                           ReducerRegistry::instance().get("overwrite"), json());
        const BarrierState barriers{{"join", {"a"}}};
        std::vector<std::string> expected_values;
        std::vector<std::string> ids;

        state.write("messages", json::parse(R"({"role":"user","content":"one"})"));
        // Each expected value is the serialize() text taken just before its save, and a store that
        // overrides no save_changes must receive exactly that.
        expected_values.push_back(state.serialize().dump(-1));
        // The first checkpoint has no parent, shown as an empty parent=, and each later save
        // passes the previous id as its parent.
        ids.push_back(coordinator.save_super_step(state, "a", {"b"}, CheckpointPhase::completed, 0,
                                                  "", barriers));

        state.write("messages", json::parse(R"({"role":"assistant","content":"two"})"));
        state.write("note", json(7));
        expected_values.push_back(state.serialize().dump(-1));
        const std::string node = "b";
        const std::vector<std::string> next{"c", "d"};
        ids.push_back(run_sync(coordinator.save_super_step_async(
            state, node, next, CheckpointPhase::after, 1, ids.back(), barriers)));

        expected_values.push_back(state.serialize().dump(-1));
        // save_super_step_with_id_async stores under the id the caller gives, so that id is what
        // ids must hold.
        const std::string id = Checkpoint::generate_id();
        ids.push_back(run_sync(coordinator.save_super_step_with_id_async(
            id, state, node, next, CheckpointPhase::node_interrupt, 2, ids.back(), barriers)));

        const std::vector<Checkpoint> saved = store->saved();
        ASSERT_EQ(saved.size(), 3u);
        // metadata is null in every record because none of the saves gives any.
        const std::vector<std::string> records = {
            "t parent= node=a next=b phase=completed barriers=join:1 metadata=null step=0",
            "t parent=" + ids[0] +
                " node=b next=c,d phase=after barriers=join:1 metadata=null step=1",
            "t parent=" + ids[1] +
                " node=b next=c,d phase=node_interrupt barriers=join:1 metadata=null step=2"};
        for (std::size_t i = 0; i < saved.size(); ++i) {
            EXPECT_EQ(saved[i].id, ids[i]) << i;
            EXPECT_EQ(record_of(saved[i]), records[i]) << i;
            EXPECT_EQ(saved[i].channel_values.dump(-1), expected_values[i]) << i;
        }
    }
}

// Through an engine's runs, such a store receives each step's whole state: the text of the state
// snapshot that the step reported, and at the end the run's output.
TEST(CheckpointChangesTest, AnEngineGivesSuchAStoreEveryStepsWholeState) {
    auto store = std::make_shared<AwaitableStore>();
    auto engine =
        compile_text(topology(node("a", R"("increment": "n")") + "," +
                                  node("b", R"("writes": {"item": [1]})") + "," + node("c"),
                              edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "c")),
                     store);
    std::vector<std::string> snapshots;
    const GraphEventCallback on_event = [&snapshots](const GraphEvent& event) {
        if (event.node == "__state__") snapshots.push_back(event.data.dump(-1));
    };
    RunConfig config;
    config.thread_id = "t";
    config.input = json::parse(R"({"messages": [{"role": "user", "content": "go"}]})");
    config.stream_mode = StreamMode::state_snapshots;
    // The first run of three nodes yields three saves and three snapshots. The second run,
    // continuing the thread, yields three more, six in all.
    const RunResult first = engine->run_stream(config, on_event);
    // A second run continues the thread, appending to what the first left.
    config.continue_from_latest = true;
    const RunResult second = engine->run_stream(config, on_event);

    const std::vector<Checkpoint> saved = store->saved();
    ASSERT_EQ(saved.size(), 6u);
    ASSERT_EQ(snapshots.size(), 6u);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(saved[i].channel_values.dump(-1), snapshots[i]) << i;
    }
    // The last save of each run holds that run's output, and the second run's first checkpoint
    // takes the first run's last as its parent.
    EXPECT_EQ(saved[2].channel_values.dump(-1), first.output.dump(-1));
    EXPECT_EQ(saved[5].channel_values.dump(-1), second.output.dump(-1));
    EXPECT_EQ(saved[3].parent_id, saved[2].id);
}

// A blocking store that keeps only what changed overrides the synchronous save_changes; runs,
// which save through the awaitable form, reach it there and never through save. A list that was
// no list at the parent (here "log", null until its first write) and a channel written again
// with the value it held (here "item") come whole.
class ChangesStore : public KeepingStore {
  public:
    // Counts but keeps nothing, so plain_saves staying 0 shows that runs never call save on this
    // store.
    void save(const Checkpoint&) override { ++plain_saves; }
    void save_changes(const CheckpointChanges& changes) override {
        std::string line = changes.record.parent_id.empty() ? "first" : "next";
        for (const SavedChannel& channel : changes.channels) {
            // A channel whose version equals its parent's was not written in this step and is left
            // out.
            if (channel.version == channel.parent_version) continue;
            line += " " + std::string(channel.name) + "=";
            // Appended-only channels list just the new elements, each with a leading +; any other
            // change gives the whole value.
            if (channel.appended_only) {
                for (const json& element : channel.appended) line += "+" + element.dump(-1);
            } else {
                line += channel.value->dump(-1);
            }
        }
        lines.push_back(line);
        // Keeps the whole Checkpoint obtained from the changes, so saved() still holds one full
        // record per step.
        keep(changes.checkpoint());
    }

    int plain_saves = 0;
    std::vector<std::string> lines;
};

// Overrides save_changes but hands some saves back to the default, which saves them whole.
class HandingBackStore : public KeepingStore {
  public:
    void save(const Checkpoint& checkpoint) override {
        ++plain_saves;
        keep(checkpoint);
    }
    void save_changes(const CheckpointChanges& changes) override {
        ++asked;
        // Even steps go to the CheckpointStore default, which ends in save here; odd steps are
        // kept directly.
        if (changes.record.step % 2 == 0) {
            CheckpointStore::save_changes(changes);
        } else {
            keep(changes.checkpoint());
        }
    }

    int plain_saves = 0;
    int asked = 0;
};

// Hands a copy of every save, with metadata of its own, back to the default.
class CopyingStore : public SynchronousStore {
  public:
    void save_changes(const CheckpointChanges& changes) override {
        // The default saves the modified copy rather than what the engine passed, so every stored
        // checkpoint carries the copy's metadata.
        CheckpointChanges copy = changes;
        copy.record.metadata = json{{"by", "copy"}};
        CheckpointStore::save_changes(copy);
    }
};

// Passes every save on to another store, which overrides no save_changes form.
class ForwardingStore : public KeepingStore {
  public:
    explicit ForwardingStore(std::shared_ptr<SynchronousStore> inner) : inner_(std::move(inner)) {}
    void save_changes(const CheckpointChanges& changes) override {
        ++forwarded;
        // inner overrides no save_changes, so its default saves whole through inner's own save,
        // and nothing reaches this store's keep.
        inner_->save_changes(changes);
    }
    // Loads from inner, where the forwarded checkpoints are actually kept.
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        return inner_->load_latest(thread_id);
    }

    int forwarded = 0;

  private:
    std::shared_ptr<SynchronousStore> inner_;
};

// Node a increments n and node b writes item [1]; the stores' records also show each node's name
// appended to log.
std::unique_ptr<GraphEngine> three_steps(std::shared_ptr<CheckpointStore> store) {
    return compile_text(
        topology(node("a", R"("increment": "n")") + "," + node("b", R"("writes": {"item": [1]})") +
                     "," + node("c"),
                 edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "c")),
        std::move(store));
}

TEST(CheckpointChangesTest, RunsReachASynchronousSaveChanges) {
    auto store = std::make_shared<ChangesStore>();
    auto engine = three_steps(store);
    RunConfig config;
    config.thread_id = "t";
    engine->run(config);
    config.continue_from_latest = true;
    engine->run(config);
    EXPECT_EQ(store->plain_saves, 0);
    // log is null before the first step, so its first value comes whole; item is written again in
    // the second run with the same [1], yet it comes whole too.
    EXPECT_EQ(engine_fixtures::joined(store->lines, " | "),
              "first log=[\"a\"] n=1 | next item=[1] log=+\"b\" | next log=+\"c\" | "
              "next log=+\"a\" n=2 | next item=[1] log=+\"b\" | next log=+\"c\"");
    EXPECT_EQ(store->saved().size(), 6u);
}

TEST(CheckpointChangesTest, ASaveHandedBackToTheDefaultIsSavedWholeOnce) {
    auto store = std::make_shared<HandingBackStore>();
    auto engine = three_steps(store);
    RunConfig config;
    config.thread_id = "t";
    const RunResult result = engine->run(config);
    // One save_changes per step of the three-node run, and each checkpoint is saved exactly once
    // by whichever path took it, three in total.
    EXPECT_EQ(store->asked, 3);
    EXPECT_EQ(store->plain_saves, 2);  // steps 0 and 2
    const std::vector<Checkpoint> saved = store->saved();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[2].channel_values.dump(-1), result.output.dump(-1));
}

TEST(CheckpointChangesTest, ACopyHandedBackToTheDefaultIsWhatIsSaved) {
    auto store = std::make_shared<CopyingStore>();
    auto engine = three_steps(store);
    RunConfig config;
    config.thread_id = "t";
    const RunResult result = engine->run(config);
    // A direct coordinator save also goes through save_changes, adding a fourth checkpoint with
    // the same metadata.
    const CheckpointCoordinator coordinator(store, "t");
    GraphState state;
    coordinator.save_super_step(state, "a", {}, CheckpointPhase::completed, 3, "", {});
    const std::vector<Checkpoint> saved = store->saved();
    ASSERT_EQ(saved.size(), 4u);
    for (const Checkpoint& checkpoint : saved) {
        EXPECT_EQ(checkpoint.metadata.dump(-1), R"({"by":"copy"})") << checkpoint.step;
    }
    EXPECT_EQ(saved[2].channel_values.dump(-1), result.output.dump(-1));
}

TEST(CheckpointChangesTest, AStoreSavedThroughAnotherSavesAsItsOwnDefaultSays) {
    auto inner = std::make_shared<SynchronousStore>();
    auto store = std::make_shared<ForwardingStore>(inner);
    auto engine = three_steps(store);
    RunConfig config;
    config.thread_id = "t";
    const RunResult result = engine->run(config);
    // All three saves passed through the forwarder, which kept none; inner holds all three, with
    // the run's output last.
    EXPECT_EQ(store->forwarded, 3);
    EXPECT_TRUE(store->saved().empty());
    const std::vector<Checkpoint> saved = inner->saved();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[2].channel_values.dump(-1), result.output.dump(-1));
}

}  // namespace
}  // namespace kestrune::graph
