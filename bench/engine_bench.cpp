// The engine's own cost: the time per super-step of a chain of no-op nodes with 1 and 10
// channels, with and without checkpointing into the in-memory store; a chain step that writes
// a value, beside the same work written by hand (its floor); and the throughput of runs made
// from 8 threads at once on one engine with 1 (no pool), 4 and 8 workers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_factory.hpp>

#include "allocation_counter.hpp"
#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;
using kestrune::bench::NoopNode;
using kestrune::bench::numbered;

constexpr int kChainSteps = 100;

// Spins for about `micros` microseconds of CPU work.
class BusyNode : public GraphNode {
  public:
    BusyNode(std::string name, int micros) : name_(std::move(name)), micros_(micros) {}
    asio::awaitable<NodeResult> run(NodeInput) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros_);
        while (std::chrono::steady_clock::now() < until) {
        }
        co_return NodeResult{};
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    int micros_;
};

// Writes the run's step number to "value".
class WriteStepNode : public GraphNode {
  public:
    explicit WriteStepNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<NodeResult> run(NodeInput input) override {
        NodeResult result;
        result.writes.push_back(ChannelWrite{"value", json(input.context->step)});
        co_return result;
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

void register_node_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Runs without a pool fan out serially on purpose here.
        setenv("KESTRUNE_SUPPRESS_FANOUT_WARNING", "1", 1);
        NodeFactory::instance().register_type(
            "bench_noop", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<NoopNode>(name));
            });
        NodeFactory::instance().register_type(
            "bench_busy", [](const std::string& name, const json& config, const NodeContext&) {
                return std::unique_ptr<GraphNode>(
                    std::make_unique<BusyNode>(name, json_value_or(config, "micros", 0)));
            });
        NodeFactory::instance().register_type(
            "bench_write_step", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<WriteStepNode>(name));
            });
    });
}

// A chain of kChainSteps no-op nodes over `channels` overwrite channels holding small values.
json chain_over_channels(int channels) {
    json topology = kestrune::bench::chain_topology(kChainSteps, "bench_noop");
    json channel_defs = topology["channels"];
    for (int c = 0; c < channels; ++c) {
        json def = json::object();
        def["initial"] = numbered("value ", c);
        channel_defs[numbered("c", c)] = def;
    }
    return topology;
}

// Arguments: the channel count, and 1 to checkpoint every step into the in-memory store.
void BM_SuperStep(benchmark::State& state) {
    register_node_types();
    const int channels = static_cast<int>(state.range(0));
    const bool checkpointing = state.range(1) != 0;
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine = GraphEngine::compile(chain_over_channels(channels), NodeContext{},
                                       checkpointing ? store : nullptr);
    RunConfig config;
    config.thread_id = "bench";
    config.max_steps = kChainSteps;
    for (auto _ : state) {
        RunResult result = engine->run(config);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        store->delete_thread("bench");
        state.ResumeTiming();
    }
    state.counters["per_step"] = benchmark::Counter(
        kChainSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SuperStep)
    ->ArgNames({"channels", "checkpoint"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Unit(benchmark::kMicrosecond);

// Argument: 1 to checkpoint every step into the in-memory store. A chain of kChainSteps nodes,
// each writing its step number to the one overwrite channel "value"; BM_ChainWriteStepByHand is
// its floor.
void BM_ChainWriteStep(benchmark::State& state) {
    register_node_types();
    const bool checkpointing = state.range(0) != 0;
    json topology = kestrune::bench::chain_topology(kChainSteps, "bench_write_step");
    topology["channels"]["value"] = json::object();
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto engine = GraphEngine::compile(topology, NodeContext{}, checkpointing ? store : nullptr);
    RunConfig config;
    config.thread_id = "bench";
    config.max_steps = kChainSteps;
    kestrune::bench::AllocationCount allocations;
    for (auto _ : state) {
        RunResult result = engine->run(config);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        store->delete_thread("bench");
        state.ResumeTiming();
    }
    allocations.report(state, "allocs_per_step", kChainSteps);
    state.counters["per_step"] = benchmark::Counter(
        kChainSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChainWriteStep)->ArgName("checkpoint")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same observable work written by hand with the library's json: per step, build the value,
// copy the state (what the node reads), apply the write. With checkpoints, also build a
// checkpoint JSON with the fields a checkpoint has and write it out compactly. One call is one
// run of kChainSteps steps (a function of its own, for callgrind's --toggle-collect).
[[gnu::noinline]] void chain_run_by_hand(bool checkpointing) {
    json channels = json::object();
    channels["value"] = nullptr;
    std::uint64_t version = 0;
    std::string parent_id;
    for (int step = 0; step < kChainSteps; ++step) {
        json value(step);
        json read = channels;
        benchmark::DoNotOptimize(read);
        channels["value"] = value;
        ++version;
        if (!checkpointing) continue;
        std::string text = kestrune::bench::checkpoint_text(
            step, parent_id, numbered("n", step), numbered("n", step + 1), "value", value, version);
        benchmark::DoNotOptimize(text);
        parent_id = numbered("00000000-0000-4000-8000-", 100000000 + step);
    }
    benchmark::DoNotOptimize(channels);
}

void BM_ChainWriteStepByHand(benchmark::State& state) {
    const bool checkpointing = state.range(0) != 0;
    kestrune::bench::AllocationCount allocations;
    for (auto _ : state) chain_run_by_hand(checkpointing);
    allocations.report(state, "allocs_per_step", kChainSteps);
    state.counters["per_step"] = benchmark::Counter(
        kChainSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChainWriteStepByHand)
    ->ArgName("checkpoint")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// start -> four branches of about 50 us each -> join; one engine per worker count, shared by
// every benchmark thread.
GraphEngine& fan_out_engine(int workers) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<GraphEngine>> engines;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<GraphEngine>& engine = engines[workers];
    if (!engine) {
        register_node_types();
        engine = GraphEngine::compile(json::parse(R"({
            "nodes": {"b0": {"type": "bench_busy", "micros": 50},
                      "b1": {"type": "bench_busy", "micros": 50},
                      "b2": {"type": "bench_busy", "micros": 50},
                      "b3": {"type": "bench_busy", "micros": 50},
                      "join": {"type": "bench_noop"}},
            "edges": [{"from": "__start__", "to": "b0"}, {"from": "__start__", "to": "b1"},
                      {"from": "__start__", "to": "b2"}, {"from": "__start__", "to": "b3"},
                      {"from": "b0", "to": "join"}, {"from": "b1", "to": "join"},
                      {"from": "b2", "to": "join"}, {"from": "b3", "to": "join"}]})"),
                                      NodeContext{}, nullptr);
        engine->set_worker_count(static_cast<std::size_t>(workers));
    }
    return *engine;
}

// Argument: the worker count. Eight benchmark threads run the fan-out graph at once.
void BM_ConcurrentRuns(benchmark::State& state) {
    GraphEngine& engine = fan_out_engine(static_cast<int>(state.range(0)));
    const RunConfig config;
    for (auto _ : state) {
        RunResult result = engine.run(config);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentRuns)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
