#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/checkpoint_changes.hpp>

#include "checkpoint_fixtures.hpp"

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::checkpoint_text;
using checkpoint_fixtures::held_by;

// A thread's channels as a run holds them, saved through save_changes with what changed since
// the checkpoint saved before, the way a run describes its saves.
class SavingRun {
  public:
    SavingRun(CheckpointStore& store, std::string thread_id)
        : store_(store), thread_id_(std::move(thread_id)) {}

    // Any write: the value changes as a whole.
    void write(const std::string& name, const json& value) {
        Channel& channel = channels_[name];
        channel.value = value;
        channel.version = ++global_version_;
        channel.appended_only = false;
        channel.appended.clear();
    }

    // The built-in append: the element is added at the end of the list.
    void append(const std::string& name, const json& element) {
        Channel& channel = channels_[name];
        channel.value.push_back(element);
        channel.version = ++global_version_;
        channel.appended.push_back(element);
    }

    // Saves a checkpoint following the one saved before, describing the channels as `describe`
    // may alter them, and gives back the checkpoint that a plain save would have been given.
    Checkpoint save(
        const std::string& id,
        const std::function<void(CheckpointChanges&)>& describe = [](CheckpointChanges&) {}) {
        CheckpointChanges changes = changes_for(id);
        describe(changes);
        store_.save_changes(changes);
        saved(id);
        return changes.checkpoint();
    }

    // As save, through the awaitable form.
    Checkpoint save_async(const std::string& id) {
        const CheckpointChanges changes = changes_for(id);
        run_sync(store_.save_changes_async(changes));
        saved(id);
        return changes.checkpoint();
    }

    // As save, without building the whole checkpoint.
    void save_only(const std::string& id) {
        const CheckpointChanges changes = changes_for(id);
        store_.save_changes(changes);
        saved(id);
    }

    // The parent of the next save, as a run that loaded a checkpoint would take it.
    void follow(const std::string& parent_id) { parent_id_ = parent_id; }

    // A run of another thread starting from the checkpoint this one saved last, as a fork
    // saves: its first save names that checkpoint as its parent, every channel unchanged.
    SavingRun forked(std::string thread_id) const {
        SavingRun fork(*this);
        fork.thread_id_ = std::move(thread_id);
        return fork;
    }

  private:
    struct Channel {
        json value;
        std::uint64_t version = 0;
        std::uint64_t parent_version = 0;
        // Whether the channel held a list at the last save and every write since appended.
        bool appended_only = false;
        std::vector<json> appended;
    };

    CheckpointChanges changes_for(const std::string& id) {
        CheckpointChanges changes;
        changes.record.id = id;
        changes.record.thread_id = thread_id_;
        changes.record.parent_id = parent_id_;
        changes.record.current_node = "node";
        changes.record.next_nodes = {"node"};
        changes.record.step = step_++;
        changes.global_version = global_version_;
        for (const auto& [name, channel] : channels_) {
            changes.channels.push_back(SavedChannel{name, channel.version, channel.parent_version,
                                                    &channel.value, channel.appended_only,
                                                    channel.appended});
        }
        return changes;
    }

    void saved(const std::string& id) {
        parent_id_ = id;
        for (auto& [name, channel] : channels_) {
            channel.parent_version = channel.version;
            channel.appended_only = channel.value.is_array();
            channel.appended.clear();
        }
    }

    CheckpointStore& store_;
    std::string thread_id_;
    std::string parent_id_;
    std::map<std::string, Channel> channels_;
    std::uint64_t global_version_ = 0;
    std::int64_t step_ = 0;
};

// What the store gives back for every checkpoint saved, by each way of loading it.
void expect_loads(InMemoryCheckpointStore& store, const std::string& thread_id,
                  const std::vector<Checkpoint>& saved) {
    const std::vector<Checkpoint> listed = store.list(thread_id, 1 << 20);
    ASSERT_EQ(listed.size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        const Checkpoint& expected = saved[i];
        EXPECT_EQ(checkpoint_text(listed[saved.size() - 1 - i]), checkpoint_text(expected))
            << "listed " << i;
        const std::optional<Checkpoint> by_id = store.load_by_id(expected.id);
        ASSERT_TRUE(by_id) << expected.id;
        EXPECT_EQ(checkpoint_text(*by_id), checkpoint_text(expected)) << "by id " << i;
    }
    const std::optional<Checkpoint> latest = store.load_latest(thread_id);
    ASSERT_EQ(latest.has_value(), !saved.empty());
    if (latest) {
        EXPECT_EQ(checkpoint_text(*latest), checkpoint_text(saved.back()));
    }
}

