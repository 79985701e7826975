#include <kestrune/graph/nodes/llm_call_node.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>
#include <kestrune/graph/detail/builtin_node_schemas.hpp>
#include <kestrune/graph/node_factory.hpp>
#include "graph/failure_text.hpp"
#include "graph/node_harness.hpp"
#include "graph/scripted_provider.hpp"
#include "graph/test_tools.hpp"

using kestrune::graph::detail::kLlmCallSchema;

namespace kestrune::graph {
namespace {

using node_harness::describe_writes;
using node_harness::messages_state;
using node_harness::run_node;
using scripted::ScriptedProvider;

NodeContext context_with(std::shared_ptr<Provider> provider, std::vector<Tool*> tools,
                         std::string model, std::string system_prompt) {
    NodeContext context;
    context.provider = std::move(provider);
    context.tools = std::move(tools);
    context.model = std::move(model);
    context.system_prompt = std::move(system_prompt);
    return context;
}

TEST(LLMCallNodeTest, TheRequestCarriesPromptConversationAndEveryTool) {
    struct Case {
        std::string label;
        std::string system_prompt;
        std::string messages;  // the "messages" channel; "-" for a state without it
        std::string outcome;   // the request's messages
    };
    const std::vector<Case> cases = {
        {"empty conversation, no prompt", "", "[]", ""},
        {"no messages channel", "", "-", ""},
        {"a channel that is no list", "", R"({"role":"user"})", ""},
        {"empty conversation, a prompt", "Be terse.", "[]", "system:Be terse."},
        {"prompt put in front", "Be terse.", R"([{"role":"user","content":"hi"}])",
         "system:Be terse. | user:hi"},
        {"the same system message already first", "Be terse.",
         R"([{"role":"system","content":"Be terse."},{"role":"user","content":"hi"}])",
         "system:Be terse. | user:hi"},
        {"another system text first", "Be terse.",
         R"([{"role":"system","content":"Be kind."},{"role":"user","content":"hi"}])",
         "system:Be terse. | system:Be kind. | user:hi"},
        {"the prompt with other trailing bytes", "Be terse.",
         R"([{"role":"system","content":"Be terse. "}])", "system:Be terse. | system:Be terse. "},
        {"the prompt text under another role", "Be terse.",
         R"([{"role":"System","content":"Be terse."}])", "system:Be terse. | System:Be terse."},
        {"the prompt later in the conversation", "Be terse.",
         R"([{"role":"user","content":"hi"},{"role":"system","content":"Be terse."}])",
         "system:Be terse. | user:hi | system:Be terse."},
        {"no prompt keeps a system message alone", "",
         R"([{"role":"system","content":"Be kind."}])", "system:Be kind."},
        {"tool calls and tool answers pass through", "",
         R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"calc","arguments":"{\"x\":1}"}]},)"
         R"({"role":"tool","content":"2","tool_call_id":"c1","tool_name":"calc"}])",
         R"(assistant:[calc#c1 {"x":1}] | tool(c1):2)"},
    };
    auto calc = scripted::fixed_tool("calc", "2");
    auto search = scripted::fixed_tool("search", "none");
    for (const Case& c : cases) {
        auto provider = std::make_shared<ScriptedProvider>(
            std::vector<scripted::ScriptedReply>{scripted::says("ok")});
        LLMCallNode node(
            "llm", context_with(provider, {calc.get(), search.get()}, "model-7", c.system_prompt));
        std::unique_ptr<GraphState> state =
            c.messages == "-" ? std::make_unique<GraphState>() : messages_state(c.messages);
        if (c.messages != "-" && !state->get("messages").is_array()) {
            state->init_channel("messages", ReducerType::overwrite,
                                ReducerRegistry::instance().get("overwrite"),
                                json::parse(c.messages));
        }
        run_node(node, *state);
        const std::vector<scripted::RecordedRequest> requests = provider->requests();
        ASSERT_EQ(requests.size(), 1u) << c.label;
        const CompletionParams& params = requests.front().params;
        EXPECT_EQ(scripted::describe_request(params),
                  "model=model-7 tools=calc,search temperature=0.700000 max_tokens=-1 "
                  "extra=null messages=" +
                      c.outcome)
            << c.label;
        EXPECT_EQ(params.cancel_token, nullptr) << c.label;
        EXPECT_FALSE(requests.front().streamed) << c.label;
    }
}

