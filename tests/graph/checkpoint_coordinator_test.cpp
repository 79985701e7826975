/*
 * Tests CheckpointCoordinator against an in-memory store and two test stores, checking most
 * operations in both a blocking and an awaitable form, with the awaitable driven to completion by
 * run_sync. A coordinator without a store or with an empty thread id does nothing and reports
 * nothing found. An active one saves one checkpoint per super-step, derives the resume step from
 * the saved phase, and replays the first pending write of each task recorded under the latest
 * checkpoint. Further cases cover store exceptions, a thread id reused by a fresh run, and channel
 * writes that land while a save is still under way.
 */
#include <kestrune/graph/checkpoint_coordinator.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/detail/wall_clock.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/reducer_registry.hpp>

#include "checkpoint_fixtures.hpp"

using kestrune::graph::detail::wall_clock_ms;

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::channel_entry;
using checkpoint_fixtures::checkpoint_of;
using checkpoint_fixtures::expect_same_result;
using checkpoint_fixtures::state_with;

using BarrierState = std::map<std::string, std::set<std::string>>;

// Overwrite reducer that ignores the current value and returns the incoming one, so a channel's
// value is always the last write.
const ReducerFn kOverwrite = [](const json&, const json& incoming) { return incoming; };

// A fresh run's state: channel "messages", written once with `value` (version 1).
void fresh_run_state(GraphState& state, const json& value) {
    // Two runs built through this helper make the same calls in the same order, so they give
    // "messages" equal versions; the reuse test below asserts this before it relies on it.
    state.init_channel("messages", ReducerType::overwrite, kOverwrite, json());
    state.write("messages", value);
}

// A node result carrying exactly one write and no command or sends; expect_same_result compares
// all three, so replayed results must match in every part.
NodeResult writing(const std::string& channel, int value) {
    NodeResult result;
    result.writes = {{channel, json(value)}};
    return result;
}

// The context an inactive coordinator or an empty thread must return: not found, no id or values,
// step 0, phase completed, and empty next nodes, replay and barriers.
void expect_default_context(const ResumeContext& context) {
    EXPECT_FALSE(context.found);
    EXPECT_TRUE(context.checkpoint_id.empty());
    EXPECT_TRUE(context.channel_values.is_null());
    EXPECT_EQ(context.step, 0);
    EXPECT_EQ(context.phase, CheckpointPhase::completed);
    EXPECT_TRUE(context.next_nodes.empty());
    EXPECT_TRUE(context.replay.empty());
    EXPECT_TRUE(context.barrier_state.empty());
}

// Both coordinators are inactive, one because its thread id is empty and one because it has no
// store, so every call must leave the seeded store exactly as it was.
TEST(CheckpointCoordinatorTest, InactiveWithoutStoreOrThreadId) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    // Entries under the empty thread id, which an inactive coordinator must leave alone.
    store->save(checkpoint_of("", "cp", json()));
    // This write sits under thread "" and checkpoint "cp", the same ids the empty-thread
    // coordinator would use, so an active record call would raise the count to 2 and an active
    // clear would drop it to 0.
    store->put_writes("", "cp", pending_write_from_result("s0:a", "s0:a", "a", {}, 0));

    GraphState state;
    const std::vector<std::string> next = {"a"};
    const std::string parent = "cp";
    const BarrierState barriers;
    const NodeResult result = writing("a", 1);
    // The braced list copies both coordinators; the loop runs every sync and async method on each
    // of them.
    for (const CheckpointCoordinator& coordinator :
         {CheckpointCoordinator(store, ""), CheckpointCoordinator(nullptr, "t")}) {
        // An empty checkpoint id is the inactive coordinator's answer to a save.
        EXPECT_EQ(coordinator.save_super_step(state, "a", next, CheckpointPhase::completed, 1,
                                              parent, barriers),
                  "");
        EXPECT_EQ(run_sync(coordinator.save_super_step_async(
                               state, "a", next, CheckpointPhase::completed, 1, parent, barriers),
                           nullptr),
                  "");
        expect_default_context(coordinator.load_for_resume());
        expect_default_context(run_sync(coordinator.load_for_resume_async(), nullptr));
        coordinator.record_pending_write(parent, "s1:a", "s1:a", "a", result, 1);
        run_sync(coordinator.record_pending_write_async(parent, "s1:a", "s1:a", "a", result, 1),
                 nullptr);
        coordinator.clear_pending_writes(parent);
        run_sync(coordinator.clear_pending_writes_async(parent), nullptr);
    }
    // A count of 1 shows that no save reached the store; the pending-write count of 1 shows that
    // neither recording nor clearing touched "cp".
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(store->list("", 10).size(), 1u);
    EXPECT_EQ(store->pending_writes_count("", "cp"), 1u);
}

