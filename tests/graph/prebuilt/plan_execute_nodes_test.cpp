#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/prebuilt/detail/plan_execute_nodes.hpp>

#include "graph/failure_text.hpp"
#include "graph/prebuilt/plan_execute_fixtures.hpp"

namespace kestrune::graph {
namespace {

using namespace plan_execute_fixtures;
using failure_text::failure_of;

// "channel=value" per write, in order, values as compact JSON.
std::string writes_of(const NodeResult& result) {
    std::string text;
    for (const ChannelWrite& write : result.writes) {
        if (!text.empty()) text += " ";
        text += write.channel + "=" + write.value.dump(0);
    }
    if (result.command || !result.sends.empty()) text += " (and a command or sends)";
    return text.empty() ? "(no writes)" : text;
}

std::string all_requests(const ScriptedProvider& provider) {
    std::string text;
    for (const CompletionParams& params : provider.requests()) text += "--\n" + describe(params);
    return text;
}

// A node run on a state declared with the agent's channels, under a run with a cancel token.
class PlanExecuteNodes : public testing::Test {
  protected:
    PlanExecuteNodes() {
        declare_plan_execute_channels(state);
        context.cancel_token = std::make_shared<CancelToken>();
    }

    void set(const std::string& channel, const std::string& json_text) {
        state.write(channel, json::parse(json_text));
    }

    NodeResult run(GraphNode& node) {
        return run_sync(node.run(NodeInput{&state, &context, nullptr}));
    }

    std::string outcome_of(GraphNode& node) {
        try {
            return writes_of(run(node));
        } catch (...) {
            return failure_of(std::current_exception());
        }
    }

    GraphState state;
    RunContext context;
};

TEST_F(PlanExecuteNodes, PlannerSendsItsPromptAndTheConversationWithoutItsSystemMessages) {
    set("messages", R"([
        {"role": "system", "content": "an older system text"},
        {"role": "user", "content": "first request"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "look", "arguments": "{}"}]},
        {"role": "tool", "content": "seen", "tool_call_id": "c1", "tool_name": "look"},
        {"role": "user", "content": "plan my trip"},
        {"role": "assistant", "content": "sure"}])");
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedProvider::Step>{
        ScriptedProvider::says(assistant("Plan:\n1. book flights\n2. book hotel"))});
    PlannerNode planner("planner", provider, "model-x", "PLAN IT");

    EXPECT_EQ(outcome_of(planner),
              R"(objective="plan my trip" plan=["book flights","book hotel"])");
    EXPECT_EQ(all_requests(*provider),
              "--\n"
              "system: PLAN IT\n"
              "user: first request\n"
              "assistant:  [calls: c1=look({})]\n"
              "tool: seen [answers c1 as look]\n"
              "user: plan my trip\n"
              "assistant: sure\n");
    const CompletionParams sent = provider->requests().at(std::size_t{0});
    EXPECT_EQ(sent.model, "model-x");
    EXPECT_EQ(sent.temperature, 0.7f);
    EXPECT_EQ(sent.max_tokens, -1);
    EXPECT_EQ(sent.cancel_token, context.cancel_token);
    EXPECT_TRUE(sent.extra.is_null());
}

TEST_F(PlanExecuteNodes, PlannerWithoutUserMessageOrPromptStillAsksAndMayFindNoPlan) {
    set("messages", R"([{"role": "assistant", "content": "hello"}])");
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedProvider::Step>{
        ScriptedProvider::says(assistant("Nothing to plan."))});
    PlannerNode planner("planner", provider, "m", "");

    EXPECT_EQ(outcome_of(planner), R"(objective="" plan=[])");
    EXPECT_EQ(all_requests(*provider), "--\nassistant: hello\n");
}

class Executor : public PlanExecuteNodes {
  protected:
    Executor()
        : lookup("lookup",
                 [this](const json& arguments) {
                     log += "lookup" + arguments.dump(0) + ";";
                     return "looked up " + arguments.dump(0);
                 }),
          broken("broken", [this](const json&) -> std::string {
              log += "broken;";
              throw std::runtime_error("bad \"quote\"\n");
          }) {}

    std::shared_ptr<ScriptedProvider> scripted(std::vector<ScriptedProvider::Step> script) {
        return std::make_shared<ScriptedProvider>(std::move(script));
    }

    std::string log;
    FunctionTool lookup;
    FunctionTool broken;
};

TEST_F(Executor, AnswerWithoutToolsRecordsTheFirstStepAndKeepsTheRest) {
    set("plan", R"(["first", "second"])");
    auto provider = scripted({ScriptedProvider::says(assistant("done first"))});
    ExecutorNode executor("executor", provider, {&lookup}, "m", "EXEC", 5);

    EXPECT_EQ(outcome_of(executor),
              R"(plan=["second"] past_steps=[{"step":"first","result":"done first"}])");
    EXPECT_EQ(all_requests(*provider), "--\nsystem: EXEC\nuser: first\ntools: lookup\n");
    EXPECT_EQ(provider->requests().at(std::size_t{0}).cancel_token, context.cancel_token);
}

