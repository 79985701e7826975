// An application's own reducer that appends (it returns a new list: the old one and the new
// element) on a chat list of 100, 1,000 and 10,000 messages, each step saved to the in-memory
// store: `ratio` is the time of the save over the time of the reducer's own call (its copy of the
// list), in one run; `write_us` is the state's whole write through the reducer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>

namespace {

using kestrune::json;
using namespace kestrune::graph;

json message(int index) {
    return json{{"role", index % 2 == 0 ? "user" : "assistant"},
                {"content", "message " + std::to_string(index) + ": " + std::string(150, 'm')}};
}

void BM_AppendingReducerSave(benchmark::State& bench) {
    const int length = static_cast<int>(bench.range(0));
    const ReducerFn appending = [](const json& current, const json& incoming) {
        json list = current;
        list.push_back(incoming);
        return list;
    };
    GraphState state;
    json initial = json::array();
    for (int i = 0; i < length; ++i) initial.push_back(message(i));
    state.init_channel("messages", ReducerType::custom, appending, initial);
    auto store = std::make_shared<InMemoryCheckpointStore>();
    const CheckpointCoordinator coordinator(store, "bench");
    std::string parent =
        coordinator.save_super_step(state, "node", {"node"}, CheckpointPhase::completed, 0, "", {});
    json mirror = initial;
    double reducer_seconds = 0;
    double write_seconds = 0;
    double save_seconds = 0;
    int step = 1;
    for (auto _ : bench) {
        const json incoming = message(length + step);
        const auto called = std::chrono::steady_clock::now();
        json returned = appending(mirror, incoming);
        const auto start = std::chrono::steady_clock::now();
        mirror = std::move(returned);
        state.write("messages", incoming);
        const auto written = std::chrono::steady_clock::now();
        parent = coordinator.save_super_step(state, "node", {"node"}, CheckpointPhase::completed,
                                             step++, parent, {});
        const auto saved = std::chrono::steady_clock::now();
        reducer_seconds += std::chrono::duration<double>(start - called).count();
        write_seconds += std::chrono::duration<double>(written - start).count();
        save_seconds += std::chrono::duration<double>(saved - written).count();
    }
    const double steps = static_cast<double>(bench.iterations());
    bench.counters["reducer_us"] = reducer_seconds / steps * 1e6;
    bench.counters["write_us"] = write_seconds / steps * 1e6;
    bench.counters["save_us"] = save_seconds / steps * 1e6;
    bench.counters["ratio"] = save_seconds / reducer_seconds;
}
BENCHMARK(BM_AppendingReducerSave)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(300);

}  // namespace