// An active coordinator whose thread has no checkpoints yet gives the same default context as an
// inactive one.
TEST(CheckpointCoordinatorTest, ThreadWithoutCheckpointsIsNotFound) {
    const CheckpointCoordinator coordinator(std::make_shared<InMemoryCheckpointStore>(), "t");
    expect_default_context(coordinator.load_for_resume());
    expect_default_context(run_sync(coordinator.load_for_resume_async(), nullptr));
}

// Saves twice, synchronously and then asynchronously, and checks every field the coordinator fills
// in from its arguments and from the state.
TEST(CheckpointCoordinatorTest, SavedCheckpointRecordsTheStep) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    const CheckpointCoordinator coordinator(store, "t");
    GraphState state;
    fresh_run_state(state, json("hello"));
    const std::vector<std::string> next = {"b", "c"};
    const BarrierState barriers = {{"join", {"a"}}};

    const std::int64_t before = wall_clock_ms();
    // The first save passes "p" as its parent; the second passes the first save's id, so the two
    // checkpoints form a chain.
    const std::string first =
        coordinator.save_super_step(state, "a", next, CheckpointPhase::after, 3, "p", barriers);
    const std::string parent = first;
    const std::string second =
        run_sync(coordinator.save_super_step_async(state, "b", next, CheckpointPhase::before, 4,
                                                   parent, barriers),
                 nullptr);
    const std::int64_t after = wall_clock_ms();
    EXPECT_NE(first, second);
    // Each save generates a fresh id of 36 characters, so two saves never share an id.
    EXPECT_EQ(first.size(), 36u);

    const auto saved = store->load_by_id(first);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->thread_id, "t");
    EXPECT_EQ(saved->parent_id, "p");
    EXPECT_EQ(saved->current_node, "a");
    EXPECT_EQ(saved->next_nodes, next);
    EXPECT_EQ(saved->phase, CheckpointPhase::after);
    EXPECT_EQ(saved->barrier_state, barriers);
    // The coordinator sets no metadata, so it stays null.
    EXPECT_TRUE(saved->metadata.is_null());
    EXPECT_EQ(saved->step, 3);
    // The timestamp is read from wall_clock_ms during the save, so it must lie between the
    // readings taken before and after.
    EXPECT_GE(saved->timestamp_ms, before);
    EXPECT_LE(saved->timestamp_ms, after);
    EXPECT_EQ(channel_entry(*saved, "messages").value, "\"hello\"");
    EXPECT_EQ(channel_entry(*saved, "messages").version.get<unsigned long long>(), 1u);
    // One write to the single channel gives both that channel's version and the state's global
    // version the value 1.
    EXPECT_EQ(saved->channel_values["global_version"].get<unsigned long long>(), 1u);

    // load_latest returns the second save, and its parent_id equals the first id, so the parent
    // argument is stored as given.
    const auto latest = store->load_latest("t");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->id, second);
    EXPECT_EQ(latest->parent_id, first);
    EXPECT_EQ(latest->phase, CheckpointPhase::before);
}

