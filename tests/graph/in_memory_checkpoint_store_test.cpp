/*
 * Tests the in-memory checkpoint store and the behaviour that `CheckpointStore` gives a subclass.
 * Each test builds its own store, fills it through `save` and `put_writes` with records from
 * `checkpoint_of` and `state_with`, then reads them back through loads, `list`, `size` and
 * `blob_count`. The store keeps each channel value apart from the checkpoints, once per thread,
 * channel and version. It hands that value back to every checkpoint whose entry matches, while a
 * differing value saved under a known key still loads as it was saved. The final tests use a
 * subclass with one override to show how the synchronous and awaitable forms of each call reach
 * one another.
 */
#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrune/core/run_sync.hpp>

#include "checkpoint_fixtures.hpp"
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::channel_entry;
using checkpoint_fixtures::checkpoint_of;
using checkpoint_fixtures::state_with;
using failure_text::failure_of;

// Collects ids in the order given, so a whole `list` result can be compared to one expected
// vector, order included.
std::vector<std::string> ids_of(const std::vector<Checkpoint>& checkpoints) {
    std::vector<std::string> ids;
    for (const Checkpoint& checkpoint : checkpoints) ids.push_back(checkpoint.id);
    return ids;
}

// Latest means saved last, not highest step: "first" has step 5, yet "third" (step 4) is the
// latest, and `list` follows save order.
TEST(InMemoryCheckpointStoreTest, LatestIsTheLastSavedAndListIsNewestFirst) {
    InMemoryCheckpointStore store;
    store.save(checkpoint_of("t", "first", state_with("a", json(1), 1), 5));
    store.save(checkpoint_of("t", "second", state_with("a", json(2), 2), 3));
    store.save(checkpoint_of("t", "third", state_with("a", json(3), 3), 4));
    // Another thread with a higher step, so a leak across threads would show in `load_latest` or
    // `list` for "t"; it still counts toward `size`.
    store.save(checkpoint_of("other", "elsewhere", json(), 9));

    const auto latest = store.load_latest("t");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->id, "third");
    EXPECT_EQ(latest->step, 4);
    EXPECT_EQ(channel_entry(*latest, "a").value, "3");

    struct Case {
        int limit;
        std::vector<std::string> ids;
    };
    // A limit caps the count and never pads: 10 asked with three saved gives three; 0 gives an
    // empty list, not an error.
    for (const Case& c : std::vector<Case>{{2, {"third", "second"}},
                                           {3, {"third", "second", "first"}},
                                           {10, {"third", "second", "first"}},
                                           {1, {"third"}},
                                           {0, {}}}) {
        EXPECT_EQ(ids_of(store.list("t", c.limit)), c.ids) << "limit " << c.limit;
    }
    // A negative limit is refused by its own check, for any thread, with the store unchanged.
    for (const std::string thread : {"t", "nobody"}) {
        try {
            store.list(thread, -1);
            // Reached only if `list` returned, which marks the case as failed for that thread.
            ADD_FAILURE() << "no exception for thread " << thread;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(),
                         "InMemoryCheckpointStore::list: negative limit -1; pass 0 or more");
        }
    }
    // The failed calls left "nobody" with nothing and `size` still at the four saved ids.
    EXPECT_TRUE(store.list("nobody", 5).empty());
    EXPECT_FALSE(store.load_latest("nobody"));
    EXPECT_EQ(store.size(), 4u);
}

