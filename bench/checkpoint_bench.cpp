// Saving and loading checkpoints of a state with 1, 10 and 100 channels of about 1 KB each,
// one channel changing per step, and the memory the in-memory store holds after 1,000 steps;
// and saving and loading a state of about 1 MB beside the same work written by hand (its
// floor): one dump of the state for a save of channels stored already, one parse of its text
// for a load and a restore.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>

namespace {

using kestrune::json;
using namespace kestrune::graph;

constexpr int kSteps = 1000;

// About 1 KB of text, different for every step.
json value_for_step(int step) {
    json value = json::object();
    value["step"] = step;
    value["text"] = std::string(1000, static_cast<char>('a' + step % 26));
    return value;
}

// One thread's run: `channels` channels holding about 1 KB each, one rewritten per step.
class Run {
  public:
    explicit Run(int channels) : channels_(channels) {
        const ReducerFn overwrite = [](const json&, const json& incoming) { return incoming; };
        for (int c = 0; c < channels; ++c) {
            state_.init_channel("channel_" + std::to_string(c), ReducerType::overwrite, overwrite,
                                value_for_step(c));
        }
        reset_store();
    }

    void reset_store() {
        store_ = std::make_shared<InMemoryCheckpointStore>();
        coordinator_ = std::make_unique<CheckpointCoordinator>(store_, "bench");
        parent_.clear();
        step_ = 0;
    }

    void change_one_channel() {
        state_.write("channel_" + std::to_string(step_ % channels_), value_for_step(step_));
    }

    Checkpoint checkpoint_of_state() const {
        Checkpoint checkpoint;
        checkpoint.id = Checkpoint::generate_id();
        checkpoint.thread_id = "bench";
        checkpoint.channel_values = state_.serialize();
        checkpoint.parent_id = parent_;
        checkpoint.next_nodes = next_;
        checkpoint.step = step_;
        return checkpoint;
    }

    // One whole super-step: a channel changes, then the coordinator saves the state.
    void save_step() {
        change_one_channel();
        parent_ = coordinator_->save_super_step(state_, "node", next_, CheckpointPhase::completed,
                                                step_, parent_, barriers_);
        ++step_;
    }

    void note_saved(const std::string& id) {
        parent_ = id;
        ++step_;
    }

    int step() const { return step_; }
    InMemoryCheckpointStore& store() { return *store_; }
    const GraphState& state() const { return state_; }

  private:
    int channels_;
    GraphState state_;
    std::shared_ptr<InMemoryCheckpointStore> store_;
    std::unique_ptr<CheckpointCoordinator> coordinator_;
    std::string parent_;
    std::vector<std::string> next_ = {"node"};
    std::map<std::string, std::set<std::string>> barriers_;
    int step_ = 0;
};

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The copy of the state that every checkpoint starts from.
void serialize_state(benchmark::State& bench) {
    Run run(static_cast<int>(bench.range(0)));
    for (auto _ : bench) benchmark::DoNotOptimize(run.state().serialize());
}

// The store's save of a checkpoint whose state has one changed channel; the state change and
// its serialisation are not timed. The store starts afresh every 1,000 steps.
void store_save(benchmark::State& bench) {
    Run run(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        if (run.step() == kSteps) run.reset_store();
        run.change_one_channel();
        const Checkpoint checkpoint = run.checkpoint_of_state();
        const auto start = std::chrono::steady_clock::now();
        run.store().save(checkpoint);
        bench.SetIterationTime(seconds_since(start));
        run.note_saved(checkpoint.id);
    }
}

// A whole save through the coordinator: serialising the state and storing it.
void save_super_step(benchmark::State& bench) {
    Run run(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        if (run.step() == kSteps) {
            bench.PauseTiming();
            run.reset_store();
            bench.ResumeTiming();
        }
        run.save_step();
    }
}

// Loading one of 1,000 checkpoints by id.
void load_by_id(benchmark::State& bench) {
    Run run(static_cast<int>(bench.range(0)));
    std::vector<std::string> ids;
    for (int i = 0; i < kSteps; ++i) {
        run.change_one_channel();
        const Checkpoint checkpoint = run.checkpoint_of_state();
        run.store().save(checkpoint);
        run.note_saved(checkpoint.id);
        ids.push_back(checkpoint.id);
    }
    std::size_t next = 0;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(run.store().load_by_id(ids[next]));
        next = (next + 1) % ids.size();
    }
}

// The heap the store holds after 1,000 steps, and the part of it per step.
void bytes_after_1000_steps(benchmark::State& bench) {
    for (auto _ : bench) {
        Run run(static_cast<int>(bench.range(0)));
        const std::size_t before = heap_in_use();
        for (int i = 0; i < kSteps; ++i) run.save_step();
        const std::size_t held = heap_in_use() - before;
        bench.counters["bytes_held"] = static_cast<double>(held);
        bench.counters["bytes_per_step"] = static_cast<double>(held) / kSteps;
        bench.counters["stored_values"] = static_cast<double>(run.store().blob_count());
    }
}