// The resume step is derived from the saved phase. With step 3, "before" and "node_interrupt"
// resume at 3 to rerun the step, while "after" and "completed" resume at 4. "updated" also adds
// one (0 becomes 1), and the out-of-range value 7 keeps the step unchanged.
TEST(CheckpointCoordinatorTest, ResumeStepFollowsThePhase) {
    struct Case {
        CheckpointPhase phase;
        std::int64_t step;
        std::int32_t resumed;
    };
    const std::vector<Case> cases = {
        {CheckpointPhase::before, 3, 3},    {CheckpointPhase::after, 3, 4},
        {CheckpointPhase::completed, 3, 4}, {CheckpointPhase::node_interrupt, 3, 3},
        {CheckpointPhase::updated, 0, 1},   {static_cast<CheckpointPhase>(7), 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.phase));
        auto store = std::make_shared<InMemoryCheckpointStore>();
        // Every case stores the same single channel "a" at version 1 under the id "cp".
        Checkpoint checkpoint = checkpoint_of("t", "cp", state_with("a", json(1), 1), c.step);
        checkpoint.phase = c.phase;
        checkpoint.next_nodes = {"x", "y"};
        checkpoint.barrier_state = {{"join", {"x"}}};
        store->save(checkpoint);
        const CheckpointCoordinator coordinator(store, "t");
        // The sync and async loads must agree for each phase.
        for (const ResumeContext& context :
             {coordinator.load_for_resume(),
              run_sync(coordinator.load_for_resume_async(), nullptr)}) {
            EXPECT_TRUE(context.found);
            EXPECT_EQ(context.checkpoint_id, "cp");
            EXPECT_EQ(context.step, c.resumed);
            EXPECT_EQ(context.phase, c.phase);
            EXPECT_EQ(context.next_nodes, checkpoint.next_nodes);
            EXPECT_EQ(context.barrier_state, checkpoint.barrier_state);
            const json& values = context.channel_values;
            // The channel values come back as stored, so channel "a" still holds 1.
            EXPECT_EQ(values["channels"]["a"]["value"].dump(-1), "1");
        }
    }
}

// Pending writes recorded under an older checkpoint, repeated for one task, or recorded with an
// empty checkpoint id must not appear in the replay of the latest checkpoint.
TEST(CheckpointCoordinatorTest, ReplayHoldsTheFirstWriteOfEachTaskUnderTheLatestCheckpoint) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    const CheckpointCoordinator coordinator(store, "t");
    GraphState state;
    fresh_run_state(state, json(0));
    const std::vector<std::string> next = {"a", "b"};
    const BarrierState barriers;
    // The earlier checkpoint is step 0 with phase completed; the latest, saved with it as parent,
    // is step 1 with phase before.
    const std::string earlier = coordinator.save_super_step(
        state, "start", next, CheckpointPhase::completed, 0, "", barriers);
    // This write belongs to the earlier checkpoint, so loading for resume must not replay it.
    coordinator.record_pending_write(earlier, "s1:old", "s1:old", "old", writing("a", 0), 1);
    const std::string latest = coordinator.save_super_step(
        state, "start", next, CheckpointPhase::before, 1, earlier, barriers);

    coordinator.record_pending_write(latest, "s1:a", "s1:a", "a", writing("a", 1), 1);
    const NodeResult second = writing("a", 2);
    // A second write for task "s1:a" is stored as well, but replay must keep the first one, whose
    // value is 1.
    run_sync(coordinator.record_pending_write_async(latest, "s1:a", "s1:a", "a", second, 1),
             nullptr);
    // The two ids differ here ("s1:b" and "ref-b"); replay is keyed by the first of them, as the
    // lookup of "s1:b" below shows.
    coordinator.record_pending_write(latest, "s1:b", "ref-b", "b", writing("b", 3), 1);
    // With an empty checkpoint id nothing lands under "" and nothing lands under the latest
    // checkpoint either; the counts below confirm both.
    coordinator.record_pending_write("", "s1:c", "s1:c", "c", writing("c", 4), 1);
    // Three writes are stored under the latest checkpoint: both writes of "s1:a" and the one of
    // "s1:b". Duplicates are removed only when the replay is built.
    EXPECT_EQ(store->pending_writes_count("t", latest), 3u);
    EXPECT_EQ(store->pending_writes_count("t", ""), 0u);

    for (const ResumeContext& context :
         {coordinator.load_for_resume(), run_sync(coordinator.load_for_resume_async(), nullptr)}) {
        EXPECT_EQ(context.checkpoint_id, latest);
        ASSERT_EQ(context.replay.size(), 2u);
        expect_same_result(context.replay.at("s1:a"), writing("a", 1));
        expect_same_result(context.replay.at("s1:b"), writing("b", 3));
        EXPECT_FALSE(context.replay.contains("s1:old"));
    }

    // Clearing works per checkpoint, so the earlier checkpoint's write survives until it is
    // cleared by its own id.
    coordinator.clear_pending_writes(latest);
    EXPECT_EQ(store->pending_writes_count("t", latest), 0u);
    EXPECT_EQ(store->pending_writes_count("t", earlier), 1u);
    run_sync(coordinator.clear_pending_writes_async(earlier), nullptr);
    EXPECT_EQ(store->pending_writes_count("t", earlier), 0u);
    // With the latest checkpoint's writes cleared, a resume finds nothing to replay.
    EXPECT_TRUE(coordinator.load_for_resume().replay.empty());
}

