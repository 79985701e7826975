#pragma once

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/compiled_graph.hpp>
#include <kestrune/graph/node_context.hpp>

namespace kestrune::graph {

// Reads a topology JSON object into a CompiledGraph:
//
//   {"name": "...",
//    "channels": {"<channel>": {"reducer": "overwrite", "initial": <any>}, ...},
//    "nodes": {"<node>": {"type": "<node type>", "barrier": {"wait_for": ["<node>", ...]},
//                         ...type-specific configuration...}, ...},
//    "edges": [{"from": "<node>", "to": "<node>"},
//              {"from": "<node>", "condition": "<name>", "routes": {"<key>": "<node>"}}, ...],
//    "conditional_edges": [{"from": "<node>", "condition": "<name>", "routes": {...}}, ...],
//    "interrupt_before": ["<node>", ...], "interrupt_after": ["<node>", ...],
//    "retry_policy": {"max_retries": 0, "initial_delay_ms": 100, "backoff_multiplier": 2.0,
//                     "max_delay_ms": 5000}}
//
// Reading is lenient: no member is required, unknown members are ignored and a scalar of the
// wrong type falls back to its default (a topology that is not an object gives an empty graph
// named "unnamed_graph"). The compile fails, destroying the nodes built so far, only on
//   - a node type not registered in NodeFactory, or an error thrown by a node factory;
//   - an edge or branch that is not an object, lacks "from", "to" (plain edges) or
//     "condition" (branches), or holds a non-string there or as a route target
//     (json::type_error / json::out_of_range);
//   - a non-string element of a barrier's "wait_for" or of an interrupt list.
// Names are not cross-checked: edges may lead to undeclared nodes, and reducers and
// conditions are looked up only when a run needs them.
class KESTRUNE_API GraphCompiler {
  public:
    // Builds every node through NodeFactory::instance(), handing each factory the node's
    // whole configuration object and `context` unchanged.
    static CompiledGraph compile(const json& topology, const NodeContext& context);
};

}  // namespace kestrune::graph
