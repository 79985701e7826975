/*
 * Checks the declarative description of the plan-and-execute graph and the parts it is built from:
 * the topology JSON, the plan_empty routing condition, and the node factories registered as
 * __pe_planner, __pe_executor and __pe_responder. Nodes built through NodeFactory run one at a
 * time on a state declared with the agent's five channels. Their configuration is inferred from
 * the requests a scripted provider recorded. Tests call ensure_registrations_once before any
 * lookup by name in the factory or condition registry.
 */
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/prebuilt/detail/plan_execute_graph.hpp>

#include "graph/node_harness.hpp"
#include "graph/prebuilt/plan_execute_state.hpp"
#include "graph/scripted_provider.hpp"
#include "graph/test_tools.hpp"

namespace kestrune::graph::detail {
namespace {

// Prompts travel as JSON strings with their text intact, and max_iter passes through even when
// negative (-3). Both conditional edges use plan_empty, sending "true" to the responder and
// "false" back to the executor.
TEST(PlanExecuteGraph, TopologyHoldsThePromptsUnchangedInItsFixedOrder) {
    const std::string planner = "Plan \"carefully\"\nin steps";
    EXPECT_EQ(
        plan_execute_topology(planner, "", "Answer.", -3).dump(0),
        R"({"name":"plan_execute_agent",)"
        R"("channels":{"messages":{"reducer":"append"},"plan":{"reducer":"overwrite"},)"
        R"("past_steps":{"reducer":"append"},"objective":{"reducer":"overwrite"},)"
        R"("final_response":{"reducer":"overwrite"}},)"
        R"("nodes":{"planner":{"type":"__pe_planner","prompt":"Plan \"carefully\"\nin steps"},)"
        R"("executor":{"type":"__pe_executor","prompt":"","max_iter":-3},)"
        R"("responder":{"type":"__pe_responder","prompt":"Answer."}},)"
        R"("edges":[{"from":"__start__","to":"planner"},)"
        R"({"from":"planner","type":"conditional","condition":"plan_empty",)"
        R"("routes":{"true":"responder","false":"executor"}},)"
        R"({"from":"executor","type":"conditional","condition":"plan_empty",)"
        R"("routes":{"true":"responder","false":"executor"}},)"
        R"({"from":"responder","to":"__end__"}]})");
    // max_iter must stay an integer JSON number; the factory test below shows that a string value
    // falls back to five turns.
    EXPECT_TRUE(
        plan_execute_topology("", "", "", 5)["nodes"]["executor"]["max_iter"].is_number_integer());
}

TEST(PlanExecuteGraph, PlanEmptyIsFalseOnlyForANonEmptyArray) {
    struct Case {
        std::string plan;  // JSON text, or "" to leave the channel unwritten
        std::string route;
    };
    // Only a non-empty array routes to the executor; an unwritten channel, null, a string, an
    // object or a number all count as empty. An array holding only null is still non-empty.
    const std::vector<Case> cases = {
        {"", "true"},          {"[]", "true"},          {"null", "true"},
        {R"("a")", "true"},    {R"({"a": 1})", "true"}, {"0", "true"},
        {R"(["a"])", "false"}, {"[null]", "false"},     {"[1, 2]", "false"},
    };
    for (const Case& c : cases) {
        GraphState state;
        declare_plan_execute_channels(state);
        if (!c.plan.empty()) state.write("plan", json::parse(c.plan));
        EXPECT_EQ(plan_empty(state), c.route) << c.plan;
    }
    // After registration, the same check is reachable by the name "plan_empty" in the condition
    // registry.
    ensure_registrations_once();
    GraphState state;
    declare_plan_execute_channels(state);
    state.write("plan", json::parse(R"(["a"])"));
    EXPECT_EQ(ConditionRegistry::instance().get("plan_empty")(state), "false");
}

