// How the cost of a Send branch follows the size of the fan-out when the Sends' items sit in the
// state: a planner sends each item of the "items" channel to a worker, and each worker appends
// what it read to "results", on a pool of 4 threads, with every step checkpointed into an
// in-memory store. Each iteration times 100 runs of 100 branches and one run of 10,000 branches
// back to back, so both see the same load; `growth` is the cost per branch at 10,000 branches
// over that at 100 (1 is flat, 100 is what copying the whole state per branch costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_factory.hpp>

#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;
using kestrune::bench::numbered;
using Clock = std::chrono::steady_clock;

// Sends every element of "items" to "work" as {"item": element}.
class PlanNode : public GraphNode {
  public:
    explicit PlanNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<NodeResult> run(NodeInput input) override {
        NodeResult result;
        input.state->read("items", [&result](const json& items) {
            for (const json& item : items) {
                json send_input = json::object();
                send_input["item"] = item;
                result.sends.push_back(Send{"work", std::move(send_input)});
            }
        });
        co_return result;
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

// Appends the id of the item it was sent to "results".
class WorkNode : public GraphNode {
  public:
    explicit WorkNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<NodeResult> run(NodeInput input) override {
        const json item = input.state->get("item");
        NodeResult result;
        result.writes.push_back(ChannelWrite{"results", item["id"].get<json>()});
        co_return result;
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

void register_node_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        NodeFactory::instance().register_type(
            "fan_out_plan", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<PlanNode>(name));
            });
        NodeFactory::instance().register_type(
            "fan_out_work", [](const std::string& name, const json&, const NodeContext&) {
                return std::unique_ptr<GraphNode>(std::make_unique<WorkNode>(name));
            });
    });
}

// {"items": [{"id": 0, "text": "item 0"}, ...]} with `count` items.
json items_input(int count) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        json item = json::object();
        item["id"] = i;
        item["text"] = numbered("item ", i);
        items.push_back(std::move(item));
    }
    json input = json::object();
    input["items"] = std::move(items);
    return input;
}

// One engine with its store, and the run configurations of the two fan-out widths.
struct FanOut {
    FanOut() {
        register_node_types();
        engine = GraphEngine::compile(json::parse(R"({
            "channels": {"items": {"reducer": "overwrite"}, "item": {"reducer": "overwrite"},
                         "results": {"reducer": "append"}},
            "nodes": {"plan": {"type": "fan_out_plan"}, "work": {"type": "fan_out_work"}},
            "edges": [{"from": "__start__", "to": "plan"}, {"from": "work", "to": "__end__"}]})"),
                                      NodeContext{}, store);
        engine->set_worker_count(4);
        small.thread_id = "bench";
        small.input = items_input(kSmall);
        large.thread_id = "bench";
        large.input = items_input(kLarge);
    }

    // The wall time of one run in ms; the thread is deleted afterwards, outside the time.
    double timed_run(const RunConfig& config) {
        const auto start = Clock::now();
        RunResult result = engine->run(config);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        benchmark::DoNotOptimize(result);
        store->delete_thread(config.thread_id);
        return ms;
    }

    static constexpr int kSmall = 100;
    static constexpr int kLarge = 10'000;
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    std::unique_ptr<GraphEngine> engine;
    RunConfig small;
    RunConfig large;
};

void BM_SendFanOutOfStateItems(benchmark::State& st) {
    FanOut fan_out;
    constexpr int kSmallRuns = FanOut::kLarge / FanOut::kSmall;
    double small_ms = 0;
    double large_ms = 0;
    for (auto _ : st) {
        for (int run = 0; run < kSmallRuns; ++run) small_ms += fan_out.timed_run(fan_out.small);
        large_ms += fan_out.timed_run(fan_out.large);
    }
    const double branches = static_cast<double>(st.iterations()) * FanOut::kLarge;
    st.counters["us_per_branch_at_100"] = small_ms * 1000 / branches;
    st.counters["us_per_branch_at_10000"] = large_ms * 1000 / branches;
    st.counters["growth"] = large_ms / small_ms;
}
BENCHMARK(BM_SendFanOutOfStateItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