// Only save is overridden, so the exception surfacing from both calls shows that the blocking and
// the awaitable save paths both end in this save and rethrow its error unchanged.
TEST(CheckpointCoordinatorTest, StoreFailurePassesThrough) {
    class FailingStore : public CheckpointStore {
      public:
        void save(const Checkpoint&) override { throw std::runtime_error("disk full"); }
    };
    const CheckpointCoordinator coordinator(std::make_shared<FailingStore>(), "t");
    GraphState state;
    const std::string node = "a";
    const std::vector<std::string> next;
    const std::string parent;
    const BarrierState barriers;
    EXPECT_THROW(coordinator.save_super_step(state, node, next, CheckpointPhase::completed, 0,
                                             parent, barriers),
                 std::runtime_error);
    // Creating the awaitable must not throw; the error appears only when run_sync drives it.
    auto pending = coordinator.save_super_step_async(state, node, next, CheckpointPhase::completed,
                                                     0, parent, barriers);
    EXPECT_THROW(run_sync(std::move(pending), nullptr), std::runtime_error);
}

// A second fresh run that reuses a thread id hands out the same versions again; every view of
// the thread must show the run that saved it, not the first run's values.
TEST(CheckpointCoordinatorTest, ThreadIdReusedByAFreshRunKeepsEachRunsValues) {
    // Two fresh runs on thread "t" each write a different value to "messages" at the same version.
    // The latest checkpoint, the history and a lookup by id must each show the values of the run
    // that saved them.
    auto store = std::make_shared<InMemoryCheckpointStore>();
    const CheckpointCoordinator coordinator(store, "t");
    const std::vector<std::string> next = {"__end__"};
    const BarrierState barriers;

    GraphState first_run;
    fresh_run_state(first_run, json("first run"));
    const std::string first = coordinator.save_super_step(
        first_run, "a", next, CheckpointPhase::completed, 0, "", barriers);

    GraphState second_run;
    fresh_run_state(second_run, json("second run"));
    // Because the versions are equal, only the stored values can tell the two runs apart.
    ASSERT_EQ(second_run.channel_version("messages"), first_run.channel_version("messages"));
    const std::string second = coordinator.save_super_step(
        second_run, "a", next, CheckpointPhase::completed, 0, "", barriers);
    // The second run's state, saved once more unchanged, still loads as itself.
    const std::string third = coordinator.save_super_step(
        second_run, "a", next, CheckpointPhase::completed, 1, second, barriers);

    const ResumeContext resumed = coordinator.load_for_resume();
    EXPECT_EQ(resumed.checkpoint_id, third);
    GraphState restored;
    restored.init_channel("messages", ReducerType::overwrite, kOverwrite, json());
    restored.restore(resumed.channel_values);
    // The restored channel holds the second run's text at version 1, the single write that run
    // made.
    EXPECT_EQ(restored.get("messages").dump(-1), "\"second run\"");
    EXPECT_EQ(restored.channel_version("messages"), 1u);

    const std::vector<Checkpoint> history = store->list("t", 10);
    ASSERT_EQ(history.size(), 3u);
    // The history lists the newest checkpoint first: the third save, then the second, then the
    // first.
    EXPECT_EQ(channel_entry(history[0], "messages").value, "\"second run\"");
    EXPECT_EQ(channel_entry(history[1], "messages").value, "\"second run\"");
    EXPECT_EQ(channel_entry(history[2], "messages").value, "\"first run\"");
    EXPECT_EQ(channel_entry(*store->load_by_id(first), "messages").value, "\"first run\"");
    // After these three saves the in-memory store holds a single blob.
    EXPECT_EQ(store->blob_count(), 1u);
}

