#pragma once

#include <functional>
#include <string>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/named_registry.hpp>

namespace kestrune::graph {

// Picks a route key of a conditional edge from the state.
using ConditionFn = std::function<std::string(const GraphState& state)>;

// The process-wide map from condition name to condition, holding the built-ins:
//   "has_tool_calls": "true" when the last "assistant" message of "messages" asks for at
//                     least one tool call, else "false" (also when there is none);
//   "route_channel":  the "__route__" channel when it holds a string, else "default".
// get(name) throws std::runtime_error "Unknown condition: ..." for a name not registered;
// names() lists them sorted.
class KESTRUNE_API ConditionRegistry : public NamedRegistry<ConditionFn> {
  public:
    // Created on first use (from any thread) and kept until the process exits.
    static ConditionRegistry& instance();

    ConditionRegistry();

    // Adds the condition, or replaces the one registered under that exact name.
    void register_condition(const std::string& name, ConditionFn fn);
};

}  // namespace kestrune::graph
