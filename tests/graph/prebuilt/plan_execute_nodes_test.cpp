/*
 * Unit-tests the planner, executor and responder nodes, and the responder's request text, one node
 * run at a time on a state that already holds the agent's channels. Each node reads channels,
 * calls its provider once or in a tool loop, and returns channel writes. writes_of renders these
 * writes as text, and requests_of renders every recorded request. The fixture gives the run a
 * cancel token, so tests can check that each request carries it and none streams. Failures are
 * captured as text, so successful writes and thrown errors compare as plain strings.
 */
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/prebuilt/detail/plan_execute_nodes.hpp>

#include "graph/failure_text.hpp"
#include "graph/node_harness.hpp"
#include "graph/prebuilt/plan_execute_state.hpp"
#include "graph/scripted_provider.hpp"
#include "graph/test_tools.hpp"

namespace kestrune::graph::detail {
namespace {

using failure_text::failure_of;
using node_harness::run_node;
using scripted::calls;
using scripted::FunctionTool;
using scripted::says;
using scripted::ScriptedProvider;

// "channel=value" per write, in order, values as compact JSON.
std::string writes_of(const NodeResult& result) {
    // Writes appear in the node's own order; a command or sends add only a marker, and a result
    // with neither writes nor extras reads "(no writes)".
    std::string text;
    for (const ChannelWrite& write : result.writes) {
        if (!text.empty()) text += " ";
        text += write.channel + "=" + write.value.dump(0);
    }
    if (result.command || !result.sends.empty()) text += " (and a command or sends)";
    return text.empty() ? "(no writes)" : text;
}

// Every request the model received, one line each.
std::string requests_of(const ScriptedProvider& provider) {
    std::string text;
    for (const scripted::RecordedRequest& request : provider.requests()) {
        text += scripted::describe_request(request.params) + "\n";
    }
    return text;
}

std::shared_ptr<ScriptedProvider> model(std::vector<scripted::ScriptedReply> script) {
    return std::make_shared<ScriptedProvider>(std::move(script));
}

// Nodes run on a state declared with the agent's channels, under a run with a cancel token.
class PlanExecuteNodes : public testing::Test {
  protected:
    // The cancel token is set once per fixture, so every request can be compared against this same
    // token.
    PlanExecuteNodes() {
        declare_plan_execute_channels(state);
        context.cancel_token = std::make_shared<CancelToken>();
    }

    void set(const std::string& channel, const std::string& json_text) {
        state.write(channel, json::parse(json_text));
    }

    // Turns a thrown exception into its failure text, so a test compares either outcome as one
    // string.
    std::string outcome_of(GraphNode& node) {
        try {
            return writes_of(run_node(node, state, context));
        } catch (...) {
            return failure_of(std::current_exception());
        }
    }

    // Every request carried the run's token and none streamed.
    void expect_run_token_and_no_streaming(const ScriptedProvider& provider) {
        for (const scripted::RecordedRequest& request : provider.requests()) {
            EXPECT_EQ(request.params.cancel_token, context.cancel_token);
            EXPECT_FALSE(request.streamed);
        }
    }

    GraphState state;
    RunContext context;
};

// The planner drops every system message but keeps tool calls and tool messages. The objective is
// the last user message, "plan my trip", not the first. The numbered lines after the "Plan:"
// header become the plan.
TEST_F(PlanExecuteNodes, PlannerSendsItsPromptAndTheConversationWithoutItsSystemMessages) {
    set("messages", R"([
        {"role": "system", "content": "an older system text"},
        {"role": "user", "content": "first request"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "look", "arguments": "{}"}]},
        {"role": "tool", "content": "seen", "tool_call_id": "c1", "tool_name": "look"},
        {"role": "user", "content": "plan my trip"},
        {"role": "assistant", "content": "sure"}])");
    auto provider = model({says("Plan:\n1. book flights\n2. book hotel")});
    PlannerNode planner("planner", provider, "model-x", "PLAN IT");

    EXPECT_EQ(outcome_of(planner),
              R"(objective="plan my trip" plan=["book flights","book hotel"])");
    // Node requests carry temperature 0.7, max_tokens -1 and null extra, and the planner offers no
    // tools.
    EXPECT_EQ(requests_of(*provider),
              "model=model-x tools= temperature=0.700000 max_tokens=-1 extra=null messages="
              "system:PLAN IT | user:first request | assistant:[look#c1 {}] | tool(c1):seen | "
              "user:plan my trip | assistant:sure\n");
    // The tool message keeps its tool_name when it is passed on to the model.
    EXPECT_EQ(provider->requests().at(std::size_t{0}).params.messages.at(3).tool_name, "look");
    expect_run_token_and_no_streaming(*provider);
}