// A store that hands every save to an in-memory store and notes what it was handed; then,
// before the save returns or resumes its caller, it runs `meanwhile`: as another writer of the
// state that the save waited on.
class WritingMeanwhileStore : public CheckpointStore {
  public:
    // Holds everything that is saved; the tests load from it directly.
    InMemoryCheckpointStore inner;
    // Runs after every save once it has noted the changes, standing in for another writer of the
    // state; when empty, nothing runs.
    std::function<void()> meanwhile;
    std::vector<std::string> handed;  // per save: each channel's versions and what changed

    // The blocking form saves to the inner store, notes the changes, and then runs the concurrent
    // writer before returning to the coordinator.
    void save_changes(const CheckpointChanges& changes) override {
        inner.save_changes(changes);
        note(changes);
        if (meanwhile) meanwhile();
    }
    // The async form suspends once on the coroutine's executor after noting, so the concurrent
    // writes land only after the coroutine has been resumed.
    asio::awaitable<void> save_changes_async(const CheckpointChanges& changes) override {
        co_await inner.save_changes_async(changes);
        note(changes);
        // Suspends once, as a store waiting for its database does.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (meanwhile) meanwhile();
    }

  private:
    // Describes each handed channel as "name:v<version>/v<parent version>", followed by
    // "+<appended elements>" when only appended elements were handed, or "=<whole value>"
    // otherwise.
    void note(const CheckpointChanges& changes) {
        std::string text;
        for (const SavedChannel& channel : changes.channels) {
            text += (text.empty() ? "" : " ") + std::string(channel.name) + ":v" +
                    std::to_string(channel.version) + "/v" + std::to_string(channel.parent_version);
            if (channel.appended_only) {
                json appended = json::array();
                for (const json& element : channel.appended) appended.push_back(element);
                text += "+" + appended.dump(-1);
            } else {
                // A channel that is not append-only is expected to carry a value here, since it is
                // dereferenced without a check.
                text += "=" + channel.value->dump(-1);
            }
        }
        handed.push_back(text);
    }
};

