#pragma once

// The wiring of the plan-and-execute agent: its topology, its condition and the registration
// of its node types. Internal to the builder and its tests.

#include <cstdint>
#include <string>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_state.hpp>

namespace kestrune::graph::detail {

// The topology "plan_execute_agent": channels "messages" (append), "plan" (overwrite),
// "past_steps" (append), "objective" and "final_response" (overwrite); nodes "planner",
// "executor" and "responder" of the types "__pe_planner", "__pe_executor" and
// "__pe_responder", each with its "prompt" (and "max_iter" for the executor) inserted
// unchanged; edges __start__ -> planner, planner and executor on "plan_empty" ("true" to the
// responder, "false" to the executor), responder -> __end__.
json plan_execute_topology(const std::string& planner_prompt, const std::string& executor_prompt,
                           const std::string& responder_prompt, std::int32_t max_iter);

// The condition "plan_empty": "false" when "plan" is an array with at least one element,
// else "true".
std::string plan_empty(const GraphState& state);

// Registers the three node types (with the default schema) and "plan_empty", in that order,
// the first time it is called in the process; later calls do nothing. The factories read
// "prompt" (default "") and "max_iter" (default 5) leniently. Safe against concurrent first
// calls, but must not overlap other use of the registries.
void ensure_registrations_once();

}  // namespace kestrune::graph::detail
