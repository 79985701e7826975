#pragma once

#include <optional>
#include <string>

#include <kestrune/graph/node_result.hpp>
#include <kestrune/graph/scheduler.hpp>

namespace kestrune::graph::detail {

// What `node`, finished with `result`, contributes to routing: the goto of the result's
// Command when that goto is not empty.
inline StepRouting routing_of(const std::string& node, const NodeResult& result) {
    StepRouting routing{node, std::nullopt};
    if (result.command && !result.command->goto_node.empty()) {
        routing.command_goto = result.command->goto_node;
    }
    return routing;
}

}  // namespace kestrune::graph::detail
