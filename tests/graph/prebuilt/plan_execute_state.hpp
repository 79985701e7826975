#pragma once

// A state declared with the channels of the plan-and-execute agent, for running its nodes by
// hand.

#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/reducer_registry.hpp>

namespace kestrune::graph {

// "messages" and "past_steps" append, "plan", "objective" and "final_response" overwrite.
inline void declare_plan_execute_channels(GraphState& state) {
    ReducerRegistry& reducers = ReducerRegistry::instance();
    const json empty_list = json::array();
    const json null;
    state.init_channel("messages", ReducerType::append, reducers.get("append"), empty_list);
    state.init_channel("plan", ReducerType::overwrite, reducers.get("overwrite"), null);
    state.init_channel("past_steps", ReducerType::append, reducers.get("append"), empty_list);
    state.init_channel("objective", ReducerType::overwrite, reducers.get("overwrite"), null);
    state.init_channel("final_response", ReducerType::overwrite, reducers.get("overwrite"), null);
}

}  // namespace kestrune::graph
