#pragma once

#include <string_view>

namespace kestrune::graph {

// The reserved names of a topology and of the pseudo-nodes that events are attributed to.
inline constexpr std::string_view start_node_name = "__start__";  // entry of every plain edge list
inline constexpr std::string_view end_node_name = "__end__";      // the run ends when routed here
inline constexpr std::string_view route_channel_name = "__route__";  // read by "route_channel"
inline constexpr std::string_view routing_node_name = "__routing__";
inline constexpr std::string_view send_node_name = "__send__";
inline constexpr std::string_view state_node_name = "__state__";
// Followed by the step number: the node a "completed" checkpoint names when its step applied no
// result.
inline constexpr std::string_view step_node_prefix = "__step__";

}  // namespace kestrune::graph