TEST_F(PlanExecuteNodes, PlannerWithoutUserMessageOrPromptStillAsksAndMayFindNoPlan) {
    set("messages", R"([{"role": "assistant", "content": "hello"}])");
    auto provider = model({says("Nothing to plan.")});
    PlannerNode planner("planner", provider, "m", "");

    // With no user message the objective is "", and a reply without a list still writes an empty
    // plan.
    EXPECT_EQ(outcome_of(planner), R"(objective="" plan=[])");
    EXPECT_EQ(requests_of(*provider),
              "model=m tools= temperature=0.700000 max_tokens=-1 extra=null "
              "messages=assistant:hello\n");
}

// Adds two tools: one echoes its arguments, the other throws a std::runtime_error whose text holds
// a quote and a newline, which checks escaping.
class Executor : public PlanExecuteNodes {
  protected:
    Executor()
        : lookup("lookup", [](const json& arguments) { return "looked up " + arguments.dump(0); }),
          broken("broken",
                 [](const json&) -> std::string { throw std::runtime_error("bad \"quote\"\n"); }) {}

    FunctionTool lookup;
    FunctionTool broken;
};

TEST_F(Executor, AnswerWithoutToolsRecordsTheFirstStepAndKeepsTheRest) {
    set("plan", R"(["first", "second"])");
    auto provider = model({says("done first")});
    ExecutorNode executor("executor", provider, {&lookup}, "m", "EXEC", 5);

    // Only the first step is taken and recorded with the reply text; the rest of the plan stays in
    // order.
    EXPECT_EQ(outcome_of(executor),
              R"(plan=["second"] past_steps=[{"step":"first","result":"done first"}])");
    EXPECT_EQ(requests_of(*provider),
              "model=m tools=lookup temperature=0.700000 max_tokens=-1 extra=null "
              "messages=system:EXEC | user:first\n");
    expect_run_token_and_no_streaming(*provider);
}

TEST_F(Executor, ToolLoopAnswersEveryCallInOrderAndShowsFailuresToTheModel) {
    set("plan", R"(["find x", 5, {"k": [1]}])");
    // The parse error text comes from the same JSON library, so the expected tool message matches
    // the executor's text character for character.
    std::string parse_error;
    try {
        json::parse("not json");
    } catch (const json::parse_error& e) {
        parse_error = e.what();
    }
    // One reply with six calls: a success, an unknown name, unparseable arguments, a throwing
    // tool, array arguments and an empty name. Each call is answered by one tool message, in call
    // order.
    auto provider = model({
        calls({{"c1", "lookup", R"({"q":"x"})"},
               {"c2", "missing", "{}"},
               {"c3", "lookup", "not json"},
               {"c4", "broken", "{}"},
               {"c5", "lookup", "[2]"},
               {"c6", "", "{}"}},
              "working"),
        says("x is found"),
    });
    ExecutorNode executor("executor", provider, {&lookup, &broken}, "m", "", 3);

    EXPECT_EQ(outcome_of(executor),
              R"(plan=[5,{"k":[1]}] past_steps=[{"step":"find x","result":"x is found"}])");
    // lookup ran only for calls whose arguments parsed; "[2]" counts even though it is not an
    // object, while "not json" never reached the tool.
    EXPECT_EQ(lookup.call_arguments(), (std::vector<std::string>{R"({"q":"x"})", "[2]"}));
    // The second request repeats the step, then the assistant's text and calls, then the six tool
    // answers.
    EXPECT_EQ(requests_of(*provider),
              "model=m tools=lookup,broken temperature=0.700000 max_tokens=-1 extra=null "
              "messages=user:find x\n"
              "model=m tools=lookup,broken temperature=0.700000 max_tokens=-1 extra=null "
              "messages=user:find x | "
              "assistant:working[lookup#c1 {\"q\":\"x\"}][missing#c2 {}][lookup#c3 not json]"
              "[broken#c4 {}][lookup#c5 [2]][#c6 {}] | "
              "tool(c1):looked up {\"q\":\"x\"} | "
              "tool(c2):{\"error\":\"Tool not found: missing\"} | "
              "tool(c3):{\"error\":\"" +
                  parse_error +
                  "\"} | "
                  "tool(c4):{\"error\":\"bad \\\"quote\\\"\\n\"} | "
                  "tool(c5):looked up [2] | "
                  "tool(c6):{\"error\":\"Tool not found: \"}\n");
    const std::vector<ChatMessage> second = provider->requests().at(1).params.messages;
    // Tool messages name the tool that was called, and error contents read back as JSON.
    EXPECT_EQ(second.at(3).tool_name, "missing");
    EXPECT_EQ(json::parse(second.at(5).content)["error"].get<std::string>(), "bad \"quote\"\n");
}

