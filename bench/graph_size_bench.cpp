// How the engine's cost per super-step follows the size of the graph and of the state: a step of
// a long chain of no-op nodes, and a node looping on itself that appends one message a step.
// Neither checkpoints; compiling is outside the timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/node_factory.hpp>

#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;
using kestrune::bench::NoopNode;

// The most steps timed per run of a chain: of a longer chain only the first nodes run.
constexpr int kChainSteps = 100;

// Appends one short assistant message to "messages".
class AppendMessageNode : public GraphNode {
  public:
    explicit AppendMessageNode(std::string name) : name_(std::move(name)) {
        message_["role"] = "assistant";
        message_["content"] = "one more step";
    }
    asio::awaitable<NodeResult> run(NodeInput) override {
        NodeResult result;
        result.writes.push_back(ChannelWrite{"messages", message_});
        co_return result;
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    json message_ = json::object();
};

void register_node_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        NodeFactory::instance().register_type(
            "bench_noop", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<NoopNode>(name));
            });
        NodeFactory::instance().register_type(
            "bench_append_message", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<AppendMessageNode>(name));
            });
    });
}

// Times runs of `steps` steps each, reporting the time per step.
void time_runs(benchmark::State& state, GraphEngine& engine, int steps) {
    RunConfig config;
    config.max_steps = steps;
    for (auto _ : state) {
        RunResult result = engine.run(config);
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_step"] = benchmark::Counter(
        steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Argument: the chain's length. Each run takes kChainSteps steps from its start, or the whole
// chain when it is shorter.
void BM_ChainStep(benchmark::State& state) {
    register_node_types();
    const int length = static_cast<int>(state.range(0));
    const int steps = std::min(length, kChainSteps);
    auto engine = GraphEngine::compile(kestrune::bench::chain_topology(length, "bench_noop"),
                                       NodeContext{}, nullptr);
    time_runs(state, *engine, steps);
}
BENCHMARK(BM_ChainStep)
    ->ArgName("nodes")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// Argument: the steps of a run. "loop" runs again after itself until the budget is spent, so
// "messages" holds one message more after each step.
void BM_SelfLoopAppend(benchmark::State& state) {
    register_node_types();
    const int steps = static_cast<int>(state.range(0));
    auto engine = GraphEngine::compile(json::parse(R"({
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"loop": {"type": "bench_append_message"}},
        "edges": [{"from": "__start__", "to": "loop"}, {"from": "loop", "to": "loop"}]})"),
                                       NodeContext{}, nullptr);
    time_runs(state, *engine, steps);
}
BENCHMARK(BM_SelfLoopAppend)->ArgName("steps")->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