// A state of about 1 MB, as a chat agent's: a list of 2,000 messages of about 500 bytes each,
// and a small channel.
class MegabyteState {
  public:
    MegabyteState() {
        const ReducerFn overwrite = [](const json&, const json& incoming) { return incoming; };
        state_.init_channel("messages", ReducerType::overwrite, overwrite, json::array());
        state_.init_channel("step", ReducerType::overwrite, overwrite, json(0));
        json messages = json::array();
        for (int i = 0; i < 2000; ++i) {
            json message = json::object();
            message["role"] = i % 2 == 0 ? "user" : "assistant";
            message["content"] = std::string(480, static_cast<char>('a' + i % 26));
            messages.push_back(message);
        }
        state_.write("messages", messages);
        state_.write("step", json(1));
    }

    // A checkpoint of the state, the first of its thread or the next after `parent`.
    Checkpoint checkpoint(const std::string& parent) const {
        Checkpoint checkpoint;
        checkpoint.id = Checkpoint::generate_id();
        checkpoint.thread_id = "bench";
        checkpoint.channel_values = state_.serialize();
        checkpoint.parent_id = parent;
        return checkpoint;
    }

    // A state declared as this one, to restore into.
    static std::unique_ptr<GraphState> declared() {
        auto state = std::make_unique<GraphState>();
        const ReducerFn overwrite = [](const json&, const json& incoming) { return incoming; };
        state->init_channel("messages", ReducerType::overwrite, overwrite, json::array());
        state->init_channel("step", ReducerType::overwrite, overwrite, json(0));
        return state;
    }

  private:
    GraphState state_;
};

// A save of the state whose channels its thread's store holds already at their versions: the
// next checkpoint of a run in which no channel changed. Only the save is timed.
void BM_SaveStoredMegabyte(benchmark::State& bench) {
    const MegabyteState state;
    auto store = std::make_shared<InMemoryCheckpointStore>();
    Checkpoint checkpoint = state.checkpoint("");
    store->save(checkpoint);
    int saved = 1;
    for (auto _ : bench) {
        if (saved == kSteps) {
            store = std::make_shared<InMemoryCheckpointStore>();
            checkpoint.parent_id.clear();
            store->save(checkpoint);
            saved = 1;
        }
        checkpoint.parent_id = checkpoint.id;
        checkpoint.id = Checkpoint::generate_id();
        const auto start = std::chrono::steady_clock::now();
        store->save(checkpoint);
        bench.SetIterationTime(seconds_since(start));
        ++saved;
    }
}
BENCHMARK(BM_SaveStoredMegabyte)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Its floor: the state written out once.
[[gnu::noinline]] std::string save_by_hand(const json& values) {
    return values.dump(-1);
}

void BM_SaveStoredMegabyteByHand(benchmark::State& bench) {
    const Checkpoint checkpoint = MegabyteState().checkpoint("");
    for (auto _ : bench) benchmark::DoNotOptimize(save_by_hand(checkpoint.channel_values));
}
BENCHMARK(BM_SaveStoredMegabyteByHand)->Unit(benchmark::kMicrosecond);

// The thread's latest checkpoint loaded and restored into a declared state, as a resumed run
// starts: the loaded values are handed over to the state.
void BM_LoadAndRestoreMegabyte(benchmark::State& bench) {
    InMemoryCheckpointStore store;
    store.save(MegabyteState().checkpoint(""));
    const std::unique_ptr<GraphState> state = MegabyteState::declared();
    for (auto _ : bench) {
        std::optional<Checkpoint> latest = store.load_latest("bench");
        state->restore(std::move(latest->channel_values));
    }
}
BENCHMARK(BM_LoadAndRestoreMegabyte)->Unit(benchmark::kMicrosecond);

// Its floor: the state's text parsed once.
[[gnu::noinline]] json load_by_hand(const std::string& text) {
    return json::parse(text);
}

void BM_LoadAndRestoreMegabyteByHand(benchmark::State& bench) {
    const std::string text = MegabyteState().checkpoint("").channel_values.dump(-1);
    for (auto _ : bench) benchmark::DoNotOptimize(load_by_hand(text));
}
BENCHMARK(BM_LoadAndRestoreMegabyteByHand)->Unit(benchmark::kMicrosecond);

BENCHMARK(serialize_state)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(store_save)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();
BENCHMARK(save_super_step)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(load_by_id)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(bytes_after_1000_steps)->Arg(1)->Arg(10)->Arg(100)->Iterations(1);

}  // namespace
