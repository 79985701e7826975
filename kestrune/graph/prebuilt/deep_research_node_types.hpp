#pragma once

// The node types and tool definitions of the deep-research agent. The builder in
// deep_research.hpp registers the types itself; call register_node_types_once directly only
// to use the types in a hand-written topology:
//
//     kestrune::graph::deep_research::register_node_types_once();
//     // now "__dr_clarify", "__dr_brief", "__dr_supervisor_llm", "__dr_supervisor_dispatch",
//     // "__dr_researcher", "__dr_final_report" and "__dr_human_review" compile
//
// The nodes expect the channels of the agent's own topology (see docs/prebuilt-agents.md).

#include <vector>

#include <kestrune/core/chat.hpp>

#include <kestrune/core/export.hpp>

namespace kestrune::graph::deep_research {

// Registers the seven node types with NodeFactory on the first call in the process, replacing
// any earlier registration of those names; later calls do nothing. Safe to call from several
// threads at once, but NodeFactory takes no lock: the first call must not overlap other
// registrations or compilations.
KESTRUNE_API void register_node_types_once();

// The supervisor's tools, in order: "conduct_research", "think_tool", "research_complete".
// Built afresh on each call.
KESTRUNE_API std::vector<ToolDefinition> supervisor_tool_definitions();

// The researcher's own "think_tool", offered after the application's tools.
KESTRUNE_API ToolDefinition researcher_think_tool_definition();

}  // namespace kestrune::graph::deep_research
