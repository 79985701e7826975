#pragma once

// The library's own node types. Each one's factory, configuration schema and registration live
// together in its nodes/ source; the factory's constructor calls these in the order below.

#include <string_view>

namespace kestrune::graph {
class NodeFactory;
}

namespace kestrune::graph::detail {

// Each registers its node type with its schema, parsed here once.
void register_llm_call(NodeFactory& factory);
void register_tool_dispatch(NodeFactory& factory);
void register_intent_classifier(NodeFactory& factory);
void register_subgraph(NodeFactory& factory);

// The schemas as JSON texts, as registered.
extern const std::string_view kLlmCallSchema;
extern const std::string_view kToolDispatchSchema;
extern const std::string_view kIntentClassifierSchema;
extern const std::string_view kSubgraphSchema;

}  // namespace kestrune::graph::detail