// Every member gets a non-default value, so a member dropped or left at its default on the way
// through the store shows up as a mismatch.
TEST(InMemoryCheckpointStoreTest, LoadsReturnEveryMemberAndIndependentCopies) {
    InMemoryCheckpointStore store;
    Checkpoint saved = checkpoint_of("t", "cp", state_with("a", json("x"), 2), 6);
    saved.parent_id = "parent";
    saved.current_node = "node";
    saved.next_nodes = {"b", "c"};
    saved.phase = CheckpointPhase::after;
    saved.barrier_state = {{"join", {"b"}}};
    saved.metadata = json{{"forked_from", json{{"id", "x"}}}};
    saved.timestamp_ms = 1234;
    store.save(saved);

    // Both load paths are checked. `loaded` is a copy of the optional, so the write at the end of
    // each pass touches only that copy.
    for (auto loaded : {store.load_by_id("cp"), store.load_latest("t")}) {
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->id, "cp");
        EXPECT_EQ(loaded->thread_id, "t");
        EXPECT_EQ(loaded->parent_id, "parent");
        EXPECT_EQ(loaded->current_node, "node");
        EXPECT_EQ(loaded->next_nodes, saved.next_nodes);
        EXPECT_EQ(loaded->phase, CheckpointPhase::after);
        EXPECT_EQ(loaded->barrier_state, saved.barrier_state);
        EXPECT_EQ(loaded->metadata.dump(-1), saved.metadata.dump(-1));
        EXPECT_EQ(loaded->step, 6);
        EXPECT_EQ(loaded->timestamp_ms, 1234);
        // `channel_entry` gives the value as dumped text, so the string x reads back with its
        // quotes and 1 reads back as "1".
        EXPECT_EQ(channel_entry(*loaded, "a").value, "\"x\"");
        EXPECT_EQ(channel_entry(*loaded, "a").version.get<unsigned long long>(), 2u);
        // Changing what a load returned changes nothing in the store.
        loaded->channel_values["channels"]["a"]["value"] = "changed";
    }
    // After both returned copies were changed, a fresh load still sees "x".
    EXPECT_EQ(channel_entry(*store.load_by_id("cp"), "a").value, "\"x\"");
    // Nor does changing the record that was saved.
    saved.channel_values["channels"]["a"]["value"] = "changed";
    EXPECT_EQ(channel_entry(*store.load_latest("t"), "a").value, "\"x\"");
}

// One id saved twice in one thread: `size` counts distinct ids (1), `list` shows one entry per
// save, and `load_by_id` returns the second content (step 2).
TEST(InMemoryCheckpointStoreTest, SavingAnIdAgainReplacesItsContentAndListsItTwice) {
    InMemoryCheckpointStore store;
    store.save(checkpoint_of("t", "cp", state_with("a", json(1), 1), 1));
    store.save(checkpoint_of("t", "cp", state_with("a", json(2), 2), 2));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(ids_of(store.list("t", 10)), (std::vector<std::string>{"cp", "cp"}));
    const auto loaded = store.load_by_id("cp");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->step, 2);
    EXPECT_EQ(channel_entry(*loaded, "a").value, "2");
}

// The stored form as seen through a load: the exact text, since the store fixes the order.
TEST(InMemoryCheckpointStoreTest, ChannelValuesAfterARoundTrip) {
    // Each case gives the text saved and the exact compact text expected after `load_by_id`.
    struct Case {
        const char* name;
        const char* saved;
        const char* loaded;
    };
    // Worked case: the saved entry {"value":1,"version":2,"note":"n"} loads as
    // {"version":2,"value":1}. "note" and the top-level "extra" are gone, while "global_version"
    // is kept.
    const std::vector<Case> cases = {
        {"null", "null", "null"},
        {"not an object", "[1,2]", "[1,2]"},
        {"no channels", R"({"x":1,"global_version":3})", R"({"x":1,"global_version":3})"},
        {"channels not an object", R"({"channels":3,"y":1})", R"({"channels":3,"y":1})"},
        {"version comes first, other members dropped",
         R"({"extra":true,"channels":{"a":{"value":1,"version":2,"note":"n"}},"global_version":2})",
         R"({"channels":{"a":{"version":2,"value":1}},"global_version":2})"},
        {"entries without a version stay as they were",
         R"({"channels":{"a":5,"b":{"value":1},"c":{"version":4}}})",
         R"({"channels":{"a":5,"b":{"value":1},"c":{"version":4,"value":null}}})"},
        {"no channels declared", R"({"channels":{},"global_version":0})",
         R"({"channels":{},"global_version":0})"},
        {"a channel name twice keeps both entries",
         R"({"channels":{"a":{"value":1,"version":1},"a":{"value":2,"version":2}}})",
         R"({"channels":{"a":{"version":1,"value":1},"a":{"version":2,"value":2}}})"},
    };
    // A fresh store per case keeps one case's stored values from filling in a versioned entry of
    // another, such as "c" with only a version, which here loads with value null.
    for (const Case& c : cases) {
        InMemoryCheckpointStore store;
        store.save(checkpoint_of("t", "cp", json::parse(c.saved)));
        const auto loaded = store.load_by_id("cp");
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->channel_values.dump(-1), c.loaded) << c.name;
    }
}

