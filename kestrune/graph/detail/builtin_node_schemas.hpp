/*
 * Holds the configuration schemas of the four built-in node types. llm_call and tool_dispatch
 * declare no fields of their own. The intent classifier and subgraph schemas each require one
 * field.
 */
#pragma once

#include <string_view>

// Configuration schemas of the library's own node types, as JSON texts, to be parsed once
// when the type is registered.
namespace kestrune::graph::detail {

// No required fields and an empty property list: under JSON Schema any object passes, extra
// members included.
inline constexpr std::string_view kLlmCallSchema = R"json({
  "type": "object",
  "properties": {},
  "description": "LLM call node. Uses the NodeContext provider/model; no type-specific config fields."
})json";

inline constexpr std::string_view kToolDispatchSchema = R"json({
  "type": "object",
  "properties": {},
  "description": "Executes tool calls from the last assistant message using NodeContext tools; no type-specific config fields."
})json";

// Only routes is required; prompt may be left out.
inline constexpr std::string_view kIntentClassifierSchema = R"json({
  "type": "object",
  "properties": {
    "prompt": {"type": "string", "description": "Classification prompt shown to the LLM."},
    "routes": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Allowed route keys the classifier may emit. Written to the __route__ channel; pair with the route_channel condition on an outgoing conditional edge."
    }
  },
  "required": ["routes"]
})json";

// definition may be an object or a string. Both maps must have string values, and neither map is
// required.
inline constexpr std::string_view kSubgraphSchema = R"json({
  "type": "object",
  "properties": {
    "definition": {
      "description": "Inner graph: an inline topology object, or a string path to a .json topology file.",
      "oneOf": [{"type": "object"}, {"type": "string"}]
    },
    "input_map": {
      "type": "object",
      "additionalProperties": {"type": "string"},
      "description": "Map outer channel name -> inner channel name for inputs."
    },
    "output_map": {
      "type": "object",
      "additionalProperties": {"type": "string"},
      "description": "Map inner channel name -> outer channel name for outputs."
    }
  },
  "required": ["definition"]
})json";

}  // namespace kestrune::graph::detail