json message(int index) {
    return json{{"role", "user"}, {"content", "message " + std::to_string(index)}};
}

// A list appended to at every step, beside a channel that never changes: every checkpoint
// loads as saved, and each version is stored once.
TEST(InMemoryStoreChangesTest, AppendedListsLoadAsSavedAtEveryCheckpoint) {
    InMemoryCheckpointStore store;
    SavingRun run(store, "t");
    run.write("notes", json(std::string(10000, 'n')));
    std::vector<Checkpoint> saved;
    for (int step = 0; step < 100; ++step) {
        run.append("messages", message(step));
        if (step % 7 == 3) run.append("messages", message(1000 + step));
        if (step % 3 == 0) run.write("count", json(step));
        saved.push_back(run.save("cp" + std::to_string(step)));
    }
    expect_loads(store, "t", saved);
    // One "notes", one "messages" per checkpoint, one "count" per third step.
    EXPECT_EQ(store.blob_count(), 1u + 100u + 34u);
    EXPECT_EQ(store.size(), 100u);

    // The awaitable form keeps the same.
    run.append("messages", message(-1));
    saved.push_back(run.save_async("async"));
    expect_loads(store, "t", saved);

    // Loads are independent copies.
    std::optional<Checkpoint> latest = store.load_latest("t");
    ASSERT_TRUE(latest);
    json channels = latest->channel_values["channels"];
    json entry = channels["messages"];
    entry["value"].push_back(json("extra"));
    expect_loads(store, "t", saved);
}

// A list emptied and refilled, a list that became a string and back, and a channel added
// later: each write that is no append is kept whole.
TEST(InMemoryStoreChangesTest, OtherWritesBetweenAppendsLoadAsSaved) {
    InMemoryCheckpointStore store;
    SavingRun run(store, "t");
    std::vector<Checkpoint> saved;
    run.append("messages", message(0));
    saved.push_back(run.save("a"));
    run.write("messages", json::array());
    run.append("messages", message(1));
    saved.push_back(run.save("b"));
    run.write("messages", json("text"));
    saved.push_back(run.save("c"));
    run.write("messages", json::array({json("text"), message(2)}));
    saved.push_back(run.save("d"));
    run.write("later", json{{"k", 1}});
    run.append("messages", message(3));
    saved.push_back(run.save("e"));
    saved.push_back(run.save("f"));  // nothing changed
    expect_loads(store, "t", saved);
}

// Values written whole (by reducers of the application's) that begin with the parent's list,
// or equal the parent's value, are kept from it: each loads as saved.
TEST(InMemoryStoreChangesTest, WholeWritesThatBeginWithTheParentsValueLoadAsSaved) {
    InMemoryCheckpointStore store;
    SavingRun run(store, "t");
    std::vector<Checkpoint> saved;
    json list = json::array();
    for (int step = 0; step < 80; ++step) {
        list.push_back(message(step));
        if (step % 9 == 4) list.push_back(message(500 + step));
        if (step % 13 == 7) list = json::array({message(-step)});  // starts again
        run.write("list", list);
        run.write("same", step % 5 == 0 ? json{{"step", step}} : json{{"step", step - step % 5}});
        if (step % 4 == 0) run.write("again", list);  // a list rewritten as it was
        saved.push_back(run.save("cp" + std::to_string(step)));
    }
    expect_loads(store, "t", saved);
}