TEST_F(Executor, TurnBudgetAndPlanShapes) {
    struct Case {
        std::string label;
        std::string plan;  // JSON text, or "" to leave the channel unset
        int max_iter;
        int replies_with_a_call;  // scripted tool-calling replies before a plain answer
        std::string outcome;
    };
    // The budget counts model calls per step. With 1 turn and a tool-calling reply the tool still
    // runs, but the result is "" because no answer followed. With 3 turns and 2 tool replies, the
    // third call answers. A budget of 0 or below records the step with "" without calling the
    // model. A step that is not a string is recorded as "". An empty, unset or non-array plan
    // writes nothing.
    const std::vector<Case> cases = {
        {"out of turns while tools are still asked for", R"(["s"])", 1, 5,
         R"(plan=[] past_steps=[{"step":"s","result":""}] calls=1 tool_runs=1)"},
        {"the last allowed turn answers", R"(["s"])", 3, 2,
         R"(plan=[] past_steps=[{"step":"s","result":"answer"}] calls=3 tool_runs=2)"},
        {"no turns at all", R"(["s", "t"])", 0, 0,
         R"(plan=["t"] past_steps=[{"step":"s","result":""}] calls=0 tool_runs=0)"},
        {"negative turn budget", R"(["s"])", -2, 0,
         R"(plan=[] past_steps=[{"step":"s","result":""}] calls=0 tool_runs=0)"},
        {"a step that is no string", R"([{"do": 1}, "t"])", 1, 0,
         R"(plan=["t"] past_steps=[{"step":"","result":"answer"}] calls=1 tool_runs=0)"},
        {"a plan of null", "[null]", 1, 0,
         R"(plan=[] past_steps=[{"step":"","result":"answer"}] calls=1 tool_runs=0)"},
        {"an empty plan", "[]", 5, 0, "(no writes) calls=0 tool_runs=0"},
        {"no plan yet", "", 5, 0, "(no writes) calls=0 tool_runs=0"},
        {"a plan that is no array", R"("do it")", 5, 0, "(no writes) calls=0 tool_runs=0"},
    };
    for (const Case& c : cases) {
        // A fresh state and a fresh tool for each case keep plans and call counts from carrying
        // over.
        GraphState fresh;
        declare_plan_execute_channels(fresh);
        if (!c.plan.empty()) fresh.write("plan", json::parse(c.plan));
        std::vector<scripted::ScriptedReply> script;
        for (int i = 0; i < c.replies_with_a_call; ++i)
            script.push_back(calls({{"c", "lookup", "{}"}}));
        script.push_back(says("answer"));
        auto provider = model(std::move(script));
        FunctionTool tool("lookup", [](const json&) { return "ok"; });
        ExecutorNode executor("executor", provider, {&tool}, "m", "", c.max_iter);

        std::string outcome;
        try {
            outcome = writes_of(run_node(executor, fresh, context));
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        outcome += " calls=" + std::to_string(provider->request_count()) +
                   " tool_runs=" + std::to_string(tool.call_arguments().size());
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

TEST_F(Executor, OnlyNonStandardToolFailuresAndModelFailuresLeaveTheNode) {
    set("plan", R"(["s"])");
    auto odd = scripted::non_std_throwing_tool("odd");
    ExecutorNode with_odd_tool("executor", model({calls({{"c", "odd", "{}"}})}), {odd.get()}, "m",
                               "", 2);
    // A tool exception that is not derived from std::exception leaves the node, unlike the
    // standard ones shown as error messages above.
    EXPECT_THROW(run_node(with_odd_tool, state, context), scripted::NotAStdException);

    ExecutorNode model_down("executor", model({scripted::fails(std::runtime_error("model down"))}),
                            {&lookup}, "m", "", 2);
    // A model failure passes out of the node with its type and text.
    EXPECT_EQ(outcome_of(model_down), "std::runtime_error: model down");
}

TEST_F(PlanExecuteNodes, ResponderAsksFromObjectiveAndStepsAndAppendsItsAnswer) {
    set("messages", R"([{"role": "user", "content": "plan my trip"}])");
    set("objective", R"("plan my trip")");
    set("past_steps", R"([{"step": "book flights", "result": "booked"}, 7,
                          {"step": 1, "result": "hotel ok"}, {"result": "no step"}])");
    auto provider = model({says("All set.")});
    ResponderNode responder("responder", provider, "m", "RESPOND");

    // The responder writes final_response and a one-element messages list holding the assistant
    // answer.
    const NodeResult result = run_node(responder, state, context);
    EXPECT_EQ(writes_of(result),
              R"(final_response="All set." messages=[{"role":"assistant","content":"All set."}])");
    EXPECT_EQ(requests_of(*provider),
              "model=m tools= temperature=0.700000 max_tokens=-1 extra=null messages="
              "system:RESPOND | "
              "user:Objective:\nplan my trip\n\nCompleted steps:\n"
              "- book flights\n  -> booked\n"
              "- \n  -> \n"
              "- \n  -> hotel ok\n"
              "- \n  -> no step\n"
              "\nProduce the final answer for the user.\n");
    expect_run_token_and_no_streaming(*provider);

    // Applying the writes through the channels' reducers appends the answer after the user message
    // instead of replacing the conversation.
    state.apply_writes(result.writes);
    EXPECT_EQ(
        state.get("messages").dump(0),
        R"([{"role":"user","content":"plan my trip"},{"role":"assistant","content":"All set."}])");
}

TEST(ResponderRequestText, EmptyOrMistypedInputsGiveEmptyParts) {
    struct Case {
        std::string label;
        std::string objective;
        std::string past_steps;
        std::string text;
    };
    // The text is "Objective:\n", the objective, "\n\nCompleted steps:\n", one "- step\n  ->
    // result\n" per step, then "\nProduce the final answer for the user.". A non-string objective
    // or a non-array list of steps adds no text.
    const std::vector<Case> cases = {
        {"no steps", R"("obj")", "[]",
         "Objective:\nobj\n\nCompleted steps:\n\nProduce the final answer for the user."},
        {"objective no string, steps no array", "3", R"({"step": "a"})",
         "Objective:\n\n\nCompleted steps:\n\nProduce the final answer for the user."},
        {"both null", "null", "null",
         "Objective:\n\n\nCompleted steps:\n\nProduce the final answer for the user."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(responder_request_text(json::parse(c.objective), json::parse(c.past_steps)),
                  c.text)
            << c.label;
    }
}

TEST_F(PlanExecuteNodes, ANodeWithoutProviderFailsAtItsModelCall) {
    set("messages", R"([{"role": "user", "content": "go"}])");
    set("plan", R"(["s"])");
    // Each node without a provider fails only when it reaches its model call, and the error names
    // the node.
    PlannerNode planner("my planner", nullptr, "m", "");
    ExecutorNode executor("my executor", nullptr, {}, "m", "", 2);
    ExecutorNode no_turns("idle executor", nullptr, {}, "m", "", 0);
    ResponderNode responder("my responder", nullptr, "m", "");

    EXPECT_EQ(outcome_of(planner), "std::runtime_error: node 'my planner' has no provider");
    EXPECT_EQ(outcome_of(executor), "std::runtime_error: node 'my executor' has no provider");
    EXPECT_EQ(outcome_of(responder), "std::runtime_error: node 'my responder' has no provider");
    // Without a turn there is no model call to fail.
    EXPECT_EQ(outcome_of(no_turns), R"(plan=[] past_steps=[{"step":"s","result":""}])");
}

}  // namespace
}  // namespace kestrune::graph::detail
