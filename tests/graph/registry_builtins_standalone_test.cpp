// Checks of what the registries hold in a fresh process. Nothing in this program registers a
// name, so the lists are exactly the built-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include "failure_text.hpp"

using kestrune::graph::detail::join_names;

namespace kestrune::graph {
namespace {

// The expected node types in the order registered_types returns them; the error-text check builds
// its "Available" list from this same vector with join_names.
const std::vector<std::string> kBuiltinNodeTypes = {"intent_classifier", "llm_call", "subgraph",
                                                    "tool_dispatch"};

using failure_text::thrown_message;

// names() returns exactly the two built-ins, in this order, and get on a name outside them throws
// with a text listing what is available and how to register more.
TEST(RegistryBuiltinsTest, ReducersAreAppendAndOverwrite) {
    EXPECT_EQ(ReducerRegistry::instance().names(),
              (std::vector<std::string>{"append", "overwrite"}));
    EXPECT_EQ(thrown_message([] { ReducerRegistry::instance().get("merge"); }),
              "Unknown reducer: 'merge'. Available: append, overwrite. Register a custom reducer "
              "before compile via ReducerRegistry::instance().register_reducer(name, fn). See "
              "docs/troubleshooting.md \"Unknown reducer\".");
}

TEST(RegistryBuiltinsTest, ConditionsAreHasToolCallsAndRouteChannel) {
    EXPECT_EQ(ConditionRegistry::instance().names(),
              (std::vector<std::string>{"has_tool_calls", "route_channel"}));
    EXPECT_EQ(thrown_message([] { ConditionRegistry::instance().get("plan_empty"); }),
              "Unknown condition: 'plan_empty'. Available: has_tool_calls, route_channel. "
              "Register a custom condition before compile via "
              "ConditionRegistry::instance().register_condition(name, fn). See "
              "docs/troubleshooting.md \"Unknown condition\".");
}

TEST(RegistryBuiltinsTest, NodeTypesAreTheBuiltIns) {
    EXPECT_EQ(NodeFactory::instance().registered_types(), kBuiltinNodeTypes);
    EXPECT_EQ(thrown_message([] {
                  // The lookup fails on the type, and the message also names the node that
                  // referenced it, "agent".
                  NodeFactory::instance().create("llm", "agent", json::object(), NodeContext());
              }),
              "Unknown node type: 'llm' (referenced by node 'agent'). Available: " +
                  join_names(kBuiltinNodeTypes) +
                  ". Register a custom type before compile via "
                  "NodeFactory::instance().register_type(type, factory). See "
                  "docs/troubleshooting.md \"Unknown node type\".");
}

TEST(RegistryBuiltinsTest, ExportListsTheBuiltIns) {
    // export_schema lists reducers and conditions as arrays in the same order as the registries'
    // names(), and node types as an object keyed by type name; dump(-1) gives the compact form
    // with no whitespace.
    const json exported = NodeFactory::instance().export_schema();
    EXPECT_EQ(exported["reducers"].dump(-1), R"(["append","overwrite"])");
    EXPECT_EQ(exported["conditions"].dump(-1), R"(["has_tool_calls","route_channel"])");
    const json node_types = exported["node_types"];
    EXPECT_TRUE(node_types.is_object());
    // The size check together with the contains loop means the keys are exactly the built-ins, in
    // whatever order.
    EXPECT_EQ(node_types.size(), kBuiltinNodeTypes.size());
    // Streams the missing type name into the failure message.
    for (const auto& type : kBuiltinNodeTypes) EXPECT_TRUE(node_types.contains(type)) << type;
}

}  // namespace
}  // namespace kestrune::graph