TEST(InMemoryCheckpointStoreTest, UnchangedVersionsShareOneStoredValue) {
    InMemoryCheckpointStore store;
    // A long value, so sharing it across checkpoints is worth counting.
    const json big = json(std::string(1000, 'x'));
    // Over ten saves "same" stays at version 1, while "moving" takes versions 2 through 11. The
    // expected tally is therefore 1 + 10 = 11 stored values.
    for (int step = 0; step < 10; ++step) {
        json values = json::object();
        json channels = values["channels"];
        channels["same"] = json{{"value", big}, {"version", 1u}};
        channels["moving"] = json{{"value", step}, {"version", static_cast<unsigned>(step + 2)}};
        store.save(checkpoint_of("t", "cp" + std::to_string(step), values, step));
    }
    // One value for "same", one per version for "moving".
    EXPECT_EQ(store.blob_count(), 11u);
    // Every checkpoint still loads its own value for both channels, whether shared or not.
    for (int step = 0; step < 10; ++step) {
        const auto loaded = store.load_by_id("cp" + std::to_string(step));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(channel_entry(*loaded, "same").value, big.dump(-1));
        EXPECT_EQ(channel_entry(*loaded, "moving").value, std::to_string(step));
    }
    // Stored values are kept per thread.
    store.save(checkpoint_of("u", "other", state_with("same", big, 1)));
    // Same channel, version and value under thread "u" adds a twelfth stored value rather than
    // reusing the one kept for "t".
    EXPECT_EQ(store.blob_count(), 12u);
}

