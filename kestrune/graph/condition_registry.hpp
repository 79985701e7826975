#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <kestrune/graph/graph_state.hpp>

namespace kestrune::graph {

// Picks a route key of a conditional edge from the state.
using ConditionFn = std::function<std::string(const GraphState& state)>;

// The process-wide map from condition name to condition, holding the built-ins:
//   "has_tool_calls": "true" when the last "assistant" message of "messages" asks for at
//                     least one tool call, else "false" (also when there is none);
//   "route_channel":  the "__route__" channel when it holds a string, else "default".
//
// Takes no lock: registration must be finished before any lookup that needs the name and
// must not overlap lookups; lookups alone may run concurrently.
class ConditionRegistry {
  public:
    // Created on first use (from any thread) and kept until the process exits.
    static ConditionRegistry& instance();

    ConditionRegistry();

    // Adds the condition, or replaces the one registered under that exact name.
    void register_condition(const std::string& name, ConditionFn fn);

    // A copy of the registered condition. Throws std::runtime_error listing the available
    // names when none is registered under name.
    ConditionFn get(const std::string& name) const;

    // Every registered name, sorted ascending byte-wise.
    std::vector<std::string> names() const;

  private:
    std::unordered_map<std::string, ConditionFn> conditions_;
};

}  // namespace kestrune::graph
