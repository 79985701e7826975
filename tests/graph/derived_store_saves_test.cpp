// Classes of the application's own derived from the in-memory store, each overriding another
// form, saved to by a run and by the synchronous coordinator: every save reaches the same
// overrides on both ways, and every checkpoint loads as a store keeping each whole checkpoint
// (the model) loads it.

#include <kestrune/graph/in_memory_checkpoint_store.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/reducer_registry.hpp>

#include "checkpoint_fixtures.hpp"
#include "engine_fixtures.hpp"

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::checkpoint_text;
using engine_fixtures::compile_text;
using engine_fixtures::edge;
using engine_fixtures::node;
using engine_fixtures::topology;

// What an override saw, one line per call, shared by every store of the table.
class Seen {
  public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::string joined() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return engine_fixtures::joined(lines_, " | ");
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A checkpoint's text without what differs between two runs of the same steps.
std::string content_of(Checkpoint checkpoint) {
    checkpoint.id.clear();
    checkpoint.parent_id.clear();
    checkpoint.timestamp_ms = 0;
    return checkpoint_text(checkpoint);
}

json marked(const std::string& by) {
    return json{{"by", by}};
}

class Derived : public InMemoryCheckpointStore {
  public:
    Seen seen;

  protected:
    // Whether the checkpoint saved last in the thread is `id`.
    std::string visible(const CheckpointChanges& changes) {
        const std::optional<Checkpoint> latest = load_latest(changes.record.thread_id);
        return latest && latest->id == changes.record.id ? "visible" : "not visible";
    }
};

class LatestOnly : public Derived {
  public:
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        return InMemoryCheckpointStore::load_latest(thread_id);
    }
};

class ChangesSeen : public Derived {
  public:
    void save_changes(const CheckpointChanges& changes) override {
        InMemoryCheckpointStore::save_changes(changes);
        seen.add("changes " + visible(changes));
    }
};

// Hands a copy with metadata of its own to the in-memory store's save_changes (`root` false)
// or to the one of CheckpointStore.
template <bool root>
class CopyingChanges : public Derived {
  public:
    void save_changes(const CheckpointChanges& changes) override {
        CheckpointChanges copy = changes;
        copy.record.metadata = marked("copy");
        if (root) {
            CheckpointStore::save_changes(copy);
        } else {
            InMemoryCheckpointStore::save_changes(copy);
        }
        seen.add("copy " + visible(copy));
    }
};

class WholeSeen : public Derived {
  public:
    void save(const Checkpoint& checkpoint) override {
        seen.add("save " + content_of(checkpoint));
        InMemoryCheckpointStore::save(checkpoint);
    }
};

class WholeSeenAsync : public Derived {
  public:
    asio::awaitable<void> save_async(const Checkpoint& checkpoint) override {
        seen.add("save_async " + content_of(checkpoint));
        co_await InMemoryCheckpointStore::save_async(checkpoint);
    }
};

// Saves an edited copy of every checkpoint.
class EditingSave : public Derived {
  public:
    void save(const Checkpoint& checkpoint) override {
        Checkpoint copy = checkpoint;
        copy.metadata = marked("save");
        InMemoryCheckpointStore::save(copy);
    }
};

// Keeps every checkpoint whole, as it was given: the model of what loads.
class ModelStore : public CheckpointStore {
  public:
    void save(const Checkpoint& checkpoint) override {
        std::lock_guard<std::mutex> lock(mutex_);
        saved.push_back(checkpoint);
    }
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->thread_id == thread_id) return *it;
        }
        return std::nullopt;
    }

    std::vector<Checkpoint> saved;

  private:
    std::mutex mutex_;
};

// Two runs of three steps on thread "t", the second continuing the first.
void run_engine(const std::shared_ptr<CheckpointStore>& store) {
    auto engine =
        compile_text(topology(node("a", R"("increment": "n")") + "," +
                                  node("b", R"("writes": {"item": [1]})") + "," + node("c"),
                              edge("__start__", "a") + "," + edge("a", "b") + "," + edge("b", "c")),
                     store);
    RunConfig config;
    config.thread_id = "t";
    engine->run(config);
    config.continue_from_latest = true;
    engine->run(config);
}

