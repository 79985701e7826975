#pragma once

#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/graph/node_result.hpp>
#include <kestrune/graph/run_config.hpp>

namespace kestrune::graph {

class GraphState;

// What a node run is given. The pointers are valid only until the run completes.
struct KESTRUNE_API NodeInput {
    // The state to read: shared with the step's sibling nodes, or a private one when the node
    // runs for one of several Sends (which shares the run's values and holds its Send's input).
    const GraphState* state = nullptr;
    const RunContext* context = nullptr;
    // The run's callback, null when the run has none; independent of the stream mode.
    const GraphEventCallback* on_event = nullptr;
};

// A node of a graph, owned by the CompiledGraph that holds it. Every node class keeps the name
// its factory gave it as its first member.
class KESTRUNE_API GraphNode {
  public:
    virtual ~GraphNode() = default;

    // Awaited once per node run. Reports its effect only through the result; throws
    // NodeInterrupt to pause the run; any other exception is a failed attempt.
    // Threads: one node object serves every run of its engine, so run is called from several
    // runs at once, and, with a worker pool, from several pool threads at once (parallel
    // branches, Sends to this node). State kept in the node must be safe for that.
    virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;

    virtual std::string get_name() const = 0;
};

// Thrown by a node to pause the run for a human; what() and `reason` hold the same text.
class KESTRUNE_API NodeInterrupt : public std::runtime_error {
  public:
    explicit NodeInterrupt(const std::string& text) : std::runtime_error(text), reason(text) {}

    std::string reason;
};

}  // namespace kestrune::graph