// A write that lands while a save is under way is no part of that save: the save marks what
// it handed to the store, and the next save hands the written channels over whole.
TEST(CheckpointCoordinatorTest, AWriteDuringASaveIsSavedByTheNextSave) {
    using Save = std::function<std::string(const CheckpointCoordinator&, const GraphState&,
                                           const std::string& parent)>;
    const std::vector<std::string> next = {"a"};
    const BarrierState barriers;
    // The same sequence runs through each of the three save forms, and every form must hand the
    // store the same changes.
    const std::vector<std::pair<const char*, Save>> forms = {
        {"save_super_step",
         [&](const CheckpointCoordinator& coordinator, const GraphState& state,
             const std::string& parent) {
             return coordinator.save_super_step(state, "a", next, CheckpointPhase::completed, 0,
                                                parent, barriers);
         }},
        {"save_super_step_async",
         [&](const CheckpointCoordinator& coordinator, const GraphState& state,
             const std::string& parent) {
             return run_sync(coordinator.save_super_step_async(
                                 state, "a", next, CheckpointPhase::completed, 0, parent, barriers),
                             nullptr);
         }},
        {"save_super_step_with_id_async",
         [&](const CheckpointCoordinator& coordinator, const GraphState& state,
             const std::string& parent) {
             // The with-id form saves under an id chosen by the caller.
             const std::string id = Checkpoint::generate_id();
             return run_sync(
                 coordinator.save_super_step_with_id_async(
                     id, state, "a", next, CheckpointPhase::completed, 0, parent, barriers),
                 nullptr);
         }},
    };
    for (const auto& [form, save] : forms) {
        auto store = std::make_shared<WritingMeanwhileStore>();
        const CheckpointCoordinator coordinator(store, "t");
        GraphState state;
        // "list" uses the registered append reducer and starts as an empty array; "note"
        // overwrites and starts as null. Both begin at version 0.
        state.init_channel("list", ReducerType::append, ReducerRegistry::instance().get("append"),
                           json::array());
        state.init_channel("note", ReducerType::overwrite, kOverwrite, json());
        // The first save hands both channels whole at version 0, with no parent version.
        std::vector<std::string> ids = {save(coordinator, state, "")};
        std::vector<json> states = {state.serialize()};
        // This write gives "list" version 1 before the second save starts.
        state.write("list", json("a"));
        // During the second save "b" is appended to "list" (version 2) and "n" is written to
        // "note" (version 3). States[1] is taken before that, so the second checkpoint must not
        // contain either write.
        store->meanwhile = [&state] {
            state.write("list", json("b"));
            state.write("note", json("n"));
        };
        states.push_back(state.serialize());
        // The second save hands only the appended "a" (version 1 over parent version 0) and the
        // unchanged "note".
        ids.push_back(save(coordinator, state, ids.back()));
        store->meanwhile = nullptr;
        states.push_back(state.serialize());
        // The third save sees versions that moved during the previous save, so it hands "list"
        // whole as ["a","b"] over parent version 1, and "note" whole at version 3 over parent
        // version 0.
        ids.push_back(save(coordinator, state, ids.back()));
        state.write("list", json("c"));
        states.push_back(state.serialize());
        // After "c" is appended (version 4), the fourth save hands just ["c"] over version 2;
        // "note", unchanged at version 3, is still handed with its value.
        ids.push_back(save(coordinator, state, ids.back()));

        EXPECT_EQ(store->handed, (std::vector<std::string>{
                                     R"(list:v0/v0=[] note:v0/v0=null)",
                                     R"(list:v1/v0+["a"] note:v0/v0=null)",
                                     R"(list:v2/v1=["a","b"] note:v3/v0="n")",
                                     R"(list:v4/v2+["c"] note:v3/v3=)"
                                     R"("n")",
                                 }))
            << form;
        // Each checkpoint must restore to the state serialized just before its own save.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::optional<Checkpoint> loaded = store->inner.load_by_id(ids[i]);
            ASSERT_TRUE(loaded) << form;
            GraphState restored;
            restored.init_channel("list", ReducerType::append,
                                  ReducerRegistry::instance().get("append"), json());
            restored.init_channel("note", ReducerType::overwrite, kOverwrite, json());
            restored.restore(loaded->channel_values);
            EXPECT_EQ(restored.serialize().dump(-1), states[i].dump(-1)) << form << " " << i;
        }
    }
}

}  // namespace
}  // namespace kestrune::graph
