#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_engine.hpp>

namespace kestrune::graph {

// A ready-made tool-calling agent, the graph "react_agent": the model answers, its tool calls
// are run, and the model is asked again, until it answers without tool calls or the run's
// step budget (RunConfig::max_steps; each visit of "llm" or of "tools" is one step) is spent.
//
// The topology: a "messages" channel under "append"; the model-call node "llm" and the
// tool-dispatch node "tools"; "__start__" -> "llm"; from "llm" on "has_tool_calls" "true" ->
// "tools" and "false" -> "__end__"; "tools" -> "llm". It is compiled with the provider,
// pointers to the tools, the model name and the system prompt as the node context; the tools
// then go to the engine, which keeps them for its lifetime. Registers nothing. The engine comes
// without checkpoint store, key-value store or worker pool; add them through the engine's own
// operations before running. A null provider compiles; every model call then fails with "node 'llm'
// has no provider". An error of the compile reaches the caller, and the tools are then destroyed
// with the argument.
//
//     auto agent = create_react_graph(provider, std::move(tools), "Be brief.", "model-name");
//     RunConfig config;
//     config.input = json::parse(R"({"messages":[{"role":"user","content":"2+2?"}]})");
//     RunResult result = agent->run(config);  // result.output["final_response"]
KESTRUNE_API std::unique_ptr<GraphEngine> create_react_graph(
    std::shared_ptr<Provider> provider, std::vector<std::unique_ptr<Tool>> tools,
    const std::string& system_prompt, const std::string& model);

}  // namespace kestrune::graph