// A tool whose definition tells how often it was asked for it.
class CountingDefinitionTool : public Tool {
  public:
    ToolDefinition get_definition() const override {
        return ToolDefinition{"counted", "asked " + std::to_string(++asked_),
                              json::parse(R"({"type":"object","properties":{}})")};
    }
    std::string execute(const json&) override { return ""; }
    std::string get_name() const override { return "counted"; }

  private:
    mutable std::atomic<int> asked_{0};
};

TEST(LLMCallNodeTest, ToolDefinitionsAreFetchedOnEveryRunInToolOrder) {
    CountingDefinitionTool counted;
    auto other = scripted::fixed_tool("other", "");
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<scripted::ScriptedReply>{scripted::says("a"), scripted::says("b")});
    LLMCallNode node("llm", context_with(provider, {other.get(), &counted}, "", ""));
    const auto state = messages_state();
    run_node(node, *state);
    run_node(node, *state);

    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(requests[i].params.tools.size(), 2u);
        EXPECT_EQ(requests[i].params.tools[0].name, "other");
        EXPECT_EQ(requests[i].params.tools[1].description, "asked " + std::to_string(i + 1));
        EXPECT_EQ(requests[i].params.tools[1].parameters.dump(-1),
                  R"({"type":"object","properties":{}})");
    }
    EXPECT_EQ(requests[0].params.model, "");
}

TEST(LLMCallNodeTest, WritesTheReplyAsProvidedAsAOneElementList) {
    scripted::ScriptedReply odd = scripted::calls(
        {ToolCall{"c1", "calc", R"({"expression":"1+1"})"}, ToolCall{"c2", "", "not json"}},
        "thinking");
    odd.message.role = "narrator";
    odd.message.image_urls = {"http://img"};
    auto provider = std::make_shared<ScriptedProvider>(std::vector<scripted::ScriptedReply>{odd});
    LLMCallNode node("llm", context_with(provider, {}, "m", "sys"));
    const auto state = messages_state(R"([{"role":"user","content":"hi"}])");

    const NodeResult result = run_node(node, *state);
    EXPECT_EQ(describe_writes(result),
              R"(messages=[{"role":"narrator","content":"thinking","tool_calls":[)"
              R"({"id":"c1","name":"calc","arguments":"{\"expression\":\"1+1\"}"},)"
              R"({"id":"c2","name":"","arguments":"not json"}],"image_urls":["http://img"]}])");
    EXPECT_FALSE(result.command.has_value());
    EXPECT_TRUE(result.sends.empty());
    // The node only reads the state.
    EXPECT_EQ(state->get("messages").dump(-1), R"([{"role":"user","content":"hi"}])");
}

TEST(LLMCallNodeTest, HandsTheRunsCancelTokenToTheProvider) {
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<scripted::ScriptedReply>{scripted::says("ok")});
    LLMCallNode node("llm", context_with(provider, {}, "m", ""));
    const auto state = messages_state();
    RunContext context;
    context.cancel_token = std::make_shared<CancelToken>();
    run_node(node, *state, context);
    EXPECT_EQ(provider->requests().front().params.cancel_token, context.cancel_token);
}

TEST(LLMCallNodeTest, StreamsTokensAsEventsWheneverTheRunHasACallback) {
    for (const StreamMode mode : {StreamMode::all, StreamMode::lifecycle, StreamMode{}}) {
        auto provider = std::make_shared<ScriptedProvider>(
            std::vector<scripted::ScriptedReply>{scripted::says("two words")});
        LLMCallNode node("agent", context_with(provider, {}, "m", ""));
        const auto state = messages_state();
        RunContext context;
        context.stream_mode = mode;
        std::vector<std::string> events;
        const GraphEventCallback callback = [&events](const GraphEvent& event) {
            events.push_back(std::to_string(static_cast<int>(event.type)) + " " + event.node + " " +
                             event.data.dump(-1));
        };
        const NodeResult result = run_node(node, *state, context, &callback);
        EXPECT_EQ(events, (std::vector<std::string>{R"(2 agent "two ")", R"(2 agent "words")"}));
        EXPECT_TRUE(provider->requests().front().streamed);
        EXPECT_EQ(describe_writes(result),
                  R"(messages=[{"role":"assistant","content":"two words"}])");
    }
}

