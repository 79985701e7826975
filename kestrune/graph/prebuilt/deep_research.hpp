#pragma once

// A multi-agent research workflow, ready to run. A question goes through an optional
// clarifying question, becomes a research brief, and is worked on by a supervisor that fans
// topics out to researchers running in parallel (each a bounded tool loop with the
// application's tools, ending in a compressed note); the notes become a markdown report,
// which an optional human review approves or sends back for another round.
//
//   auto engine = kestrune::graph::create_deep_research_graph(
//       provider, std::move(tools),
//       {.model = "m", .max_supervisor_iterations = 4, .max_concurrent_researchers = 3,
//        .max_researcher_iterations = 4, .enable_human_review = false,
//        .enable_clarification = false});
//   kestrune::json input = kestrune::json::object();
//   input["user_query"] = "How do solid-state batteries age?";
//   const kestrune::graph::RunResult result = engine->run({.input = input});
//   std::string report = result.output["channels"]["final_report"]["value"].get<std::string>();
//
// Threads: researchers run on the engine's worker pool, so the provider and the tools are
// called from several threads at once and must be safe for that; tools are called
// synchronously and block a pool thread for the call.
//
// Pauses: the clarification and review steps pause the run with a NodeInterrupt. A paused
// run can be resumed with the human's answer only when the application gives the engine a
// checkpoint store (set_checkpoint_store) and the run a thread id.
//
// Retries: "supervisor", "researcher" and "final_report" retry a failed run twice, after 15 s
// and then 30 s; set_node_retry_policy replaces that.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/prebuilt/deep_research_node_types.hpp>

namespace kestrune::graph {

// The settings of create_deep_research_graph. The numbers reach the nodes unchanged: zero or
// less means no researcher turns, no accepted research calls, or no supervisor turn that may
// dispatch.
struct KESTRUNE_API DeepResearchConfig {
    std::string model{};  // the model name of every model call in the graph
    // Supervisor turns per round; the last one ends the research.
    std::int32_t max_supervisor_iterations = 4;
    // Research calls of one supervisor turn that run; the rest are answered as skipped.
    std::int32_t max_concurrent_researchers = 3;
    // Model turns of one researcher before its notes are compressed.
    std::int32_t max_researcher_iterations = 4;
    bool enable_human_review = false;   // pause with the report for approval or feedback
    bool enable_clarification = false;  // may pause first with a clarifying question
};

// Builds and compiles the graph "deep_research_agent". The nodes share the provider; the
// engine owns the tools. The run's input sets "user_query"; the answer is the channel
// "final_report" of the run's output. Compile errors propagate.
//
// The first call in the process registers the agent's node types
// (deep_research::register_node_types_once); later calls register nothing, so the first call
// must not overlap other registrations or compilations.
KESTRUNE_API std::unique_ptr<GraphEngine> create_deep_research_graph(
    std::shared_ptr<Provider> provider, std::vector<std::unique_ptr<Tool>> tools,
    DeepResearchConfig config);

}  // namespace kestrune::graph