// A fresh run restarts versions at 0, so a thread id reused by a second run saves the same
// (channel, version) keys with other values; each checkpoint must load with its own values.
TEST(InMemoryCheckpointStoreTest, DifferentValueUnderAStoredVersionLoadsAsSaved) {
    // Each pair differs as a value while sharing the key ("messages", 7), including pairs whose
    // text or members could look alike.
    struct Case {
        const char* name;
        json first;
        json second;
    };
    const std::vector<Case> cases = {
        {"different text", json("first run"), json("second run")},
        {"signed and real", json(1), json(1.0)},
        {"member order", json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})")},
        {"unwritable and writable", json(std::nan("")), json(0.0)},
        {"two unwritable values", json(std::numeric_limits<double>::infinity()),
         json(std::string("\xff"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryCheckpointStore store;
        store.save(checkpoint_of("t", "run1", state_with("messages", c.first, 7)));
        store.save(checkpoint_of("t", "run2", state_with("messages", c.second, 7)));
        store.save(checkpoint_of("t", "run2-again", state_with("messages", c.second, 7)));
        // Only one value is stored for the key. The second run's differing value adds none, yet
        // each checkpoint below must load what it saved.
        EXPECT_EQ(store.blob_count(), 1u);
        const auto first = store.load_by_id("run1");
        const auto second = store.load_by_id("run2");
        // "run2-again" was saved last, so it is the latest. It checks that saving the differing
        // value a second time also loads correctly.
        const auto again = store.load_latest("t");
        ASSERT_TRUE(first && second && again);
        const json& first_value = first->channel_values["channels"]["messages"]["value"];
        EXPECT_TRUE(first_value == c.first);
        EXPECT_TRUE(second->channel_values["channels"]["messages"]["value"] == c.second);
        EXPECT_TRUE(again->channel_values["channels"]["messages"]["value"] == c.second);
    }
}

// A checkpoint that names its parent takes the parent's value for a channel that it holds at the
// parent's version, but only from a parent of its own thread whose value is kept apart.
TEST(InMemoryCheckpointStoreTest, ValuesAtTheParentsVersionsComeFromTheParent) {
    struct Case {
        const char* name;
        std::vector<Checkpoint> earlier;  // saved before the checkpoint, in order
        json child;                       // the child's one channel "a", at version 1
        const char* loaded;               // the child's value after a load
        std::size_t blobs;
    };
    // Both states hold channel "a" at version 1 and differ only in value, so which one a load
    // returns tells where it came from.
    const json first = state_with("a", json("first"), 1);
    const json other = state_with("a", json("other"), 1);
    // Takes the checkpoint by value and returns the changed copy, leaving the fixture's record
    // untouched.
    auto with_parent = [](Checkpoint checkpoint, std::string parent) {
        checkpoint.parent_id = std::move(parent);
        return checkpoint;
    };
    // Traces: with "parent" saved in "t" holding "first", a child saving "other" at the same
    // version loads "first", and no second value is stored. A parent in thread "u" holding "third"
    // is ignored; the child keeps "other", and the count is 2, for t's "first" and u's "third".
    const std::vector<Case> cases = {
        {"the parent's stored value", {checkpoint_of("t", "parent", first)}, first, "\"first\"", 1},
        {"a parent kept inline",
         {checkpoint_of("t", "run1", other), checkpoint_of("t", "parent", first)},
         first,
         "\"first\"",
         1},
        // Not compared: the parent's value is the child's.
        {"another value at the parent's version",
         {checkpoint_of("t", "parent", first)},
         other,
         "\"first\"",
         1},
        {"a parent of another thread",
         {checkpoint_of("t", "run1", first),
          checkpoint_of("u", "parent", state_with("a", json("third"), 1))},
         other,
         "\"other\"",
         2},
        {"no parent saved", {checkpoint_of("t", "run1", first)}, other, "\"other\"", 1},
        {"another channel at the version",
         {checkpoint_of("t", "run1", other),
          checkpoint_of("t", "parent", state_with("b", json("first"), 1))},
         first,
         "\"first\"",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryCheckpointStore store;
        for (const Checkpoint& checkpoint : c.earlier) store.save(checkpoint);
        // The child always names "parent", even in the case where no checkpoint of that id exists.
        store.save(with_parent(checkpoint_of("t", "child", c.child), "parent"));
        const auto loaded = store.load_by_id("child");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(channel_entry(*loaded, "a").value, c.loaded);
        // The count shows whether the child's own value was stored or left with the checkpoint.
        EXPECT_EQ(store.blob_count(), c.blobs);
    }
}

// Values are kept as text, which reads integers without a sign back as unsigned ones.
TEST(InMemoryCheckpointStoreTest, LoadsKeepNumberKinds) {
    // One value mixing every number kind, with some of them nested inside a list and an object.
    const json value = json{{"signed", json(3)},
                            {"unsigned", json(3u)},
                            {"negative", json(-3)},
                            {"real", json(3.0)},
                            {"list", json::array({json(0), json(0u), json{{"n", json(1)}}})}};
    // Builds one letter per number: u for unsigned, s for signed integer, r for real. For this
    // value the expected string is "susrsus".
    const auto kinds_of = [](const json& loaded) {
        std::string kinds;
        for (const char* key : {"signed", "unsigned", "negative", "real"}) {
            kinds += loaded[key].is_number_unsigned()  ? "u"
                     : loaded[key].is_number_integer() ? "s"
                                                       : "r";
        }
        const json list = loaded["list"];
        kinds += list[0].is_number_unsigned() ? "u" : "s";
        kinds += list[1].is_number_unsigned() ? "u" : "s";
        kinds += list[2]["n"].is_number_unsigned() ? "u" : "s";
        return kinds;
    };
    InMemoryCheckpointStore store;
    store.save(checkpoint_of("t", "first", state_with("a", value, 1)));
    // The same value again at the same key, so "shared" takes the stored value and must still get
    // every kind back.
    store.save(checkpoint_of("t", "shared", state_with("a", value, 1)));
    for (const char* id : {"first", "shared"}) {
        const auto loaded = store.load_by_id(id);
        ASSERT_TRUE(loaded) << id;
        const json entry = loaded->channel_values["channels"]["a"]["value"];
        EXPECT_EQ(entry.dump(-1), value.dump(-1)) << id;
        EXPECT_EQ(kinds_of(entry), "susrsus") << id;
    }
}

// Versions restart with every fresh run, so one key may meet the same text in another kind.
TEST(InMemoryCheckpointStoreTest, SameTextOfAnotherKindIsNotShared) {
    // 5 and 5u dump to the same text "5" under one key (a, 1), yet each checkpoint must load its
    // own kind.
    InMemoryCheckpointStore store;
    store.save(checkpoint_of("t", "signed", state_with("a", json(5), 1)));
    store.save(checkpoint_of("t", "unsigned", state_with("a", json(5u), 1)));
    const auto first = store.load_by_id("signed");
    const auto second = store.load_by_id("unsigned");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->channel_values["channels"]["a"]["value"].is_number_unsigned());
    EXPECT_TRUE(second->channel_values["channels"]["a"]["value"].is_number_unsigned());
}

// "a" is saved with a version but no value, so the load takes "kept", stored earlier in this
// thread at version 4. Nothing is stored for "b", so it loads null.
TEST(InMemoryCheckpointStoreTest, EntryWithoutValueLoadsTheStoredOne) {
    InMemoryCheckpointStore store;
    store.save(checkpoint_of("t", "full", state_with("a", json("kept"), 4)));
    store.save(checkpoint_of("t", "bare",
                             json::parse(R"({"channels":{"a":{"version":4},"b":{"version":4}}})")));
    const auto loaded = store.load_by_id("bare");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(channel_entry(*loaded, "a").value, "\"kept\"");
    EXPECT_EQ(channel_entry(*loaded, "b").value, "null");
}

// The id names the content saved last, whatever its thread; each thread keeps listing its own,
// and deleting the first thread drops the id.
TEST(InMemoryCheckpointStoreTest, AnIdSavedUnderTwoThreads) {
    // Two full checkpoints store a different value at (a, 1) in each thread. The two bare "cp"
    // saves then rely on those stored values.
    InMemoryCheckpointStore store;
    const json bare = json::parse(R"({"channels":{"a":{"version":1}}})");
    store.save(checkpoint_of("t", "full-t", state_with("a", json("of t"), 1)));
    store.save(checkpoint_of("u", "full-u", state_with("a", json("of u"), 1)));
    store.save(checkpoint_of("t", "cp", bare, 1));
    store.save(checkpoint_of("u", "cp", bare, 2));
    const auto loaded = store.load_by_id("cp");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->thread_id, "u");
    EXPECT_EQ(channel_entry(*loaded, "a").value, "\"of u\"");
    // "t"'s newest list entry is its own "cp", and it still reads t's stored value, although the
    // id now names u's save.
    EXPECT_EQ(channel_entry(store.list("t", 1).at(0), "a").value, "\"of t\"");

    // The id now names u's checkpoint, which stays.
    store.delete_thread("t");
    EXPECT_EQ(store.load_by_id("cp")->thread_id, "u");
    // What remains is "full-u" and "cp".
    EXPECT_EQ(store.size(), 2u);
    // The newest save comes first, so "cp" leads "full-u".
    EXPECT_EQ(ids_of(store.list("u", 5)), (std::vector<std::string>{"cp", "full-u"}));
    EXPECT_EQ(channel_entry(*store.load_latest("u"), "a").value, "\"of u\"");
}

// The valid entry "a" comes before the bad version of "b", and still nothing is saved.
TEST(InMemoryCheckpointStoreTest, VersionThatIsNoNumberFailsTheSave) {
    InMemoryCheckpointStore store;
    const json values =
        json::parse(R"({"channels":{"a":{"value":1,"version":1},"b":{"value":2,"version":"x"}}})");
    EXPECT_THROW(store.save(checkpoint_of("t", "cp", values)), json::type_error);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(store.load_latest("t"));
    // The store stays usable: the mutex was released.
    store.save(checkpoint_of("t", "cp", state_with("a", json(1), 1)));
    EXPECT_EQ(store.size(), 1u);
}

// "ta" begins with "t", so a deletion that matched by prefix would take its checkpoint too.
TEST(InMemoryCheckpointStoreTest, DeleteThreadRemovesItsCheckpointsAndValuesOnly) {
    InMemoryCheckpointStore store;
    store.save(checkpoint_of("t", "t1", state_with("a", json(1), 1)));
    store.save(checkpoint_of("t", "t2", state_with("a", json(2), 2)));
    store.save(checkpoint_of("u", "u1", state_with("a", json(3), 1)));
    store.save(checkpoint_of("ta", "ta1", state_with("a", json(4), 1)));
    PendingWrite write;
    write.task_id = "s1:a";
    store.put_writes("t", "t2", write);
    // Four stored values: (a,1) and (a,2) for "t", and one (a,1) each for "u" and "ta".
    ASSERT_EQ(store.blob_count(), 4u);

    store.delete_thread("t");
    EXPECT_FALSE(store.load_latest("t"));
    EXPECT_FALSE(store.load_by_id("t1"));
    EXPECT_FALSE(store.load_by_id("t2"));
    EXPECT_TRUE(store.list("t", 5).empty());
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.blob_count(), 2u);
    // Pending writes are kept apart from checkpoints, and `delete_thread` leaves them in place.
    EXPECT_EQ(store.pending_writes_count("t", "t2"), 1u);
    EXPECT_EQ(channel_entry(*store.load_by_id("u1"), "a").value, "3");
    EXPECT_EQ(channel_entry(*store.load_by_id("ta1"), "a").value, "4");

    // A later checkpoint of the deleted thread does not find the old values.
    store.save(checkpoint_of("t", "t3", json::parse(R"({"channels":{"a":{"version":1}}})")));
    EXPECT_EQ(channel_entry(*store.load_by_id("t3"), "a").value, "null");
    // Deleting an unknown thread changes nothing: `size` 3 is "u1", "ta1" and "t3".
    store.delete_thread("nobody");
    EXPECT_EQ(store.size(), 3u);
}

