// Costs that must not grow with the length of a list, each case timing a short and a long list
// back to back in every iteration and reporting their ratio (long / short) as `ratio`:
//
// - BM_BackOfArray: `json::back()` of an array of 1,000,000 elements against one of 100, the
//   lookup behind every "newest message" read (constant time gives about 1).
// - BM_PlanExecutorVisits: two visits of the plan-and-execute agent's executor over a plan of
//   32,000 steps against one of 2,000, from the executor's first node_start event to the end
//   of the run (linear gives about 16).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/graph/prebuilt/plan_execute_agent.hpp>

#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;
using kestrune::bench::numbered;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Times of the short and the long case summed over the iterations, reported as counters.
struct Pair {
    double short_us = 0;
    double long_us = 0;

    void report(benchmark::State& state, const char* unit) const {
        const auto n = static_cast<double>(state.iterations());
        state.counters[std::string("short_") + unit] = short_us / n;
        state.counters[std::string("long_") + unit] = long_us / n;
        state.counters["ratio"] = long_us / short_us;
    }
};

// Microseconds per call of f, calling it in doubling batches until a batch takes at least a
// millisecond: a call that walks a long list is timed once, a cheap one a million times.
template <class F>
double micros_per_call(F&& f) {
    for (std::size_t calls = 1;; calls *= 2) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) f();
        const double us = micros_since(start);
        if (us >= 1000.0) return us / static_cast<double>(calls);
    }
}

// `length` short chat messages, as a "messages" channel holds them.
json messages_of(int length) {
    json list = json::array();
    for (int i = 0; i < length; ++i) {
        json message = json::object();
        message["role"] = i % 2 == 0 ? "user" : "assistant";
        message["content"] = numbered("message ", i);
        list.push_back(std::move(message));
    }
    return list;
}

void BM_BackOfArray(benchmark::State& state) {
    const json short_list = messages_of(100);
    const json long_list = messages_of(1'000'000);
    Pair pair;
    for (auto _ : state) {
        pair.short_us += micros_per_call([&] { benchmark::DoNotOptimize(short_list.back()); });
        pair.long_us += micros_per_call([&] { benchmark::DoNotOptimize(long_list.back()); });
    }
    pair.report(state, "us_per_call");
}
BENCHMARK(BM_BackOfArray)->Unit(benchmark::kMillisecond);

// The planner's request gets the whole plan as a JSON array; every executor turn is answered
// at once, without tool calls.
class PlanningModel : public kestrune::Provider {
  public:
    explicit PlanningModel(int steps) {
        json plan = json::array();
        for (int i = 0; i < steps; ++i) plan.push_back(numbered("look up fact number ", i));
        plan_.message.role = "assistant";
        plan_.message.content = plan.dump(-1);
        answer_.message.role = "assistant";
        answer_.message.content = "done";
    }

    kestrune::ChatCompletion complete(const kestrune::CompletionParams& params) override {
        const bool planning = params.messages.back().content == kObjective;
        return planning ? plan_ : answer_;
    }
    std::string get_name() const override { return "planning"; }

    static constexpr const char* kObjective = "Collect the facts.";

  private:
    kestrune::ChatCompletion plan_;
    kestrune::ChatCompletion answer_;
};

struct PlanAgent {
    std::unique_ptr<GraphEngine> engine;
    RunConfig config;
};

// The agent over a plan of `steps` steps, run for the planner and two executor visits.
PlanAgent plan_agent(int steps) {
    PlanAgent agent{create_plan_execute_graph(std::make_shared<PlanningModel>(steps), {}, "Plan.",
                                              "Execute.", "Respond.", "planning", 1),
                    RunConfig{}};
    agent.config.input = json::object();
    json message = json::object();
    message["role"] = "user";
    message["content"] = PlanningModel::kObjective;
    agent.config.input["messages"].push_back(std::move(message));
    agent.config.max_steps = 3;
    agent.config.stream_mode = StreamMode::lifecycle;
    return agent;
}

// Microseconds from the executor's first node_start to the end of the run.
double time_two_visits(PlanAgent& agent, benchmark::State& state) {
    Clock::time_point first_visit{};
    int visits = 0;
    const GraphEventCallback on_event = [&](const GraphEvent& event) {
        if (event.type != GraphEventType::node_start || event.node != "executor") return;
        if (visits++ == 0) first_visit = Clock::now();
    };
    RunResult result = agent.engine->run_stream(agent.config, on_event);
    const double us = micros_since(first_visit);
    benchmark::DoNotOptimize(result);
    if (visits != 2) state.SkipWithError("the executor did not run twice");
    return us;
}

void BM_PlanExecutorVisits(benchmark::State& state) {
    PlanAgent short_plan = plan_agent(2'000);
    PlanAgent long_plan = plan_agent(32'000);
    Pair pair;
    for (auto _ : state) {
        pair.short_us += time_two_visits(short_plan, state);
        pair.long_us += time_two_visits(long_plan, state);
    }
    pair.report(state, "us");
}
BENCHMARK(BM_PlanExecutorVisits)->Unit(benchmark::kMillisecond);

}  // namespace