// Three saves of the synchronous coordinator on thread "t", the state appended to between.
void run_coordinator(const std::shared_ptr<CheckpointStore>& store) {
    const CheckpointCoordinator coordinator(store, "t");
    GraphState state;
    state.init_channel("messages", ReducerType::append, ReducerRegistry::instance().get("append"),
                       json::array());
    state.init_channel("note", ReducerType::overwrite, ReducerRegistry::instance().get("overwrite"),
                       json());
    std::string parent;
    for (int step = 0; step < 3; ++step) {
        state.write("messages", json{{"role", "user"}, {"content", std::to_string(step)}});
        if (step == 1) state.write("note", json("noted"));
        parent = coordinator.save_super_step(state, "a", {"b"}, CheckpointPhase::completed, step,
                                             parent, {});
    }
}

TEST(DerivedStoreSavesTest, EverySaveReachesTheSameOverridesOnBothWays) {
    struct Way {
        std::string name;
        std::function<void(const std::shared_ptr<CheckpointStore>&)> run;
        int saves;
    };
    const std::vector<Way> ways = {{"engine", run_engine, 6}, {"coordinator", run_coordinator, 3}};
    struct Case {
        std::string name;
        std::function<std::shared_ptr<Derived>()> make;
        std::string line;        // what the override notes at every save; "whole" for the model's
        json metadata = json();  // what every checkpoint loads with
    };
    const std::vector<Case> cases = {
        {"load_latest only", [] { return std::make_shared<LatestOnly>(); }, ""},
        {"save_changes", [] { return std::make_shared<ChangesSeen>(); }, "changes visible"},
        {"save_changes copying to the in-memory store's",
         [] { return std::make_shared<CopyingChanges<false>>(); }, "copy visible", marked("copy")},
        {"save_changes copying to CheckpointStore's",
         [] { return std::make_shared<CopyingChanges<true>>(); }, "copy visible", marked("copy")},
        {"save", [] { return std::make_shared<WholeSeen>(); }, "save whole"},
        {"save_async", [] { return std::make_shared<WholeSeenAsync>(); }, "save_async whole"},
        {"save of an edited copy", [] { return std::make_shared<EditingSave>(); }, "",
         marked("save")},
    };
    for (const Way& way : ways) {
        auto model = std::make_shared<ModelStore>();
        way.run(model);
        ASSERT_EQ(model->saved.size(), static_cast<std::size_t>(way.saves));
        for (const Case& c : cases) {
            SCOPED_TRACE(way.name + ", " + c.name);
            const std::shared_ptr<Derived> store = c.make();
            way.run(store);
            std::vector<std::string> expected_lines;
            std::vector<Checkpoint> expected;
            for (const Checkpoint& whole : model->saved) {
                if (c.line.ends_with(" whole")) {
                    expected_lines.push_back(c.line.substr(0, c.line.size() - 5) +
                                             content_of(whole));
                } else if (!c.line.empty()) {
                    expected_lines.push_back(c.line);
                }
                Checkpoint loaded = whole;
                loaded.metadata = c.metadata;
                expected.push_back(loaded);
            }
            EXPECT_EQ(store->seen.joined(), engine_fixtures::joined(expected_lines, " | "));
            const std::vector<Checkpoint> listed = store->list("t", 100);
            ASSERT_EQ(listed.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const Checkpoint& loaded = listed[listed.size() - 1 - i];
                EXPECT_EQ(content_of(loaded), content_of(expected[i])) << i;
                const std::optional<Checkpoint> by_id = store->load_by_id(loaded.id);
                ASSERT_TRUE(by_id);
                EXPECT_EQ(checkpoint_text(*by_id), checkpoint_text(loaded)) << i;
                if (i > 0) {
                    EXPECT_EQ(loaded.parent_id, listed[listed.size() - i].id) << i;
                }
            }
        }
    }
}

// A class that overrides no save form keeps only what changed, as the in-memory store itself
// does: a thread of 300 steps appending 1,000 bytes each holds about 300 KB, not the 45 MB of
// every list kept whole.
TEST(DerivedStoreSavesTest, OverridingNoSaveFormKeepsOnlyWhatChanged) {
    auto store = std::make_shared<LatestOnly>();
    {
        const CheckpointCoordinator coordinator(store, "t");
        GraphState state;
        state.init_channel("messages", ReducerType::append,
                           ReducerRegistry::instance().get("append"), json::array());
        std::string parent;
        for (int step = 0; step < 300; ++step) {
            state.write("messages", json(std::string(1000, 'm')));
            parent = coordinator.save_super_step(state, "a", {"b"}, CheckpointPhase::completed,
                                                 step, parent, {});
        }
    }
    EXPECT_EQ(store->load_latest("t")->channel_values["channels"]["messages"]["value"].size(),
              300u);
    EXPECT_LT(checkpoint_fixtures::held_by(store), std::size_t{5} << 20);
}

}  // namespace
}  // namespace kestrune::graph
