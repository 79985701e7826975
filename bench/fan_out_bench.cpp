// The speed-up of eight CPU-bound branches of about 1 ms each on an 8-thread pool over the same
// eight nodes run one after another, once through the executor alone and once through whole
// engine runs (start -> eight branches -> join). Each iteration times one sequential and one
// parallel pass back to back, so the two see the same load; `speed_up` is the ratio of their
// summed wall times. Compare the engine's speed-up with the executor's of the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_executor.hpp>
#include <kestrune/graph/node_factory.hpp>

#include "bench_executor.hpp"
#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;
using kestrune::bench::NoopNode;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBranches = 8;

std::uint64_t spin(std::uint64_t rounds) {
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t i = 0; i < rounds; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        benchmark::DoNotOptimize(x);
    }
    return x;
}

// The number of rounds that takes about a millisecond here, measured once.
std::uint64_t rounds_per_ms() {
    static const std::uint64_t rounds = [] {
        constexpr std::uint64_t kProbe = 4'000'000;
        const auto start = Clock::now();
        benchmark::DoNotOptimize(spin(kProbe));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return static_cast<std::uint64_t>(static_cast<double>(kProbe) / ms);
    }();
    return rounds;
}

// About 1 ms of arithmetic, never suspending: the same work whoever runs it.
class BusyNode : public GraphNode {
  public:
    explicit BusyNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<NodeResult> run(NodeInput) override {
        benchmark::DoNotOptimize(spin(rounds_per_ms()));
        co_return NodeResult{};
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

std::string branch_name(std::size_t i) {
    return std::string("b").append(std::to_string(i));
}

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Wall times summed over the iterations, reported as counters.
struct Passes {
    double serial_ms = 0;
    double parallel_ms = 0;

    void report(benchmark::State& st) const {
        const auto n = static_cast<double>(st.iterations());
        st.counters["serial_ms"] = serial_ms / n;
        st.counters["parallel_ms"] = parallel_ms / n;
        st.counters["speed_up"] = serial_ms / parallel_ms;
    }
};

// The eight busy nodes around an executor, with or without a pool.
kestrune::bench::ExecutorSetup busy_setup(std::size_t threads) {
    std::vector<std::unique_ptr<GraphNode>> nodes;
    for (std::size_t i = 0; i < kBranches; ++i)
        nodes.push_back(std::make_unique<BusyNode>(branch_name(i)));
    return kestrune::bench::ExecutorSetup(std::move(nodes), threads);
}

// Sequential: the eight nodes one after another through run_one_async; parallel: one
// run_parallel_async step of the eight on an 8-thread pool.
void BM_ExecutorFanOut(benchmark::State& st) {
    auto serial = busy_setup(1);
    auto parallel = busy_setup(kBranches);
    Passes passes;
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            for (auto _ : st) {
                serial.just_ran.clear();
                auto start = Clock::now();
                for (const std::string& node : serial.ready) {
                    NodeResult result = co_await serial.executor->run_one_async(
                        node, 0, serial.state, serial.replay, serial.coordinator,
                        serial.checkpoint_id, serial.barrier_state, serial.just_ran,
                        serial.on_event, StreamMode::all, serial.context);
                    benchmark::DoNotOptimize(result);
                }
                passes.serial_ms += millis_since(start);

                parallel.just_ran.clear();
                start = Clock::now();
                std::vector<NodeResult> results = co_await parallel.executor->run_parallel_async(
                    parallel.ready, 0, parallel.state, parallel.replay, parallel.coordinator,
                    parallel.checkpoint_id, parallel.barrier_state, parallel.just_ran,
                    parallel.on_event, StreamMode::all, parallel.context);
                passes.parallel_ms += millis_since(start);
                benchmark::DoNotOptimize(results);
            }
        },
        asio::detached);
    loop.run();
    passes.report(st);
}
BENCHMARK(BM_ExecutorFanOut)->Unit(benchmark::kMillisecond)->UseRealTime();

void register_node_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The sequential engine fans out without a pool on purpose.
        setenv("KESTRUNE_SUPPRESS_FANOUT_WARNING", "1", 1);
        NodeFactory::instance().register_type(
            "fan_out_busy", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<BusyNode>(name));
            });
        NodeFactory::instance().register_type(
            "fan_out_noop", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<NoopNode>(name));
            });
    });
}

// __start__ -> b0 .. b7 -> join, no channels.
std::unique_ptr<GraphEngine> fan_out_engine(std::size_t workers) {
    register_node_types();
    json topology = json::object();
    json nodes = topology["nodes"];
    json edges = topology["edges"];
    edges = json::array();
    json join = json::object();
    join["type"] = "fan_out_noop";
    nodes["join"] = join;
    for (std::size_t i = 0; i < kBranches; ++i) {
        json node = json::object();
        node["type"] = "fan_out_busy";
        nodes[branch_name(i)] = node;
        json in = json::object();
        in["from"] = "__start__";
        in["to"] = branch_name(i);
        edges.push_back(in);
        json out = json::object();
        out["from"] = branch_name(i);
        out["to"] = "join";
        edges.push_back(out);
    }
    auto engine = GraphEngine::compile(topology, NodeContext{}, nullptr);
    engine->set_worker_count(workers);
    return engine;
}

// Sequential: an engine without a pool, whose branches take turns on the run's own loop;
// parallel: the same graph on an engine with 8 workers.
void BM_EngineFanOut(benchmark::State& st) {
    const std::unique_ptr<GraphEngine> serial = fan_out_engine(1);
    const std::unique_ptr<GraphEngine> parallel = fan_out_engine(kBranches);
    const RunConfig config;
    Passes passes;
    for (auto _ : st) {
        auto start = Clock::now();
        RunResult result = serial->run(config);
        passes.serial_ms += millis_since(start);
        benchmark::DoNotOptimize(result);

        start = Clock::now();
        result = parallel->run(config);
        passes.parallel_ms += millis_since(start);
        benchmark::DoNotOptimize(result);
    }
    passes.report(st);
}
BENCHMARK(BM_EngineFanOut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
