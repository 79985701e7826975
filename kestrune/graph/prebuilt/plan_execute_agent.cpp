/*
 * Assembles the plan-and-execute engine. It registers the node types and condition, builds the
 * topology JSON, and compiles it against a node context holding the provider, model and raw tool
 * pointers. Ownership of the tools then passes to the engine.
 */
#include <kestrune/graph/prebuilt/plan_execute_agent.hpp>

#include <utility>

#include <kestrune/graph/checkpoint_store.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/prebuilt/detail/plan_execute_graph.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::ensure_registrations_once;
using kestrune::graph::detail::plan_execute_topology;

std::unique_ptr<GraphEngine> create_plan_execute_graph(std::shared_ptr<Provider> provider,
                                                       std::vector<std::unique_ptr<Tool>> tools,
                                                       const std::string& planner_prompt,
                                                       const std::string& executor_prompt,
                                                       const std::string& responder_prompt,
                                                       const std::string& model, int max_iter) {
    // This must run before compile, which looks up the node types and condition named in the
    // topology.
    ensure_registrations_once();
    const json topology =
        plan_execute_topology(planner_prompt, executor_prompt, responder_prompt, max_iter);

    NodeContext context;
    context.provider = std::move(provider);
    context.tools.reserve(tools.size());
    // Moving a unique_ptr does not move its object, so these pointers stay valid after the tools
    // go to the engine.
    for (const std::unique_ptr<Tool>& tool : tools) context.tools.push_back(tool.get());
    context.model = model;

    std::unique_ptr<GraphEngine> engine =
        GraphEngine::compile(topology, context, std::shared_ptr<CheckpointStore>());
    // If compile throws, this line is never reached and the tools are destroyed with the argument.
    engine->own_tools(std::move(tools));
    return engine;
}

}  // namespace kestrune::graph
