// How checkpointing scales: a super-step over 1 to 1,000 channels with and without checkpoints;
// the bytes the in-memory store holds per step for one list channel that grows every step; and
// the CPU of a run when 8 runs share one store at once.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_factory.hpp>

#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;
using kestrune::bench::NoopNode;
using kestrune::bench::numbered;

void register_noop_node() {
    static std::once_flag once;
    std::call_once(once, [] {
        NodeFactory::instance().register_type(
            "scaling_noop", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<NoopNode>(name));
            });
    });
}

// A chain of `steps` no-op nodes over `channels` overwrite channels of `value_bytes` each.
json chain_over_channels(int channels, int steps, std::size_t value_bytes) {
    json topology = kestrune::bench::chain_topology(steps, "scaling_noop");
    json channel_defs = topology["channels"];
    for (int c = 0; c < channels; ++c) {
        json def = json::object();
        std::string value = numbered("the value of channel ", c);
        value.resize(value_bytes, '.');
        def["initial"] = value;
        channel_defs[numbered("c", c)] = def;
    }
    return topology;
}

constexpr int kWideSteps = 100;

// Arguments: the channel count, and 1 to checkpoint every step into the in-memory store.
// Compare channels=1000 against channels=100 of the same checkpoint setting.
void BM_WideSuperStep(benchmark::State& state) {
    register_noop_node();
    const bool checkpointing = state.range(1) != 0;
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine =
        GraphEngine::compile(chain_over_channels(static_cast<int>(state.range(0)), kWideSteps, 100),
                             NodeContext{}, checkpointing ? store : nullptr);
    RunConfig config;
    config.thread_id = "bench";
    config.max_steps = kWideSteps;
    for (auto _ : state) {
        RunResult result = engine->run(config);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        store->delete_thread("bench");
        state.ResumeTiming();
    }
    state.counters["per_step"] = benchmark::Counter(
        kWideSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WideSuperStep)
    ->ArgNames({"channels", "checkpoint"})
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A chat message of 213 bytes of compact text, different for every step.
json message_for_step(int step) {
    json message = json::object();
    message["role"] = step % 2 == 0 ? "user" : "assistant";
    std::string content = numbered("message ", step);
    content.resize(180, '.');
    message["content"] = content;
    return message;
}

// One "messages" channel that gains a message every step, saved through the coordinator after
// every step for 1,000 steps. bytes_per_text_byte is the heap the store holds at the end over the
// compact text of the values that changed, summed over the steps: what each step adds, as a
// multiple of what it changed.
void BM_GrowingListStore(benchmark::State& state) {
    constexpr int kSteps = 1000;
    const ReducerFn append = [](const json& current, const json& incoming) {
        json merged = current;
        merged.push_back(incoming);
        return merged;
    };
    for (auto _ : state) {
        GraphState graph_state;
        graph_state.init_channel("messages", ReducerType::append, append, json::array());
        const std::size_t before = heap_in_use();
        auto store = std::make_shared<InMemoryCheckpointStore>();
        CheckpointCoordinator coordinator(store, "bench");
        std::string parent;
        const std::vector<std::string> next = {"node"};
        const BarrierState barriers;
        double changed_text = 0;
        for (int step = 0; step < kSteps; ++step) {
            graph_state.write("messages", message_for_step(step));
            changed_text += static_cast<double>(graph_state.get("messages").dump(-1).size());
            parent = coordinator.save_super_step(
                graph_state, "node", next, CheckpointPhase::completed, step, parent, barriers);
        }
        const std::size_t list_bytes = graph_state.get("messages").dump(-1).size();
        const std::size_t held = heap_in_use() - before - list_bytes;
        state.counters["list_bytes"] = static_cast<double>(list_bytes);
        state.counters["bytes_held"] = static_cast<double>(held);
        state.counters["bytes_per_text_byte"] = static_cast<double>(held) / changed_text;
    }
}
BENCHMARK(BM_GrowingListStore)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kSharedSteps = 10;

struct SharedStoreEngine {
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    std::unique_ptr<GraphEngine> engine;
};

SharedStoreEngine& shared_store_engine() {
    static std::once_flag once;
    static SharedStoreEngine shared;
    std::call_once(once, [] {
        register_noop_node();
        shared.engine = GraphEngine::compile(chain_over_channels(10, kSharedSteps, 1000),
                                             NodeContext{}, shared.store);
    });
    return shared;
}

// Runs of a 10-step chain over 10 channels of 1 KB, checkpointed every step into one store that
// every benchmark thread shares, each thread under a thread id of its own. The CPU column is the
// process's CPU per run: compare threads:8 against threads:1.
void BM_SharedStoreRuns(benchmark::State& state) {
    SharedStoreEngine& shared = shared_store_engine();
    RunConfig config;
    config.thread_id = numbered("run ", state.thread_index());
    config.max_steps = kSharedSteps;
    for (auto _ : state) {
        RunResult result = shared.engine->run(config);
        benchmark::DoNotOptimize(result);
        shared.store->delete_thread(config.thread_id);
    }
}
BENCHMARK(BM_SharedStoreRuns)
    ->Threads(1)
    ->Threads(8)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
