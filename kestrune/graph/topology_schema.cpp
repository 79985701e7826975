/*
 * Keeps the topology format's JSON Schema as one constant text and hands it out as a parsed json
 * value. Nothing here checks a topology against it.
 */
#include <kestrune/graph/topology_schema.hpp>

#include <string_view>

namespace kestrune::graph {

namespace {

// The text is two raw literals with an escaped byte sequence placed between them. Adjacent
// literals are joined into one at compile time, and the sequence sits outside the raw parts
// because a raw literal does not read escapes. The custom delimiter ends the text only at )json",
// so the parentheses and quotes inside need no escaping. Within the schema, only "nodes" is
// required at the top, "type" within a node, and "from" within an edge. Annotations such as
// "default": "overwrite" are data only, and parsing does not fill them into a topology.
constexpr std::string_view kTopologySchema =
    R"json({
  "type": "object",
  "description": "Kestrune topology definition consumed by GraphEngine::compile / the JSON loader.",
  "properties": {
    "name": {"type": "string", "description": "Optional graph name."},
    "channels": {
      "type": "object",
      "description": "State channels. Key = channel name.",
      "additionalProperties": {
        "type": "object",
        "properties": {
          "reducer": {
            "type": "string",
            "default": "overwrite",
            "description": "Reducer name (see top-level 'reducers')."
          },
          "initial": {"description": "Initial value (any JSON)."}
        }
      }
    },
    "nodes": {
      "type": "object",
      "description": "Graph nodes. Key = unique node name. 'type' selects a node type from 'node_types'; remaining fields are that type's config.",
      "additionalProperties": {
        "type": "object",
        "properties": {
          "type": {"type": "string", "description": "Node type name (key in 'node_types')."},
          "barrier": {
            "type": "object",
            "description": "Opt into AND-join: fire only after every listed upstream node has signaled.",
            "properties": {"wait_for": {"type": "array", "items": {"type": "string"}}}
          }
        },
        "required": ["type"]
      }
    },
    "edges": {
      "type": "array",
      "description": "Edges. '__start__' and '__end__' are sentinel endpoints. An edge carrying a 'condition' (or type:'conditional') is a conditional edge (legacy inline form).",
      "items": {
        "type": "object",
        "properties": {
          "from": {"type": "string"},
          "to": {"type": "string"},
          "type": {"type": "string", "enum": ["conditional"]},
          "condition": {
            "type": "string",
            "description": "Condition name (see 'conditions'); makes this a branch."
          },
          "routes": {
            "type": "object",
            "additionalProperties": {"type": "string"},
            "description": "route key -> target node name."
          }
        },
        "required": ["from"]
      }
    },
    "conditional_edges": {
      "type": "array",
      "description": "Top-level conditional (branch) edges. NOTE: a compiler regression silently dropped this block in v0.1.0-v0.1.7 (fixed v0.1.8) )json"
    "\xE2\x80\x94"
    R"json( tooling round-trip tests MUST assert these survive loader->compile.",
      "items": {
        "type": "object",
        "properties": {
          "from": {"type": "string"},
          "condition": {"type": "string", "description": "Condition name (see 'conditions')."},
          "routes": {
            "type": "object",
            "additionalProperties": {"type": "string"},
            "description": "route key -> target node name."
          }
        },
        "required": ["from", "condition"]
      }
    },
    "interrupt_before": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Node names to pause before (human-in-the-loop / checkpoint resume point)."
    },
    "interrupt_after": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Node names to pause after (human-in-the-loop / checkpoint resume point)."
    },
    "retry_policy": {"type": "object", "description": "Optional engine retry-policy override."}
  },
  "required": ["nodes"]
})json";

}  // namespace

// Each call returns a fresh value, so a caller may change what it gets without affecting any other
// caller.
json topology_schema() {
    return json::parse(kTopologySchema);
}

}  // namespace kestrune::graph
