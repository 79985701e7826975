#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/reducer.hpp>
#include <kestrune/graph/retry_policy.hpp>

namespace kestrune::graph {

// One declared state channel.
struct KESTRUNE_API ChannelDef {
    std::string name{};
    // overwrite when the reducer name is exactly "overwrite", append when exactly "append",
    // custom otherwise.
    ReducerType reducer_type = ReducerType::overwrite;
    // Looked up in ReducerRegistry when a state is set up, not when the graph is compiled.
    std::string reducer{};
    json initial{};
};

// A plain edge. "__start__" as `from` marks an entry node, "__end__" as `to` the end.
struct KESTRUNE_API Edge {
    std::string from{};
    std::string to{};
};

// A branch: after `from` runs, the ConditionRegistry entry `condition` picks a route key
// from the state, and `routes` maps that key to the next node.
struct KESTRUNE_API ConditionalEdge {
    std::string from{};
    std::string condition{};
    std::map<std::string, std::string> routes{};  // keys ordered byte-wise
};

// For each barrier node, the nodes it waits for; only non-empty sets are kept.
using BarrierMap = std::map<std::string, std::set<std::string>>;

// A topology read into its parts. Owns its nodes, so it is moved, never copied. Edges,
// routes, barriers and interrupt lists may name nodes that do not exist.
struct KESTRUNE_API CompiledGraph {
    CompiledGraph() = default;
    CompiledGraph(const CompiledGraph&) = delete;  // owns its nodes: std::move it instead
    CompiledGraph& operator=(const CompiledGraph&) = delete;
    CompiledGraph(CompiledGraph&&) = default;
    CompiledGraph& operator=(CompiledGraph&&) = default;

    std::string name{};
    // In document order; a name declared twice is listed twice, and when a state is set up
    // the later declaration replaces the earlier.
    std::vector<ChannelDef> channels{};
    std::map<std::string, std::unique_ptr<GraphNode>> nodes{};
    std::vector<Edge> edges{};
    // The branches written inside "edges" first, then those of "conditional_edges"; the
    // first one from a node decides its routing.
    std::vector<ConditionalEdge> conditional_edges{};
    BarrierMap barriers{};
    std::set<std::string> interrupt_before{};
    std::set<std::string> interrupt_after{};
    // Engaged whenever the topology has a "retry_policy" member.
    std::optional<RetryPolicy> retry_policy{};
};

}  // namespace kestrune::graph
