#pragma once

// A ready-made planning agent: a planner asks the model for a list of steps, an executor works
// off one step per visit in a bounded tool-calling conversation of its own, and a responder
// answers from the objective and the completed steps.
//
//   auto engine = create_plan_execute_graph(provider, std::move(tools), planner_prompt,
//                                           executor_prompt, responder_prompt, "my-model", 5);
//   RunConfig config;
//   config.input = json::parse(R"({"messages": [{"role": "user", "content": "..."}]})");
//   RunResult result = engine->run(config);
//   // result.output["channels"]["final_response"]["value"]: the answer;
//   // result.output["channels"]["past_steps"]["value"]: [{"step", "result"}, ...]
//
// The graph "plan_execute_agent" has the channels "messages" (append), "plan", "past_steps"
// (append), "objective" and "final_response", and the nodes "planner", "executor" and
// "responder", routed by the condition "plan_empty". A plan of n steps takes n + 2 super-steps,
// so the run's step budget (RunConfig::max_steps) bounds how many steps are worked off; a run
// stopped by it ends without "final_response".

#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_engine.hpp>

namespace kestrune::graph {

// Builds and compiles the plan-and-execute graph. The three prompts are inserted unchanged,
// each leading its node's requests as a "system" message when not empty (there are no default
// prompts); `model` is passed to every request; `max_iter` is the executor's model-turn budget
// per step (0 or less: no model call, every step recorded with an empty result).
//
// The first call in the process registers the node types "__pe_planner", "__pe_executor",
// "__pe_responder" and the condition "plan_empty"; later calls register nothing, so the
// registration must not overlap other use of the registries. The engine owns the tools, shares
// the provider, has no checkpoint store and no worker pool. Nothing is checked here: a null
// provider makes each node fail at its model call with "node '<name>' has no provider"
// (retried under the node's policy like any failure), and a compile error reaches the caller
// with the tools destroyed. Model failures leave their node; tool failures are shown to the
// model as {"error":"..."} contents.
KESTRUNE_API std::unique_ptr<GraphEngine> create_plan_execute_graph(
    std::shared_ptr<Provider> provider, std::vector<std::unique_ptr<Tool>> tools,
    const std::string& planner_prompt, const std::string& executor_prompt,
    const std::string& responder_prompt, const std::string& model, int max_iter);

}  // namespace kestrune::graph
