// In a process of its own: what the plan-and-execute registration adds to the process-wide
// registries, and that it happens once.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/prebuilt/detail/plan_execute_graph.hpp>

namespace kestrune::graph::detail {
namespace {

// Linear search with std::find: true on the first equal name, false when there is none or the list
// is empty.
bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A node whose run returns a default NodeResult and whose name "marker" lets the test tell the
// factory registered here from the one ensure_registrations_once installs.
class Marker : public GraphNode {
  public:
    asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
    std::string get_name() const override { return "marker"; }
};

// The first checks hold only if nothing earlier in this process registered these names, since both
// registries are process-wide singletons.
TEST(PlanExecuteRegistration, RegistersTheThreeTypesAndTheConditionOnce) {
    const std::vector<std::string> types = {"__pe_planner", "__pe_executor", "__pe_responder"};
    for (const std::string& type : types) {
        EXPECT_FALSE(contains(NodeFactory::instance().registered_types(), type)) << type;
    }
    EXPECT_FALSE(contains(ConditionRegistry::instance().names(), "plan_empty"));

    // The first call adds the three node types and the "plan_empty" condition that the checks
    // below look for.
    ensure_registrations_once();

    const json schema = NodeFactory::instance().export_schema();
    for (const std::string& type : types) {
        EXPECT_TRUE(contains(NodeFactory::instance().registered_types(), type)) << type;
        // None of the three types declares a config schema, so export_schema gives each the
        // fallback entry that accepts any object.
        EXPECT_EQ(
            schema["node_types"][type].dump(0),
            R"({"type":"object","description":"No declared config schema; any object accepted."})")
            << type;
    }
    EXPECT_TRUE(contains(ConditionRegistry::instance().names(), "plan_empty"));

    // A later registration of the application stays: the second call registers nothing.
    NodeFactory::instance().register_type(
        "__pe_planner", [](const std::string&, const json&, const NodeContext&) {
            // The upcast makes the lambda return a GraphNode pointer rather than a Marker pointer.
            return std::unique_ptr<GraphNode>(std::make_unique<Marker>());
        });
    // If this call registered again, it would replace the Marker factory and create below would no
    // longer build a node named "marker".
    ensure_registrations_once();
    EXPECT_EQ(
        NodeFactory::instance().create("__pe_planner", "p", json(), NodeContext{})->get_name(),
        "marker");
}

}  // namespace
}  // namespace kestrune::graph::detail
