#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kestrune/core/run_sync.hpp>

#include "checkpoint_fixtures.hpp"

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::channel_entry;
using checkpoint_fixtures::checkpoint_of;
using checkpoint_fixtures::state_with;

constexpr int kThreads = 8;
constexpr int kRounds = 50;

// Many threads save into their own thread and a shared one, list and load while others save,
// and record pending writes under one shared checkpoint, through both the synchronous and the
// awaitable forms.
TEST(CheckpointStoreConcurrency, SavesListsAndPendingWritesFromManyThreads) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    const CheckpointCoordinator shared_thread(store, "shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([store, &shared_thread, t] {
            const std::string own = "thread-" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const std::string id = own + "-" + std::to_string(round);
                // Channel "common" keeps one version everywhere; "own" changes every round.
                json values = state_with("common", json("same for all"), 1);
                values["channels"]["own"] = json{{"value", round}, {"version", round + 2u}};
                const Checkpoint checkpoint = checkpoint_of(own, id, values, round);
                if (round % 2 == 0) {
                    store->save(checkpoint);
                } else {
                    run_sync(store->save_async(checkpoint), nullptr);
                }
                store->save(checkpoint_of("shared", id, values, round));

                const auto latest = store->load_latest(own);
                ASSERT_TRUE(latest);
                EXPECT_EQ(latest->id, id);
                EXPECT_EQ(channel_entry(*latest, "own").value, std::to_string(round));
                EXPECT_LE(store->list("shared", 5).size(), 5u);

                NodeResult result;
                result.writes = {{"own", json(round)}};
                const std::string task = "s1:" + id;
                if (round % 2 == 0) {
                    shared_thread.record_pending_write("parent", task, task, own, result, 1);
                } else {
                    const std::string parent = "parent";
                    run_sync(shared_thread.record_pending_write_async(parent, task, task, own,
                                                                      result, 1),
                             nullptr);
                }
                if (round % 10 == 0) {
                    EXPECT_FALSE(store->get_writes("shared", "parent").empty());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    constexpr std::size_t kSaved = kThreads * kRounds;
    EXPECT_EQ(store->size(), kSaved);
    EXPECT_EQ(store->list("shared", static_cast<int>(2 * kSaved)).size(), kSaved);
    EXPECT_EQ(store->pending_writes_count("shared", "parent"), kSaved);
    // Per thread: one "common" value, one "own" value per round; and the same for "shared".
    EXPECT_EQ(store->blob_count(), static_cast<std::size_t>((kThreads + 1) * (1 + kRounds)));
    for (int t = 0; t < kThreads; ++t) {
        const std::string own = "thread-" + std::to_string(t);
        const std::vector<Checkpoint> history = store->list(own, kRounds);
        ASSERT_EQ(history.size(), static_cast<std::size_t>(kRounds));
        for (int round = 0; round < kRounds; ++round) {
            const Checkpoint& checkpoint = history[kRounds - 1 - round];
            EXPECT_EQ(checkpoint.id, own + "-" + std::to_string(round));
            EXPECT_EQ(channel_entry(checkpoint, "common").value, "\"same for all\"");
            EXPECT_EQ(channel_entry(checkpoint, "own").value, std::to_string(round));
        }
    }
}

// A checkpoint saved without its value takes it from its thread's stored values when loaded by
// id. While another thread saves and deletes that thread round after round, a load by id finds
// the checkpoint with the value of its own round, or finds nothing: never the value of a later
// round, nor none. Every few rounds the writer deletes only after a load of that round, so some
// loads are sure to find their checkpoint however the threads are scheduled.
TEST(CheckpointStoreConcurrency, LoadByIdWhileItsThreadIsDeletedIsWholeOrNothing) {
    constexpr int kDeletions = 2000;
    constexpr int kSureHitEvery = 10;
    InMemoryCheckpointStore store;
    const json bare = json::parse(R"({"channels":{"a":{"version":1}}})");
    std::atomic<int> round{-1};
    std::atomic<int> loaded_round{-1};
    std::thread writer([&] {
        for (int r = 0; r < kDeletions; ++r) {
            const std::string suffix = std::to_string(r);
            store.save(checkpoint_of("t", "full-" + suffix, state_with("a", json(r), 1)));
            store.save(checkpoint_of("t", "bare-" + suffix, bare));
            round.store(r);
            if (r % kSureHitEvery == 0) {
                while (loaded_round.load() < r) std::this_thread::yield();
            }
            store.delete_thread("t");
        }
        round.store(kDeletions);
    });
    int hits = 0;
    std::string first_wrong;
    for (int r = round.load(); r < kDeletions; r = round.load()) {
        if (r < 0) continue;
        const std::optional<Checkpoint> loaded = store.load_by_id("bare-" + std::to_string(r));
        if (loaded) {
            ++hits;
            const std::string value = channel_entry(*loaded, "a").value;
            if (value != std::to_string(r) && first_wrong.empty()) {
                first_wrong = "round " + std::to_string(r) + " loaded " + value;
            }
        }
        loaded_round.store(r);
    }
    writer.join();
    EXPECT_EQ(first_wrong, "");
    EXPECT_GE(hits, kDeletions / kSureHitEvery);
}

// A run's next checkpoint takes the values it holds at its parent's versions from the parent.
// While another run on the same thread deletes the thread and saves another value under the
// same key, a child loads with its own run's value, or not at all once deleted.
TEST(CheckpointStoreConcurrency, ChildOfAParentWhileTheKeyIsReusedLoadsItsOwnValue) {
    constexpr int kRuns = 500;
    InMemoryCheckpointStore store;
    std::atomic<bool> done{false};
    std::thread other_run([&] {
        while (!done.load()) {
            store.delete_thread("t");
            store.save(checkpoint_of("t", "other", state_with("a", json("other run"), 1)));
        }
    });
    std::string first_wrong;
    for (int run = 0; run < kRuns; ++run) {
        const std::string root = "root-" + std::to_string(run);
        const json values = state_with("a", json(run), 1);
        store.save(checkpoint_of("t", root, values));
        Checkpoint child = checkpoint_of("t", root + "-child", values);
        child.parent_id = root;
        store.save(child);
        const std::optional<Checkpoint> loaded = store.load_by_id(child.id);
        if (loaded && channel_entry(*loaded, "a").value != std::to_string(run) &&
            first_wrong.empty()) {
            first_wrong = child.id + " loaded " + channel_entry(*loaded, "a").value;
        }
    }
    done.store(true);
    other_run.join();
    EXPECT_EQ(first_wrong, "");
}

// A delete takes effect at one instant, though it empties the id index a slice at a time after:
// once the thread's latest checkpoint is gone, no checkpoint of that round loads by id, and one
// that still loads is whole. Each round holds several slices' worth of checkpoints.
TEST(CheckpointStoreConcurrency, OnceADeleteIsSeenNoneOfTheThreadsCheckpointsLoads) {
    constexpr int kDeletions = 60;
    constexpr int kPerRound = 1500;
    InMemoryCheckpointStore store;
    std::atomic<int> saved_round{-1};
    std::thread writer([&] {
        for (int r = 0; r < kDeletions; ++r) {
            for (int i = 0; i < kPerRound; ++i) {
                store.save(checkpoint_of("t", std::to_string(r) + "-" + std::to_string(i),
                                         state_with("a", json(r), 1)));
            }
            saved_round.store(r);
            store.delete_thread("t");
        }
        saved_round.store(kDeletions);
    });
    std::string first_wrong;
    int checked = 0;
    for (int r = saved_round.load(); r < kDeletions; r = saved_round.load()) {
        if (r < 0) continue;
        for (int i = kPerRound - 1; i >= 0 && first_wrong.empty(); i -= 97) {
            const std::string id = std::to_string(r) + "-" + std::to_string(i);
            const std::optional<Checkpoint> latest = store.load_latest("t");
            const bool deleted = !latest || latest->id.rfind(std::to_string(r) + "-", 0) != 0;
            const std::optional<Checkpoint> by_id = store.load_by_id(id);
            if (deleted && by_id) first_wrong = id + " loaded after its thread was deleted";
            if (by_id && channel_entry(*by_id, "a").value != std::to_string(r)) {
                first_wrong = id + " loaded " + channel_entry(*by_id, "a").value;
            }
            ++checked;
        }
    }
    writer.join();
    EXPECT_EQ(first_wrong, "");
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace kestrune::graph