// A list written whole beside the parent's list, by a reducer of the application's: one that
// begins with the parent's elements is kept from them, and one that misses by a single byte, a
// number kind or a member is kept whole; each loads exactly as saved.
TEST(InMemoryStoreChangesTest, AListThatAlmostBeginsWithTheParentsLoadsAsSaved) {
    struct Case {
        std::string label;
        json parent;
        json written;
    };
    const auto parsed = [](const char* text) { return json::parse(text); };
    const std::vector<Case> cases = {
        {"grown", parsed(R"([{"a":"x"},1])"), parsed(R"([{"a":"x"},1,2])")},
        {"the same", parsed(R"([{"a":"x"},1])"), parsed(R"([{"a":"x"},1])")},
        {"from empty", parsed("[]"), parsed("[1]")},
        {"emptied", parsed("[1]"), parsed("[]")},
        {"shorter", parsed("[1,2,3]"), parsed("[1,2]")},
        {"last element differs", parsed("[1,2,3]"), parsed("[1,2,4,5]")},
        {"first element differs", parsed("[1,2,3]"), parsed("[0,2,3,5]")},
        {"a byte of a nested string", parsed(R"([{"a":["xy"]}])"), parsed(R"([{"a":["xz"]},1])")},
        {"a member name", parsed(R"([{"a":1}])"), parsed(R"([{"b":1},1])")},
        {"a member more", parsed(R"([{"a":1}])"), parsed(R"([{"a":1,"b":2},1])")},
        {"unsigned for signed", json::array({json(1)}), json::array({json(1u), json(2)})},
        {"real for integer", json::array({json(1)}), json::array({json(1.0), json(2)})},
        {"object for array", parsed("[[]]"), parsed("[{},1]")},
        {"no list", json("text"), parsed(R"(["text"])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InMemoryCheckpointStore store;
        SavingRun run(store, "t");
        std::vector<Checkpoint> saved;
        run.write("list", c.parent);
        saved.push_back(run.save("parent"));
        run.write("list", c.written);
        saved.push_back(run.save("written"));
        run.write("list", c.parent);
        saved.push_back(run.save("back"));
        expect_loads(store, "t", saved);
    }
}

// Without the parent the description refers to, or with one that does not agree with it, the
// value is kept whole.
TEST(InMemoryStoreChangesTest, ValuesAreKeptWholeWhenTheParentCannotServe) {
    InMemoryCheckpointStore store;
    std::vector<Checkpoint> saved;
    SavingRun run(store, "t");
    run.write("notes", json("kept"));
    run.append("messages", message(0));
    saved.push_back(run.save("first"));

    // The parent is no checkpoint of the store.
    run.follow("nowhere");
    run.append("messages", message(1));
    saved.push_back(run.save("orphan"));

    // The parent was deleted with its thread.
    SavingRun other(store, "other");
    other.write("notes", json("kept"));
    other.append("messages", message(0));
    other.save("others");
    store.delete_thread("other");
    run.follow("others");
    run.append("messages", message(2));
    saved.push_back(run.save("deleted"));

    // The parent holds the channel at another version than the description says.
    run.follow("deleted");
    run.append("messages", message(3));
    saved.push_back(run.save("version", [](CheckpointChanges& changes) {
        for (SavedChannel& channel : changes.channels) channel.parent_version += 1000;
    }));

    // The appended elements and the parent's list do not add up to the value.
    run.append("messages", message(4));
    saved.push_back(run.save("length", [](CheckpointChanges& changes) {
        for (SavedChannel& channel : changes.channels) {
            if (channel.name == "messages") channel.appended.push_back(json("stray"));
        }
    }));

    // The parent holds no list.
    run.write("notes", json("changed"));
    saved.push_back(run.save("string", [](CheckpointChanges& changes) {
        for (SavedChannel& channel : changes.channels) {
            if (channel.name == "notes") channel.appended_only = true;
        }
    }));

    // Unchanged by the description's account, but not held by the parent.
    run.follow("first");
    run.write("new", json(7));
    saved.push_back(run.save("unheld", [](CheckpointChanges& changes) {
        for (SavedChannel& channel : changes.channels) channel.parent_version = channel.version;
    }));
    expect_loads(store, "t", saved);
}

// Forks of a thread, forks of forks, and forks appended to after: each loads as saved, also
// once the threads it was forked from are deleted, and shares their values instead of copying.
TEST(InMemoryStoreChangesTest, ForksShareTheSourcesValuesAndOutliveIt) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    SavingRun source(*store, "source");
    source.write("notes", json(std::string(1 << 20, 'n')));
    for (int step = 0; step < 20; ++step) {
        source.append("messages", message(step));
        source.save("source" + std::to_string(step));
    }
    std::map<std::string, std::vector<Checkpoint>> saved;
    // Twenty forks of the latest checkpoint, each appended to once.
    for (int f = 0; f < 20; ++f) {
        const std::string thread = "fork" + std::to_string(f);
        SavingRun fork = source.forked(thread);
        saved[thread].push_back(fork.save(thread + "-0"));
        fork.append("messages", message(100 + f));
        saved[thread].push_back(fork.save(thread + "-1"));
    }
    // A chain of forks, each of the one before, each appended to and written once; the source
    // goes on after the forks.
    std::vector<SavingRun> chain{source.forked("chain0")};
    for (int c = 0; c < 10; ++c) {
        const std::string thread = "chain" + std::to_string(c);
        if (c > 0) chain.push_back(chain.back().forked(thread));
        SavingRun& link = chain.back();
        saved[thread].push_back(link.save(thread + "-0"));
        link.append("messages", message(200 + c));
        link.write("count", json(c));
        saved[thread].push_back(link.save(thread + "-1"));
    }
    source.append("messages", message(-1));
    source.save("source-after");
    for (const auto& [thread, checkpoints] : saved) expect_loads(*store, thread, checkpoints);

    store->delete_thread("source");
    for (int c = 0; c < 10; c += 2) store->delete_thread("chain" + std::to_string(c));
    EXPECT_FALSE(store->load_latest("source"));
    for (const auto& [thread, checkpoints] : saved) {
        SCOPED_TRACE(thread);
        const bool deleted = thread.rfind("chain", 0) == 0 && (thread.back() - '0') % 2 == 0;
        expect_loads(*store, thread, deleted ? std::vector<Checkpoint>{} : checkpoints);
    }
    // The one MB of notes is held once, not once for each of the 25 threads that hold it.
    EXPECT_LT(held_by(store), std::size_t{3} << 20);
}

// A thread deleted under a run: the run's next save finds no parent and keeps its values whole.
TEST(InMemoryStoreChangesTest, SavesAfterTheThreadWasDeletedKeepValuesWhole) {
    InMemoryCheckpointStore store;
    SavingRun run(store, "t");
    run.append("messages", message(0));
    run.write("notes", json("kept"));
    run.save("before");
    store.delete_thread("t");
    EXPECT_EQ(store.blob_count(), 0u);
    run.append("messages", message(1));
    const Checkpoint after = run.save("after");
    expect_loads(store, "t", {after});
    EXPECT_EQ(store.blob_count(), 2u);
}

// Versions restart with a fresh run on the same thread: values under the versions the first
// run stored differ, are kept apart with their checkpoints, and load as saved.
TEST(InMemoryStoreChangesTest, AFreshRunReusingVersionsLoadsAsSaved) {
    InMemoryCheckpointStore store;
    std::vector<Checkpoint> saved;
    {
        SavingRun first(store, "t");
        first.write("notes", json("first run"));
        for (int step = 0; step < 5; ++step) {
            first.append("messages", message(step));
            saved.push_back(first.save("first" + std::to_string(step)));
        }
    }
    const std::size_t stored = store.blob_count();
    EXPECT_EQ(stored, 6u);
    {
        SavingRun second(store, "t");
        second.write("notes", json("second run"));
        for (int step = 0; step < 5; ++step) {
            second.append("messages", message(100 + step));
            saved.push_back(second.save("second" + std::to_string(step)));
        }
    }
    {
        // The same values under the same versions are shared with the first run.
        SavingRun third(store, "t");
        third.write("notes", json("first run"));
        for (int step = 0; step < 5; ++step) {
            third.append("messages", message(step));
            saved.push_back(third.save("third" + std::to_string(step)));
        }
    }
    expect_loads(store, "t", saved);
    EXPECT_EQ(store.blob_count(), stored);
}

// A plain save after changes and changes after a plain save follow one another.
TEST(InMemoryStoreChangesTest, PlainSavesAndChangesFollowOneAnother) {
    InMemoryCheckpointStore store;
    std::vector<Checkpoint> saved;
    SavingRun run(store, "t");
    run.append("messages", message(0));
    saved.push_back(run.save("a"));
    Checkpoint plain = saved.back();
    plain.id = "plain";
    plain.parent_id = "a";
    store.save(plain);
    saved.push_back(plain);
    run.follow("plain");
    run.append("messages", message(1));
    saved.push_back(run.save("b"));
    expect_loads(store, "t", saved);
}

// A thread's longest chain of appended lists is freed, deleted or loaded without a recursion
// as deep as the chain: here on a thread with a small stack.
TEST(InMemoryStoreChangesTest, LongChainsNeedLittleStack) {
    struct Outcome {
        std::size_t length = 0;
        std::size_t blobs = 0;
        std::size_t after_delete = 1;
    };
    Outcome outcome;
    const auto body = [](void* argument) -> void* {
        auto& result = *static_cast<Outcome*>(argument);
        {
            auto store = std::make_unique<InMemoryCheckpointStore>();
            SavingRun run(*store, "t");
            for (int step = 0; step < 200000; ++step) {
                run.append("messages", json(step));
                run.save_only("cp" + std::to_string(step));
            }
            const std::optional<Checkpoint> latest = store->load_latest("t");
            if (latest) {
                json channels = latest->channel_values["channels"];
                json entry = channels["messages"];
                json value = entry["value"];
                result.length = value.size();
            }
            result.blobs = store->blob_count();
            // A second thread's chain is freed with the store.
            SavingRun other(*store, "other");
            for (int step = 0; step < 200000; ++step) {
                other.append("messages", json(step));
                other.save_only("other" + std::to_string(step));
            }
            store->delete_thread("t");
            result.after_delete = store->blob_count();
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &outcome), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(outcome.length, 200000u);
    EXPECT_EQ(outcome.blobs, 200000u);
    EXPECT_EQ(outcome.after_delete, 200000u);
}

}  // namespace
}  // namespace kestrune::graph
