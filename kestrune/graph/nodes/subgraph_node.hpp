#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/node_result.hpp>

namespace kestrune::graph {

// Node type "subgraph": a whole graph used as one node. The inner graph is compiled once, with
// the outer graph's NodeContext and no checkpoint store; each run of the node is one complete
// inner run with no thread id (so it saves no checkpoints and never pauses), a budget of 50
// steps, stream mode `all`, and the outer run's cancel token. Every inner event reaches the
// outer callback unchanged.
//
// Channels cross by the two maps: outer to inner for the input, inner to outer for the output;
// an empty map passes every channel under its own name. Writes back go through the outer
// reducers, so with no output map an outer "append" channel receives the whole inner list
// (its own earlier elements included) appended again.
//
// Concurrent runs of the node share the inner engine, each with its own state.
class KESTRUNE_API SubgraphNode : public GraphNode {
  public:
    SubgraphNode(const std::string& name, std::shared_ptr<GraphEngine> engine,
                 std::map<std::string, std::string> input_map,
                 std::map<std::string, std::string> output_map);

    // The inner run's input: mapped outer channels (null for one the state lacks), or every
    // channel when the input map is empty; null when nothing is passed.
    json build_subgraph_input(const GraphState& state) const;

    // The outer writes of the inner run's output: each mapped inner channel that has a value,
    // or every inner channel when the output map is empty.
    std::vector<ChannelWrite> extract_output(const json& output) const;

    // `input.state` and `input.context` must be set; `input.on_event` may be null.
    asio::awaitable<NodeResult> run(NodeInput input) override;

    std::string get_name() const override { return name; }

    const std::string name;
    const std::shared_ptr<GraphEngine> engine;
    const std::map<std::string, std::string> input_map;   // outer channel -> inner channel
    const std::map<std::string, std::string> output_map;  // inner channel -> outer channel
};

// The factory of "subgraph". "definition" is an inline topology, or a JSON string naming a
// topology file (opened as given: a relative path resolves against the working directory).
// Throws std::runtime_error "subgraph node '<name>': missing 'definition' field", "...: cannot
// open file: <path>" (also for a path that is not a regular file), "...: recursive definition:
// <path>" (a file that includes itself through definitions), "...: subgraphs nested deeper
// than 64 levels" (inline and file definitions alike, named after the node one level too
// deep), the file's json::parse_error, the inner compile's errors, or json::type_error for a
// map value that is not a string.
KESTRUNE_API std::unique_ptr<GraphNode> make_subgraph_node(const std::string& node_name,
                                                           const json& config,
                                                           const NodeContext& context);

}  // namespace kestrune::graph
