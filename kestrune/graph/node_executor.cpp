#include <kestrune/graph/node_executor.hpp>

#include <stdexcept>
#include <utility>

namespace kestrune::graph {

NodeExecutor::NodeExecutor(const std::map<std::string, std::unique_ptr<GraphNode>>& nodes,
                           const std::vector<ChannelDef>& channels,
                           std::function<RetryPolicy(const std::string&)> retry_policy_for,
                           asio::thread_pool* pool, NodeCache* cache)
    : nodes_(nodes),
      channels_(channels),
      retry_policy_for_(std::move(retry_policy_for)),
      pool_(pool),
      cache_(cache) {}

void NodeExecutor::init_state(GraphState&) const { throw std::logic_error("not yet built"); }
void NodeExecutor::apply_input(GraphState&, const json&) const {
    throw std::logic_error("not yet built");
}

asio::awaitable<NodeResult> NodeExecutor::execute_node_with_retry_async(
    const std::string&, GraphState&, const GraphEventCallback&, StreamMode, const RunContext&) {
    throw std::logic_error("not yet built");
    co_return NodeResult{};
}

asio::awaitable<NodeResult> NodeExecutor::run_one_async(
    const std::string&, std::int32_t, GraphState&, const std::unordered_map<std::string, NodeResult>&,
    CheckpointCoordinator&, const std::string&, const BarrierState&, std::vector<std::string>&,
    const GraphEventCallback&, StreamMode, const RunContext&) {
    throw std::logic_error("not yet built");
    co_return NodeResult{};
}

std::string NodeExecutor::make_task_id(std::int32_t step, const std::string& node) {
    return "s" + std::to_string(step) + ":" + node;
}

asio::awaitable<std::vector<NodeResult>> NodeExecutor::run_parallel_async(
    const std::vector<std::string>&, std::int32_t, GraphState&,
    const std::unordered_map<std::string, NodeResult>&, CheckpointCoordinator&, const std::string&,
    const BarrierState&, std::vector<std::string>&, const GraphEventCallback&, StreamMode,
    const RunContext&) {
    throw std::logic_error("not yet built");
    co_return std::vector<NodeResult>{};
}

asio::awaitable<std::vector<StepRouting>> NodeExecutor::run_sends_async(
    const std::vector<Send>&, std::int32_t, GraphState&,
    const std::unordered_map<std::string, NodeResult>&, CheckpointCoordinator&, const std::string&,
    std::vector<std::string>&, const GraphEventCallback&, StreamMode, const RunContext&) {
    throw std::logic_error("not yet built");
    co_return std::vector<StepRouting>{};
}

void NodeExecutor::maybe_warn_serial_fanout(std::uint64_t) const {}

std::string NodeExecutor::make_send_task_id(std::int32_t step, std::uint64_t index,
                                            const std::string& target, const json& input) {
    return "s" + std::to_string(step) + ":send[" + std::to_string(index) + "]:" + target + ":" +
           hash_state_for_cache(input);
}

}  // namespace kestrune::graph