// Each result writes the step number to channel "a", so stored writes can be told apart by their
// payload as well as their step.
PendingWrite write_for(const std::string& task_id, int step) {
    NodeResult result;
    result.writes = {{"a", json(step)}};
    return pending_write_from_result(task_id, task_id, "a", result, step);
}

// Writes are keyed by both thread and checkpoint id. Unknown pairs read as empty and count 0.
TEST(InMemoryCheckpointStoreTest, PendingWritesByThreadAndCheckpoint) {
    InMemoryCheckpointStore store;
    EXPECT_TRUE(store.get_writes("t", "cp").empty());
    EXPECT_EQ(store.pending_writes_count("t", "cp"), 0u);

    store.put_writes("t", "cp", write_for("s1:a", 1));
    store.put_writes("t", "cp", write_for("s1:a", 2));
    store.put_writes("t", "other", write_for("s1:b", 3));
    store.put_writes("u", "cp", write_for("s1:c", 4));

    // Two writes to one pair are kept in the order put: step 1, then step 2.
    const std::vector<PendingWrite> writes = store.get_writes("t", "cp");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].step, 1);
    EXPECT_EQ(writes[1].step, 2);
    EXPECT_EQ(writes[1].writes.dump(-1), R"([{"channel":"a","value":2}])");

    // Clearing one pair leaves the same id under another thread and the other id under the same
    // thread.
    store.clear_writes("t", "cp");
    EXPECT_EQ(store.pending_writes_count("t", "cp"), 0u);
    EXPECT_EQ(store.pending_writes_count("t", "other"), 1u);
    EXPECT_EQ(store.pending_writes_count("u", "cp"), 1u);
    // Clearing a pair that has no writes is a no-op, and `size` stays 0 because writes are not
    // checkpoints.
    store.clear_writes("t", "absent");
    EXPECT_EQ(store.size(), 0u);
}

