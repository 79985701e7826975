/*
 * Checks that every way of restoring a thread's latest checkpoint validates its channel_values
 * before using them. Each case pauses a two-node run before b in a VerbatimStore, then saves over
 * it a hand-written state under id c1. It then calls one entry point. Accepted shapes must yield
 * the predicted n, log and global version. Refused shapes must raise a "Corrupt checkpoint" error
 * and leave the store unchanged. Whole-number reals pass as versions. Fractional, negative, text,
 * null and out-of-range versions do not.
 */
#include <kestrune/graph/detail/stored_state_check.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/checkpoint_store.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_state.hpp>

#include "graph/engine_fixtures.hpp"
#include "graph/failure_text.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::compile_text;
using engine_fixtures::edge;
using engine_fixtures::node;
using engine_fixtures::topology;
using failure_text::failure_of;

// Keeps every checkpoint exactly as saved, number kinds included, as a store over a document
// database may; it keeps no pending writes.
class VerbatimStore : public CheckpointStore {
  public:
    // Appends without deduplicating, so re-saving an existing id adds a second record; every
    // lookup scans newest first and finds the later one.
    void save(const Checkpoint& checkpoint) override {
        const std::lock_guard lock(mutex_);
        saved_.push_back(checkpoint);
    }
    // Walks from the newest record back, so the last checkpoint saved for the thread is the one
    // returned.
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        const std::lock_guard lock(mutex_);
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->thread_id == thread_id) return *it;
        }
        return std::nullopt;
    }
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        const std::lock_guard lock(mutex_);
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->id == checkpoint_id) return *it;
        }
        return std::nullopt;
    }
    // The limit is checked before each record, so a limit of zero or less returns nothing; results
    // come newest first.
    std::vector<Checkpoint> list(const std::string& thread_id, int limit) override {
        const std::lock_guard lock(mutex_);
        std::vector<Checkpoint> newest_first;
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (static_cast<int>(newest_first.size()) >= limit) break;
            if (it->thread_id == thread_id) newest_first.push_back(*it);
        }
        return newest_first;
    }
    void delete_thread(const std::string& thread_id) override {
        const std::lock_guard lock(mutex_);
        std::erase_if(saved_, [&](const Checkpoint& c) { return c.thread_id == thread_id; });
    }
    // Used to prove that a refused restore saved no checkpoint.
    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return saved_.size();
    }

  private:
    // Mutable so that the const size() can still lock.
    mutable std::mutex mutex_;
    std::vector<Checkpoint> saved_;
};

// a and b each log their name and add one to n; the run pauses before b, with n 1 and log
// ["a"] at versions 2 and 1.
const std::string kPausedBeforeB =
    topology(node("a", R"("increment": "n")") + "," + node("b", R"("increment": "n")"),
             edge("__start__", "a") + "," + edge("a", "b"), R"(, "interrupt_before": ["b"])");

// Renders a serialised state as "n=… log=… global=…", the text each accepted case is compared
// against.
std::string describe_state(const json& state) {
    const json channels = state["channels"];
    return "n=" + channels["n"]["value"].dump(-1) + " log=" + channels["log"]["value"].dump(-1) +
           " global=" + state["global_version"].dump(-1);
}

// Every operation that restores a thread's latest checkpoint, and what it gives (the state it
// ends with) after restoring the values the engine saved before b, or the channels' initial
// values; `writes` is how many writes it adds to the restored global version.
struct EntryPoint {
    std::string name;
    // Performs the restore on an engine that has just paused before b; returns the resulting
    // state's text or throws.
    std::function<std::string(GraphEngine&, const std::shared_ptr<VerbatimStore>&)> run;
    // Expected n and log when the stored values are kept.
    std::string kept;
    // Expected n and log when the channels fall back to their initial values.
    std::string initial;
    std::uint64_t writes;
};

// Built once on first use and shared by every shape of the table.
const std::vector<EntryPoint>& entry_points() {
    static const std::vector<EntryPoint> entries = {
        {"resume",
         [](GraphEngine& engine, const std::shared_ptr<VerbatimStore>&) {
             // Resume runs b on the restored state: n goes from 1 to 2 and log gains "b". That is
             // two writes, so global rises by 2. From initial values, n goes from 0 to 1.
             return describe_state(engine.resume("t", json(), {}).output);
         },
         R"(n=2 log=["a","b"])", R"(n=1 log=["b"])", 2},
        {"update_state, then resume",
         [](GraphEngine& engine, const std::shared_ptr<VerbatimStore>&) {
             // An empty update precedes the resume; the expected outcome is the same as that of a
             // plain resume.
             engine.update_state("t", json::object(), "");
             return describe_state(engine.resume("t", json(), {}).output);
         },
         R"(n=2 log=["a","b"])", R"(n=1 log=["b"])", 2},
        {"continue_from_latest",
         [](GraphEngine& engine, const std::shared_ptr<VerbatimStore>&) {
             RunConfig config;
             config.thread_id = "t";
             config.continue_from_latest = true;
             // A continued run starts again at a, so log gains a second "a" and n reaches 2; it
             // then pauses before b again.
             return describe_state(engine.run(config).output);
         },
         R"(n=2 log=["a","a"])", R"(n=1 log=["a"])", 2},
        {"CheckpointCoordinator::load_for_resume",
         [](GraphEngine& engine, const std::shared_ptr<VerbatimStore>& store) {
             // load_for_resume only loads; the state is initialised from the engine's channels and
             // then overwritten, so nothing runs and no writes are added.
             const ResumeContext context = CheckpointCoordinator(store, "t").load_for_resume();
             GraphState state;
             engine.init_state(state);
             state.restore(context.channel_values);
             return describe_state(state.serialize());
         },
         R"(n=1 log=["a"])", R"(n=0 log=[])", 0},
    };
    return entries;
}