// The factories read "prompt" and "max_iter" leniently: what the executor built from a
// configuration does shows the values it was given.
TEST(PlanExecuteGraph, FactoriesReadTheirConfigurationLeniently) {
    ensure_registrations_once();
    struct Case {
        std::string label;
        std::string config;
        std::string outcome;
    };
    // Any max_iter that is not a number, and any configuration that is not an object, gives five
    // turns. A real max_iter is cut down, so 2.9 gives 2. A prompt counts only when it is a
    // string.
    const std::vector<Case> cases = {
        {"missing keys give no prompt and five turns", R"({"type": "__pe_executor"})",
         "turns=5 first=user:s"},
        {"a string max_iter gives five turns", R"({"max_iter": "2"})", "turns=5 first=user:s"},
        {"a null max_iter gives five turns", R"({"max_iter": null})", "turns=5 first=user:s"},
        {"a real max_iter is truncated", R"({"max_iter": 2.9})", "turns=2 first=user:s"},
        {"an integer max_iter", R"({"max_iter": 1, "prompt": "P"})",
         "turns=1 first=system:P | user:s"},
        {"a prompt that is no string gives none", R"({"max_iter": 1, "prompt": 4})",
         "turns=1 first=user:s"},
        {"a configuration that is no object", "[1]", "turns=5 first=user:s"},
    };
    for (const Case& c : cases) {
        // Ten tool-calling replies outlast every budget here, so the request count equals the
        // executor's turn limit.
        std::vector<scripted::ScriptedReply> script(10, scripted::calls({{"c", "t", "{}"}}));
        auto provider = std::make_shared<scripted::ScriptedProvider>(std::move(script));
        auto tool = scripted::fixed_tool("t", "ok");
        // The context's own system prompt never appears in any expected request; only a configured
        // string prompt becomes a system message.
        NodeContext context{provider, {tool.get()}, "m", "ignored system prompt", json()};
        auto node = NodeFactory::instance().create("__pe_executor", "executor",
                                                   json::parse(c.config), context);
        GraphState state;
        declare_plan_execute_channels(state);
        state.write("plan", json::parse(R"(["s"])"));
        node_harness::run_node(*node, state);

        const auto requests = provider->requests();
        ASSERT_FALSE(requests.empty()) << c.label;
        EXPECT_EQ("turns=" + std::to_string(requests.size()) +
                      " first=" + scripted::describe_messages(requests.front().params.messages),
                  c.outcome)
            << c.label;
        // The node name comes from the factory's second argument, not from the type.
        EXPECT_EQ(node->get_name(), "executor");
    }
}

TEST(PlanExecuteGraph, PlannerAndResponderTakeTheirPromptFromTheConfiguration) {
    ensure_registrations_once();
    auto provider = std::make_shared<scripted::ScriptedProvider>(
        std::vector<scripted::ScriptedReply>{scripted::says("[]"), scripted::says("done")});
    // The context supplies the model name, which the planner's request carries.
    NodeContext context{provider, {}, "the-model", "ignored system prompt", json()};
    auto planner = NodeFactory::instance().create("__pe_planner", "p",
                                                  json::parse(R"({"prompt": "PLAN"})"), context);
    auto responder = NodeFactory::instance().create(
        "__pe_responder", "r", json::parse(R"({"prompt": "RESPOND"})"), context);
    GraphState state;
    declare_plan_execute_channels(state);
    state.write("messages", json::parse(R"([{"role": "user", "content": "hi"}])"));
    node_harness::run_node(*planner, state);
    node_harness::run_node(*responder, state);

    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].params.model, "the-model");
    // The planner sends the configured prompt as a system message, followed by the conversation.
    EXPECT_EQ(scripted::describe_messages(requests[0].params.messages), "system:PLAN | user:hi");
    EXPECT_EQ(requests[1].params.messages.front().content, "RESPOND");
    EXPECT_EQ(planner->get_name(), "p");
    EXPECT_EQ(responder->get_name(), "r");
}

}  // namespace
}  // namespace kestrune::graph::detail