// Each awaitable form is run to completion by `run_sync` and must act like the synchronous
// override it reaches.
TEST(InMemoryCheckpointStoreTest, InheritedAsyncFormsReachTheOverrides) {
    InMemoryCheckpointStore store;
    const Checkpoint checkpoint = checkpoint_of("t", "cp", state_with("a", json(1), 1), 2);
    run_sync(store.save_async(checkpoint), nullptr);
    const std::string thread = "t";
    const std::string id = "cp";
    EXPECT_EQ(run_sync(store.load_latest_async(thread), nullptr)->id, "cp");
    EXPECT_EQ(run_sync(store.load_by_id_async(id), nullptr)->step, 2);
    EXPECT_EQ(run_sync(store.list_async(thread, 5), nullptr).size(), 1u);
    const PendingWrite write = write_for("s2:a", 2);
    run_sync(store.put_writes_async(thread, id, write), nullptr);
    EXPECT_EQ(run_sync(store.get_writes_async(thread, id), nullptr).size(), 1u);
    run_sync(store.clear_writes_async(thread, id), nullptr);
    EXPECT_EQ(store.pending_writes_count(thread, id), 0u);
    run_sync(store.delete_thread_async(thread), nullptr);
    EXPECT_EQ(store.size(), 0u);

    // An exception of the synchronous form leaves where the awaitable is awaited.
    const Checkpoint bad =
        checkpoint_of("t", "bad", json::parse(R"({"channels":{"a":{"version":null}}})"));
    // Making the awaitable does not throw; the type error surfaces only inside `run_sync`.
    auto pending = store.save_async(bad);
    EXPECT_THROW(run_sync(std::move(pending), nullptr), json::type_error);
}

