// The executor's own cost per node run for a node that does nothing, inline and as branches on
// a 4-thread pool, and the speed-up of 8 CPU-bound branches of about 1 ms each on an 8-thread
// pool over the same 8 nodes run one after another.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_executor.hpp>

namespace {

using namespace kestrune::graph;

class NoOpNode : public GraphNode {
  public:
    asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
    std::string get_name() const override { return "noop"; }
};

// Spins for a fixed amount of arithmetic, calibrated once to take about 1 ms on one core.
class BusyNode : public GraphNode {
  public:
    explicit BusyNode(std::uint64_t rounds) : rounds_(rounds) {}
    asio::awaitable<NodeResult> run(NodeInput) override {
        benchmark::DoNotOptimize(spin(rounds_));
        co_return NodeResult{};
    }
    std::string get_name() const override { return "busy"; }

    static std::uint64_t spin(std::uint64_t rounds) {
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (std::uint64_t i = 0; i < rounds; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            benchmark::DoNotOptimize(x);
        }
        return x;
    }

    // The number of rounds that takes about a millisecond here.
    static std::uint64_t rounds_per_ms() {
        static const std::uint64_t rounds = [] {
            constexpr std::uint64_t kProbe = 4'000'000;
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(spin(kProbe));
            const double ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
            return static_cast<std::uint64_t>(static_cast<double>(kProbe) / ms);
        }();
        return rounds;
    }

  private:
    std::uint64_t rounds_;
};

// An engine's worth of parts around an executor: nodes, no channels, default policies.
class Setup {
  public:
    Setup(std::size_t node_count, std::size_t threads, bool busy) {
        for (std::size_t i = 0; i < node_count; ++i) {
            const std::string name = "n" + std::to_string(i);
            if (busy) {
                nodes_[name] = std::make_unique<BusyNode>(BusyNode::rounds_per_ms());
            } else {
                nodes_[name] = std::make_unique<NoOpNode>();
            }
            ready.push_back(name);
        }
        if (threads > 1) pool_ = std::make_unique<asio::thread_pool>(threads);
        executor = std::make_unique<NodeExecutor>(
            nodes_, channels_, [](const std::string&) { return RetryPolicy{}; }, pool_.get(),
            nullptr);
        // The serial fan-out warning is not what is measured.
        ::setenv("KESTRUNE_SUPPRESS_FANOUT_WARNING", "1", 1);
        executor->maybe_warn_serial_fanout(2);
    }

    std::unique_ptr<NodeExecutor> executor;
    std::vector<std::string> ready;
    GraphState state;
    std::unordered_map<std::string, NodeResult> replay;
    CheckpointCoordinator coordinator{nullptr, ""};
    std::string checkpoint_id;
    BarrierState barrier_state;
    std::vector<std::string> just_ran;
    GraphEventCallback on_event;
    RunContext context;

  private:
    std::map<std::string, std::unique_ptr<GraphNode>> nodes_;
    std::vector<ChannelDef> channels_;
    std::unique_ptr<asio::thread_pool> pool_;
};

// Runs `body` as a coroutine on a one-thread loop driven by the benchmark's thread.
template <class Body>
void on_loop(Body body) {
    asio::io_context loop;
    asio::co_spawn(loop, std::move(body), asio::detached);
    loop.run();
}

void BM_NoOpNodeInline(benchmark::State& st) {
    Setup s(1, 1, false);
    on_loop([&]() -> asio::awaitable<void> {
        for (auto _ : st) {
            s.just_ran.clear();
            NodeResult result = co_await s.executor->run_one_async(
                s.ready.front(), 0, s.state, s.replay, s.coordinator, s.checkpoint_id,
                s.barrier_state, s.just_ran, s.on_event, StreamMode::all, s.context);
            benchmark::DoNotOptimize(result);
        }
    });
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_NoOpNodeInline);

// One parallel step of `range(0)` no-op nodes; the time per node is the reported item rate.
void BM_NoOpNodesAsBranches(benchmark::State& st) {
    const auto width = static_cast<std::size_t>(st.range(0));
    const auto threads = static_cast<std::size_t>(st.range(1));
    Setup s(width, threads, false);
    on_loop([&]() -> asio::awaitable<void> {
        for (auto _ : st) {
            s.just_ran.clear();
            std::vector<NodeResult> results = co_await s.executor->run_parallel_async(
                s.ready, 0, s.state, s.replay, s.coordinator, s.checkpoint_id, s.barrier_state,
                s.just_ran, s.on_event, StreamMode::all, s.context);
            benchmark::DoNotOptimize(results);
        }
    });
    st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(width));
}
BENCHMARK(BM_NoOpNodesAsBranches)
    ->ArgNames({"nodes", "threads"})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Args({16, 4})
    ->UseRealTime();

// Eight nodes of about 1 ms of arithmetic each: one after another, then as one parallel step
// on a pool of `range(0)` threads. Compare the wall times.
void BM_EightBusyNodesSerial(benchmark::State& st) {
    Setup s(8, 1, true);
    on_loop([&]() -> asio::awaitable<void> {
        for (auto _ : st) {
            s.just_ran.clear();
            for (const std::string& node : s.ready) {
                NodeResult result = co_await s.executor->run_one_async(
                    node, 0, s.state, s.replay, s.coordinator, s.checkpoint_id, s.barrier_state,
                    s.just_ran, s.on_event, StreamMode::all, s.context);
                benchmark::DoNotOptimize(result);
            }
        }
    });
}
BENCHMARK(BM_EightBusyNodesSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightBusyNodesOnAPool(benchmark::State& st) {
    Setup s(8, static_cast<std::size_t>(st.range(0)), true);
    on_loop([&]() -> asio::awaitable<void> {
        for (auto _ : st) {
            s.just_ran.clear();
            std::vector<NodeResult> results = co_await s.executor->run_parallel_async(
                s.ready, 0, s.state, s.replay, s.coordinator, s.checkpoint_id, s.barrier_state,
                s.just_ran, s.on_event, StreamMode::all, s.context);
            benchmark::DoNotOptimize(results);
        }
    });
}
BENCHMARK(BM_EightBusyNodesOnAPool)
    ->ArgName("threads")
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
