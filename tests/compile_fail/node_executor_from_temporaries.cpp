// expect: use of deleted function .*NodeExecutor::NodeExecutor
// expect: call to deleted constructor of '(const )?kestrune::graph::NodeExecutor'
#include <vector>

#include <kestrune/graph/node_executor.hpp>

// The executor keeps its channel list by reference: a temporary one is refused.
void executor_over_a_temporary(const kestrune::graph::CompiledGraph& graph) {
    using namespace kestrune::graph;
    const NodeExecutor executor(
        graph.nodes, std::vector<ChannelDef>(graph.channels.begin(), graph.channels.end()),
        [](const std::string&) { return RetryPolicy{}; }, nullptr, nullptr);
}