// Serves only the awaitable load of the latest checkpoint; everything else is inherited.
class LatestOnlyStore : public CheckpointStore {
  public:
    // Returns a checkpoint whose id is built from the thread, so a caller can see that this
    // override produced it.
    asio::awaitable<std::optional<Checkpoint>> load_latest_async(
        const std::string& thread_id) override {
        co_return checkpoint_of(thread_id, "latest-of-" + thread_id, json());
    }
};

// `load_latest` is not overridden, so its result can only come from running the overridden
// awaitable.
TEST(CheckpointStoreTest, SynchronousFormRunsTheOverriddenAwaitable) {
    LatestOnlyStore store;
    const auto latest = store.load_latest("t");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->id, "latest-of-t");
}

// For each pair where neither form is overridden, either form throws the same logic error naming
// both forms, so calling one cannot loop into the other forever.
TEST(CheckpointStoreTest, PairWithNeitherFormOverriddenThrowsNamingIt) {
    LatestOnlyStore store;
    const std::string thread = "t";
    const Checkpoint checkpoint = checkpoint_of(thread, "cp", json());
    struct Case {
        std::string label;
        std::function<void()> call;
        std::string outcome;
    };
    // Shared start of the expected text as `failure_of` renders it, with the exception type first.
    const std::string loop = "std::logic_error: CheckpointStore: override ";
    const std::string save = loop + "save or save_async";
    const std::string by_id = loop + "load_by_id or load_by_id_async";
    const std::string list = loop + "list or list_async";
    const std::string remove = loop + "delete_thread or delete_thread_async";
    // `load_by_id` is passed the thread string as an id; the call throws before the id matters.
    const std::vector<Case> cases = {
        {"save", [&] { store.save(checkpoint); }, save},
        {"save_async", [&] { run_sync(store.save_async(checkpoint)); }, save},
        {"load_by_id", [&] { store.load_by_id(thread); }, by_id},
        {"load_by_id_async", [&] { run_sync(store.load_by_id_async(thread)); }, by_id},
        {"list", [&] { store.list(thread, 1); }, list},
        {"list_async", [&] { run_sync(store.list_async(thread, 1)); }, list},
        {"delete_thread", [&] { store.delete_thread(thread); }, remove},
        {"delete_thread_async", [&] { run_sync(store.delete_thread_async(thread)); }, remove},
        {"load_latest, overridden in one form", [&] { store.load_latest(thread); },
         "(nothing thrown)"},
    };
    for (const Case& c : cases) {
        // Kept unless the call throws, which marks the `load_latest` case as expected to succeed.
        std::string outcome = "(nothing thrown)";
        try {
            c.call();
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

// Pending writes are not overridden, yet every form returns without error, and reads come back
// empty after a put.
TEST(CheckpointStoreTest, BasePendingWritesRecordNothing) {
    LatestOnlyStore store;
    const std::string thread = "t";
    const std::string id = "cp";
    const PendingWrite write = write_for("s1:a", 1);
    store.put_writes(thread, id, write);
    run_sync(store.put_writes_async(thread, id, write), nullptr);
    EXPECT_TRUE(store.get_writes(thread, id).empty());
    EXPECT_TRUE(run_sync(store.get_writes_async(thread, id), nullptr).empty());
    store.clear_writes(thread, id);
    run_sync(store.clear_writes_async(thread, id), nullptr);
}

}  // namespace
}  // namespace kestrune::graph
