// The executor's own cost per node run for a node that does nothing, inline and as branches on
// a 4-thread pool, beside the floor any hand-off to the pool pays: a round trip from the loop
// to a pool thread and back. The speed-up of CPU-bound branches is in fan_out_bench.cpp.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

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
#include <asio/use_awaitable.hpp>

#include <kestrune/graph/node_executor.hpp>

#include "bench_executor.hpp"
#include "bench_nodes.hpp"

namespace {

using namespace kestrune::graph;

// `count` no-op nodes n0, n1, ... around an executor.
kestrune::bench::ExecutorSetup no_op_setup(std::size_t count, std::size_t threads) {
    std::vector<std::unique_ptr<GraphNode>> nodes;
    for (std::size_t i = 0; i < count; ++i) {
        nodes.push_back(std::make_unique<kestrune::bench::NoopNode>(
            kestrune::bench::numbered("n", static_cast<int>(i))));
    }
    return kestrune::bench::ExecutorSetup(std::move(nodes), threads);
}

// Runs `body` as a coroutine on a one-thread loop driven by the benchmark's thread.
template <class Body>
void on_loop(Body body) {
    asio::io_context loop;
    asio::co_spawn(loop, std::move(body), asio::detached);
    loop.run();
}

void BM_NoOpNodeInline(benchmark::State& st) {
    auto s = no_op_setup(1, 1);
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

// The times the process's threads went to sleep so far: each is a wake-up to pay for. Steadier
// than times on a busy machine.
long sleeps_so_far() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// One parallel step of `range(0)` no-op nodes; the time per node is the reported item rate.
void BM_NoOpNodesAsBranches(benchmark::State& st) {
    const auto width = static_cast<std::size_t>(st.range(0));
    const auto threads = static_cast<std::size_t>(st.range(1));
    auto s = no_op_setup(width, threads);
    const long sleeps_before = sleeps_so_far();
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
    st.counters["sleeps_per_step"] = benchmark::Counter(
        static_cast<double>(sleeps_so_far() - sleeps_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NoOpNodesAsBranches)
    ->ArgNames({"nodes", "threads"})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Args({16, 4})
    ->UseRealTime();

// The floor of a parallel step: one empty coroutine co_spawned onto a pool of `range(0)`
// threads and awaited from the loop, which sleeps meanwhile. Two thread wake-ups a round.
void BM_PoolRoundTrip(benchmark::State& st) {
    asio::thread_pool pool(static_cast<std::size_t>(st.range(0)));
    const long sleeps_before = sleeps_so_far();
    on_loop([&]() -> asio::awaitable<void> {
        for (auto _ : st) {
            auto empty = []() -> asio::awaitable<void> { co_return; };
            auto round_trip = asio::co_spawn(pool, empty, asio::use_awaitable);
            co_await std::move(round_trip);
        }
    });
    st.counters["sleeps_per_step"] = benchmark::Counter(
        static_cast<double>(sleeps_so_far() - sleeps_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PoolRoundTrip)->ArgName("threads")->Arg(4)->UseRealTime();

}  // namespace