TEST(LLMCallNodeTest, WithoutACallbackTheProviderGetsNone) {
    for (const bool empty_callback : {false, true}) {
        auto provider = std::make_shared<ScriptedProvider>(
            std::vector<scripted::ScriptedReply>{scripted::says("quiet")});
        LLMCallNode node("llm", context_with(provider, {}, "m", ""));
        const auto state = messages_state();
        const GraphEventCallback none;
        run_node(node, *state, RunContext(), empty_callback ? &none : nullptr);
        EXPECT_FALSE(provider->requests().front().streamed) << empty_callback;
    }
}

// A tool whose definition cannot be given.
class BrokenDefinitionTool : public Tool {
  public:
    ToolDefinition get_definition() const override { throw std::invalid_argument("no definition"); }
    std::string execute(const json&) override { return ""; }
    std::string get_name() const override { return "broken"; }
};

TEST(LLMCallNodeTest, FailuresLeaveTheRunUnchanged) {
    struct Case {
        std::string label;
        std::shared_ptr<Provider> provider;
        bool broken_tool;
        std::string outcome;
    };
    BrokenDefinitionTool broken;
    const std::vector<Case> cases = {
        {"no provider", nullptr, false, "std::runtime_error: node 'llm' has no provider"},
        {"the provider fails",
         std::make_shared<ScriptedProvider>(
             std::vector{scripted::fails(std::runtime_error("model down"))}),
         false, "std::runtime_error: model down"},
        {"the script is spent",
         std::make_shared<ScriptedProvider>(std::vector<scripted::ScriptedReply>{}), false,
         "std::runtime_error: scripted provider: no reply left for request 0"},
        {"a tool cannot describe itself",
         std::make_shared<ScriptedProvider>(std::vector{scripted::says("x")}), true,
         "std::invalid_argument: no definition"},
        {"a cancelled run",
         std::make_shared<ScriptedProvider>(
             std::vector{scripted::fails(CancelledException("step 3"))}),
         false, "std::runtime_error: kestrune: run cancelled \xE2\x80\x94 step 3"},
    };
    for (const Case& c : cases) {
        std::vector<Tool*> tools;
        if (c.broken_tool) tools.push_back(&broken);
        LLMCallNode node("llm", context_with(c.provider, tools, "m", ""));
        const auto state = messages_state(R"([{"role":"user","content":"hi"}])");
        std::string outcome = "(nothing thrown)";
        try {
            run_node(node, *state);
        } catch (...) {
            outcome = failure_text::failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
        EXPECT_EQ(state->get("messages").size(), 1u) << c.label;
    }
}

TEST(LLMCallNodeTest, TheFactoryBuildsFromTheContextAndIgnoresTheConfiguration) {
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<scripted::ScriptedReply>{scripted::says("ok")});
    auto calc = scripted::fixed_tool("calc", "2");
    const NodeContext context = context_with(provider, {calc.get()}, "from-context", "sys");
    const auto node = NodeFactory::instance().create(
        "llm_call", "thinker", json::parse(R"({"type":"llm_call","model":"from-config"})"),
        context);
    ASSERT_NE(dynamic_cast<LLMCallNode*>(node.get()), nullptr);
    EXPECT_EQ(node->get_name(), "thinker");
    const auto& llm = dynamic_cast<const LLMCallNode&>(*node);
    EXPECT_EQ(llm.model, "from-context");
    EXPECT_EQ(llm.system_prompt, "sys");
    EXPECT_EQ(llm.provider, provider);
    EXPECT_EQ(llm.tools, std::vector<Tool*>{calc.get()});

    EXPECT_EQ(NodeFactory::instance().export_schema()["node_types"]["llm_call"],
              json::parse(kLlmCallSchema));
    EXPECT_EQ(json::parse(kLlmCallSchema).dump(-1),
              R"({"type":"object","properties":{},"description":"LLM call node. Uses the )"
              R"(NodeContext provider/model; no type-specific config fields."})");
}

}  // namespace
}  // namespace kestrune::graph