TEST_F(Executor, ToolLoopAnswersEveryCallInOrderAndShowsFailuresToTheModel) {
    set("plan", R"(["find x", 5, {"k": [1]}])");
    std::string parse_error;
    try {
        json::parse("not json");
    } catch (const json::parse_error& e) {
        parse_error = e.what();
    }
    auto provider = scripted({
        ScriptedProvider::says(assistant("working", {{"c1", "lookup", R"({"q":"x"})"},
                                                     {"c2", "missing", "{}"},
                                                     {"c3", "lookup", "not json"},
                                                     {"c4", "broken", "{}"}})),
        ScriptedProvider::says(assistant("x is found")),
    });
    ExecutorNode executor("executor", provider, {&lookup, &broken}, "m", "", 3);

    EXPECT_EQ(outcome_of(executor),
              R"(plan=[5,{"k":[1]}] past_steps=[{"step":"find x","result":"x is found"}])");
    EXPECT_EQ(log, R"(lookup{"q":"x"};broken;)");
    EXPECT_EQ(all_requests(*provider),
              "--\n"
              "user: find x\n"
              "tools: lookup broken\n"
              "--\n"
              "user: find x\n"
              "assistant: working [calls: c1=lookup({\"q\":\"x\"}) c2=missing({}) "
              "c3=lookup(not json) c4=broken({})]\n"
              "tool: looked up {\"q\":\"x\"} [answers c1 as lookup]\n"
              "tool: {\"error\":\"Tool not found: missing\"} [answers c2 as missing]\n"
              "tool: {\"error\":\"" + parse_error + "\"} [answers c3 as lookup]\n"
              "tool: {\"error\":\"bad \\\"quote\\\"\\n\"} [answers c4 as broken]\n"
              "tools: lookup broken\n");
    // Every error content is a JSON object the model can read back.
    const CompletionParams second = provider->requests().at(1);
    EXPECT_EQ(json::parse(second.messages.at(5).content)["error"].get<std::string>(),
              "bad \"quote\"\n");
}

TEST_F(Executor, TurnBudgetAndPlanShapes) {
    struct Case {
        std::string label;
        std::string plan;  // JSON text, or "" to leave the channel unset
        int max_iter;
        int replies_with_a_call;  // scripted tool-calling replies before a plain answer
        std::string outcome;
    };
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
        {"an empty plan", "[]", 5, 0, "(no writes) calls=0 tool_runs=0"},
        {"no plan yet", "", 5, 0, "(no writes) calls=0 tool_runs=0"},
        {"a plan that is no array", R"("do it")", 5, 0, "(no writes) calls=0 tool_runs=0"},
    };
    for (const Case& c : cases) {
        GraphState fresh;
        declare_plan_execute_channels(fresh);
        if (!c.plan.empty()) fresh.write("plan", json::parse(c.plan));
        std::vector<ScriptedProvider::Step> script;
        for (int i = 0; i < c.replies_with_a_call; ++i) {
            script.push_back(ScriptedProvider::says(assistant("", {{"c", "lookup", "{}"}})));
        }
        script.push_back(ScriptedProvider::says(assistant("answer")));
        auto provider = scripted(std::move(script));
        FunctionTool tool("lookup", [](const json&) { return "ok"; });
        ExecutorNode executor("executor", provider, {&tool}, "m", "", c.max_iter);

        std::string outcome;
        try {
            outcome = writes_of(run_sync(executor.run(NodeInput{&fresh, &context, nullptr})));
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        outcome += " calls=" + std::to_string(provider->requests().size()) +
                   " tool_runs=" + std::to_string(tool.calls);
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

TEST_F(Executor, OnlyNonStandardToolFailuresAndModelFailuresLeaveTheNode) {
    set("plan", R"(["s"])");
    FunctionTool odd("odd", [](const json&) -> std::string { throw 42; });
    auto calls_odd = scripted({ScriptedProvider::says(assistant("", {{"c", "odd", "{}"}}))});
    ExecutorNode with_odd_tool("executor", calls_odd, {&odd}, "m", "", 2);
    EXPECT_THROW(run(with_odd_tool), int);

    ExecutorNode model_down("executor", scripted({ScriptedProvider::fails("model down")}),
                            {&lookup}, "m", "", 2);
    EXPECT_EQ(outcome_of(model_down), "std::runtime_error: model down");
}

TEST_F(PlanExecuteNodes, ResponderAsksFromObjectiveAndStepsAndAppendsItsAnswer) {
    set("messages", R"([{"role": "user", "content": "plan my trip"}])");
    set("objective", R"("plan my trip")");
    set("past_steps", R"([{"step": "book flights", "result": "booked"}, 7,
                          {"step": 1, "result": "hotel ok"}, {"result": "no step"}])");
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedProvider::Step>{
        ScriptedProvider::says(assistant("All set."))});
    ResponderNode responder("responder", provider, "m", "RESPOND");

    const NodeResult result = run(responder);
    EXPECT_EQ(writes_of(result),
              R"(final_response="All set." messages=[{"role":"assistant","content":"All set."}])");
    EXPECT_EQ(all_requests(*provider),
              "--\n"
              "system: RESPOND\n"
              "user: Objective:\nplan my trip\n\nCompleted steps:\n"
              "- book flights\n  -> booked\n"
              "- \n  -> \n"
              "- \n  -> hotel ok\n"
              "- \n  -> no step\n"
              "\nProduce the final answer for the user.\n");
    EXPECT_EQ(provider->requests().at(std::size_t{0}).cancel_token, context.cancel_token);

    state.apply_writes(result.writes);
    EXPECT_EQ(state.get("messages").dump(0),
              R"([{"role":"user","content":"plan my trip"},{"role":"assistant","content":"All set."}])");
}

TEST(ResponderRequestText, EmptyOrMistypedInputsGiveEmptyParts) {
    struct Case {
        std::string label;
        std::string objective;
        std::string past_steps;
        std::string text;
    };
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
}  // namespace kestrune::graph
