/*
 * Tests the intent classifier node at four levels: how route_from picks a route from a reply, what
 * request the node sends to its provider, how the factory and a provider-less run fail, and whole
 * runs through a small compiled graph whose conditional edge follows the written route. Each test
 * walks a table of Case rows and compares one outcome text per row, built from describe_writes or
 * from the scripted provider's recorded requests. Factory-built nodes come from classifier(),
 * which puts the given provider and the model "tiny" into the NodeContext.
 */
#include <kestrune/graph/nodes/intent_classifier_node.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/node_factory.hpp>
#include "graph/engine_fixtures.hpp"
#include "graph/failure_text.hpp"
#include "graph/node_harness.hpp"
#include "graph/scripted_provider.hpp"

namespace kestrune::graph {
namespace {

using node_harness::describe_writes;
using node_harness::messages_state;
using node_harness::run_node;
using scripted::ScriptedProvider;

// Builds a node named "classify" through the factory from the JSON text `config`. A null provider
// is accepted at this point and only fails when the node runs. A route list holding a non-string
// throws here instead.
std::unique_ptr<GraphNode> classifier(std::shared_ptr<Provider> provider,
                                      const std::string& config) {
    NodeContext context;
    context.provider = std::move(provider);
    // TheRequestIsThePromptAndTheLastUserMessage checks params.model against this value.
    context.model = "tiny";
    return NodeFactory::instance().create("intent_classifier", "classify", json::parse(config),
                                          context);
}

// Routes are tried in declared order, and the first one found as a case-sensitive substring of the
// reply wins. So "support or billing" gives "billing", and "A" beats "AB". With no match or an
// empty reply the first route is chosen, and an empty route matches any reply. With no routes at
// all, the whole reply, whitespace included, becomes the route.
TEST(IntentClassifierNodeTest, TheFirstDeclaredRouteFoundInTheReplyWins) {
    struct Case {
        std::string label;
        std::vector<std::string> routes;
        std::string reply;
        // This is JSON text as dump prints it, so quotes and escapes such as \n appear literally.
        std::string outcome;  // the value written to "__route__"
    };
    const std::vector<Case> cases = {
        {"exact reply", {"billing", "support"}, "support", R"("support")"},
        {"route inside a sentence", {"billing", "support"}, "I think: support.", R"("support")"},
        {"declared order beats position",
         {"billing", "support"},
         "support or billing",
         R"("billing")"},
        {"a shorter route declared first", {"A", "AB"}, "AB", R"("A")"},
        {"no route found: the first", {"billing", "support"}, "weather", R"("billing")"},
        {"empty reply: the first", {"billing", "support"}, "", R"("billing")"},
        {"case matters", {"billing", "support"}, "SUPPORT", R"("billing")"},
        {"an empty route matches at once", {"A", "", "B"}, "B", R"("")"},
        {"a route longer than the reply", {"billing"}, "bill", R"("billing")"},
        {"no routes: the whole reply", {}, "  anything\n", R"("  anything\n")"},
    };
    for (const Case& c : cases) {
        // The node is built directly with an empty NodeContext and prompt, since route_from needs
        // no provider.
        IntentClassifierNode node("classify", NodeContext{}, "", c.routes);
        // route_from's single write is wrapped in a NodeResult so that describe_writes renders it
        // as "channel=value".
        EXPECT_EQ(describe_writes(NodeResult{node.route_from(c.reply), {}, {}}),
                  "__route__=" + c.outcome)
            << c.label;
    }
}

// The request holds the system prompt and then only the content of the last user message. Earlier
// user messages, assistant and tool messages, and image_urls are dropped, so the first case sends
// "user:second". Without a string prompt, the default names the routes joined by ", ". A non-list
// "routes" yields an empty list there, and with no user message the content is empty.
TEST(IntentClassifierNodeTest, TheRequestIsThePromptAndTheLastUserMessage) {
    struct Case {
        std::string label;
        std::string config;
        std::string messages;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"default prompt names the routes", R"({"routes": ["billing", "support"]})",
         R"([{"role":"user","content":"first"},{"role":"assistant","content":"a"},)"
         R"({"role":"user","content":"second","image_urls":["u"]},{"role":"tool","content":"t"}])",
         "system:Classify the user's intent. Respond with ONLY one of: billing, support\n"
         "No explanation, just the category name. | user:second"},
        {"no routes and no prompt", "{}", "[]",
         "system:Classify the user's intent. Respond with ONLY one of: \n"
         "No explanation, just the category name. | user:"},
        {"a configured prompt is used as it is", R"({"prompt": "Sort it.", "routes": ["x"]})",
         R"([{"role":"user","content":"hi"}])", "system:Sort it. | user:hi"},
        {"a non-string prompt falls back", R"({"prompt": 7, "routes": "x"})", "[]",
         "system:Classify the user's intent. Respond with ONLY one of: \n"
         "No explanation, just the category name. | user:"},
    };
    for (const Case& c : cases) {
        // One scripted reply is enough because a run makes exactly one call, and this test never
        // looks at the reply itself.
        auto provider = std::make_shared<ScriptedProvider>(
            std::vector<scripted::ScriptedReply>{scripted::says("x")});
        auto node = classifier(provider, c.config);
        auto state = messages_state(c.messages);
        run_node(*node, *state);
        // The ASSERT ends the row before requests()[0] is read if no request was made.
        ASSERT_EQ(provider->request_count(), 1u) << c.label;
        const CompletionParams params = provider->requests()[0].params;
        EXPECT_EQ(scripted::describe_messages(params.messages), c.outcome) << c.label;
        EXPECT_EQ(params.model, "tiny") << c.label;
        // Whatever the context holds, the classifier's request uses temperature 0 and max_tokens
        // 20 and offers no tools.
        EXPECT_EQ(params.temperature, 0.0f) << c.label;
        EXPECT_EQ(params.max_tokens, 20) << c.label;
        EXPECT_TRUE(params.tools.empty()) << c.label;
    }
}

// A non-string route fails in the factory with json::type_error, checked first by type and then by
// message. A node with no provider builds fine and fails only at run time, with its own name in
// the message.
TEST(IntentClassifierNodeTest, FactoryAndProviderFailures) {
    EXPECT_THROW(classifier(nullptr, R"({"routes": ["a", 2]})"), json::type_error);
    EXPECT_EQ(failure_text::thrown_message([] { classifier(nullptr, R"({"routes": ["a", 2]})"); }),
              "json::get<string>: not a string");

    auto node = classifier(nullptr, R"({"routes": ["a"]})");
    auto state = messages_state();
    EXPECT_EQ(failure_text::thrown_message([&] { run_node(*node, *state); }),
              "node 'classify' has no provider");
}

// A tiny graph: the classifier routes through "route_channel" to one of two nodes, which log
// their names; an unmatched reply goes to the first route.
TEST(IntentClassifierNodeTest, RoutesARunByIntent) {
    struct Case {
        std::string reply;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"billing", "trace=classify,billing_desk log=[\"billing_desk\"]"},
        {"I would say support, clearly.", "trace=classify,support_desk log=[\"support_desk\"]"},
        {"no idea", "trace=classify,billing_desk log=[\"billing_desk\"]"},
    };
    // This must come before compile, since the topology uses the engine_script type for both
    // desks.
    engine_fixtures::register_script_node();
    // The classifier writes "__route__", and the conditional edge reads it through "route_channel"
    // and maps its value to a desk name.
    const std::string topology = R"({
      "channels": {"messages": {"reducer": "append"}, "log": {"reducer": "append"},
                   "__route__": {}},
      "nodes": {"classify": {"type": "intent_classifier", "routes": ["billing", "support"]},
                "billing_desk": {"type": "engine_script", "log": "log"},
                "support_desk": {"type": "engine_script", "log": "log"}},
      "edges": [{"from": "__start__", "to": "classify"},
                {"from": "classify", "type": "conditional", "condition": "route_channel",
                 "routes": {"billing": "billing_desk", "support": "support_desk"}},
                {"from": "billing_desk", "to": "__end__"},
                {"from": "support_desk", "to": "__end__"}]})";
    for (const Case& c : cases) {
        NodeContext context;
        // Each row gets a fresh provider and engine, so each compiled graph sees exactly the one
        // scripted reply of that row.
        context.provider = std::make_shared<ScriptedProvider>(
            std::vector<scripted::ScriptedReply>{scripted::says(c.reply)});
        auto engine = GraphEngine::compile(json::parse(topology), context, nullptr);
        RunConfig config;
        config.input = json::parse(R"({"messages": [{"role": "user", "content": "my invoice"}]})");
        const RunResult result = engine->run(config);
        // The trace lists the nodes in the order they ran, and log is the append channel's final
        // value. The third row shows an unmatched reply falling back to billing_desk.
        EXPECT_EQ("trace=" + engine_fixtures::joined(result.execution_trace) +
                      " log=" + result.output["channels"]["log"]["value"].dump(-1),
                  c.outcome)
            << c.reply;
    }
}

}  // namespace
}  // namespace kestrune::graph
