/*
 * Builds the "react_agent" engine from a fixed JSON topology. The provider, model, system prompt
 * and raw tool pointers go into the node context, and the tools then pass to the compiled engine.
 */
#include <kestrune/graph/prebuilt/react_agent.hpp>

#include <string_view>
#include <utility>

#include <kestrune/graph/node_context.hpp>

namespace kestrune::graph {

namespace {

// The "llm" node loops through "tools" for as long as "has_tool_calls" reports "true".
constexpr std::string_view kReactTopology = R"json({
  "name": "react_agent",
  "channels": {"messages": {"type": "list", "reducer": "append"}},
  "nodes": {"llm": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
  "edges": [
    {"from": "__start__", "to": "llm"},
    {"from": "llm", "type": "conditional", "condition": "has_tool_calls",
     "routes": {"true": "tools", "false": "__end__"}},
    {"from": "tools", "to": "llm"}
  ]
})json";

}  // namespace

std::unique_ptr<GraphEngine> create_react_graph(std::shared_ptr<Provider> provider,
                                                std::vector<std::unique_ptr<Tool>> tools,
                                                const std::string& system_prompt,
                                                const std::string& model) {
    // The text is parsed again on every call, so each engine gets its own topology value.
    const json topology = json::parse(kReactTopology);
    NodeContext context;
    context.provider = std::move(provider);
    context.tools.reserve(tools.size());
    // The pointers are taken before the move; the tool objects keep their addresses once the
    // engine owns them.
    for (const auto& tool : tools) context.tools.push_back(tool.get());
    context.model = model;
    context.system_prompt = system_prompt;

    // nullptr compiles the engine without a checkpoint store.
    std::unique_ptr<GraphEngine> engine = GraphEngine::compile(topology, context, nullptr);
    engine->own_tools(std::move(tools));
    return engine;
}

}  // namespace kestrune::graph
