// An executor with what its calls borrow, for the benchmarks that time it without an engine.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/thread_pool.hpp>

#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_executor.hpp>

namespace kestrune::bench {

// An engine's worth of parts around an executor: the given nodes, all ready in the given
// order, no channels, default retry policies, and a pool when `threads` is above 1.
class ExecutorSetup {
  public:
    ExecutorSetup(std::vector<std::unique_ptr<graph::GraphNode>> nodes, std::size_t threads) {
        for (auto& node : nodes) {
            std::string name = node->get_name();
            ready.push_back(name);
            nodes_[std::move(name)] = std::move(node);
        }
        if (threads > 1) pool_ = std::make_unique<asio::thread_pool>(threads);
        executor = std::make_unique<graph::NodeExecutor>(
            nodes_, channels_, [](const std::string&) { return graph::RetryPolicy{}; }, pool_.get(),
            nullptr);
        // The serial fan-out warning is not what is measured.
        ::setenv("KESTRUNE_SUPPRESS_FANOUT_WARNING", "1", 1);
        executor->maybe_warn_serial_fanout(2);
    }

    std::unique_ptr<graph::NodeExecutor> executor;
    std::vector<std::string> ready;
    graph::GraphState state;
    std::unordered_map<std::string, graph::NodeResult> replay;
    graph::CheckpointCoordinator coordinator{nullptr, ""};
    std::string checkpoint_id;
    graph::BarrierState barrier_state;
    std::vector<std::string> just_ran;
    graph::GraphEventCallback on_event;
    graph::RunContext context;

  private:
    std::map<std::string, std::unique_ptr<graph::GraphNode>> nodes_;
    std::vector<graph::ChannelDef> channels_;
    std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace kestrune::bench