// The state the engine saves before b, with one spot replaced.
std::string saved_before_b(const std::string& n_version = "2",
                           const std::string& global_version = "2") {
    // The two parameters are spliced in as raw JSON text, so callers can put reals, negatives,
    // quoted text or null where a version belongs.
    return R"({"channels": {"log": {"value": ["a"], "version": 1}, "n": {"value": 1, "version": )" +
           n_version + R"(}}, "global_version": )" + global_version + "}";
}

TEST(StoredStateCheck, ALostStateIsRefusedWhereverItWouldBeRestored) {
    // Every refusal reads as the exception type, then the message naming the checkpoint id c1,
    // then the faulty field.
    const std::string refused = "std::runtime_error: Corrupt checkpoint 'c1': ";
    const std::string channels_missing = refused + "channel_values.channels is missing";
    const std::string not_an_object = refused + "channel_values is not an object";
    const std::string bad_global =
        refused + "channel_values.global_version is not an unsigned integer";
    const std::string bad_n =
        refused + "channel_values.channels.n.version is not an unsigned integer";
    struct Shape {
        std::string label;
        std::string values;        // the latest checkpoint's channel_values
        std::string refusal;       // "" when accepted
        bool keeps_values = true;  // when accepted: n and log as saved, else their initial values
        std::uint64_t global = 0;  // when accepted: the global version restored
    };
    // Accepted shapes show the rules. A whole-number real such as 7.0 restores as 7. Empty or
    // absent channels fall back to initial values. An entry without a version, or an undeclared
    // one, still lets n and log keep their values. 1.8446744073709552e19 is 2^64, one past the
    // largest unsigned 64-bit value.
    const std::vector<Shape> shapes = {
        {"as the engine saves it", saved_before_b(), "", true, 2},
        {"a global version written as a real", saved_before_b("2", "2.0"), "", true, 2},
        {"another global version as a real", saved_before_b("2", "7.0"), "", true, 7},
        {"a channel version written as a real", saved_before_b("2.0"), "", true, 2},
        {"no channel entries", R"({"channels": {}, "global_version": 2})", "", false, 2},
        {"a graph without channels", R"({"global_version": 0})", "", false, 0},
        {"an entry without version, one undeclared and not an object",
         R"({"channels": {"log": {"value": ["a"]}, "n": {"value": 1, "version": 2}, "x": 7},
             "global_version": 2})",
         "", true, 2},
        {"no state", "null", refused + "channel_values is missing"},
        {"no members", "{}", channels_missing},
        {"a global version only", R"({"global_version": 5})", channels_missing},
        {"channels misspelt",
         R"({"channel": {"n": {"value": 1, "version": 2}}, "global_version": 2})",
         channels_missing},
        {"channels misspelt and no global version",
         R"({"channel": {"n": {"value": 1, "version": 2}}})", channels_missing},
        {"no global version", R"({"channels": {"n": {"value": 1, "version": 2}}})",
         refused + "channel_values.global_version is missing"},
        {"a number", "5", not_an_object},
        {"a text", R"("{\"channels\":{\"n\":{\"va")", not_an_object},
        {"a list", "[1]", not_an_object},
        {"channels as a list", R"({"channels": [1], "global_version": 1})",
         refused + "channel_values.channels is not an object"},
        {"a fractional global version", saved_before_b("2", "1.5"), bad_global},
        {"a negative global version", saved_before_b("2", "-1"), bad_global},
        {"a text global version", saved_before_b("2", R"("7")"), bad_global},
        {"a null global version", saved_before_b("2", "null"), bad_global},
        {"a global version beyond 64 bits", saved_before_b("2", "1.8446744073709552e19"),
         bad_global},
        {"a fractional channel version", saved_before_b("1.5"), bad_n},
        {"a negative channel version", saved_before_b("-1"), bad_n},
        {"a text channel version", saved_before_b(R"("2")"), bad_n},
        {"a null channel version", saved_before_b("null"), bad_n},
    };
    for (const Shape& shape : shapes) {
        for (const EntryPoint& entry : entry_points()) {
            SCOPED_TRACE(shape.label + ", " + entry.name);
            // Each shape and entry pair gets a fresh store and engine. The latest checkpoint is
            // copied, given id c1 and the hand-written values, then saved again so that it becomes
            // the latest.
            auto store = std::make_shared<VerbatimStore>();
            auto engine = compile_text(kPausedBeforeB, store);
            RunConfig config;
            config.thread_id = "t";
            ASSERT_TRUE(engine->run(config).interrupted);
            Checkpoint record = *store->load_latest("t");
            record.id = "c1";
            record.channel_values = json::parse(shape.values);
            store->save(record);
            const std::size_t saved = store->size();

            std::string outcome;
            try {
                // An entry point may throw; failure_of turns the exception into the text compared
                // with the refusal.
                outcome = entry.run(*engine, store);
            } catch (...) {
                outcome = failure_of(std::current_exception());
            }
            if (shape.refusal.empty()) {
                // The expected global version is the restored one plus the entry point's writes;
                // for example, 7.0 under resume gives global=9.
                EXPECT_EQ(outcome, (shape.keeps_values ? entry.kept : entry.initial) +
                                       " global=" + std::to_string(shape.global + entry.writes));
                continue;
            }
            EXPECT_EQ(outcome, shape.refusal);
            // A refused restore must save nothing and leave c1 as the thread's latest checkpoint.
            EXPECT_EQ(store->size(), saved);
            EXPECT_EQ(store->load_latest("t")->id, "c1");
        }
    }
}

}  // namespace
}  // namespace kestrune::graph
