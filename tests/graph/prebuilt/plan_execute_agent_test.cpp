/*
 * Runs the prebuilt plan-and-execute agent end to end against a scripted model, then checks the
 * node order, the channels left behind and the exact requests the model received.
 * create_plan_execute_graph takes a provider, the tools it then owns, planner, executor and
 * responder prompts, a model name and an executor turn limit. It returns an engine whose run
 * visits the planner, then the executor once per plan step, then the responder. The helpers below
 * build a one-message user input and render channels, the trace and each recorded conversation as
 * text, so each case compares whole strings.
 */
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/prebuilt/plan_execute_agent.hpp>

#include "graph/failure_text.hpp"
#include "graph/scripted_provider.hpp"
#include "graph/test_tools.hpp"

namespace kestrune::graph {
namespace {

using failure_text::failure_of;
using scripted::calls;
using scripted::says;
using scripted::ScriptedProvider;
using scripted::ScriptedReply;

// Builds a run input whose "messages" channel holds one user message. The planner takes its
// objective from that user text, as the "objective" channel in the first test shows.
RunConfig asking(const std::string& question) {
    json message = json::object();
    message["role"] = "user";
    message["content"] = question;
    RunConfig config;
    config.input = json::object();
    config.input["messages"] = json::array({message});
    return config;
}

// Reads a channel's final value from the run output as single-line JSON text, so string values
// keep their quotes, e.g. "\"what is 2 + 3?\"".
std::string channel(const RunResult& result, const char* name) {
    return result.output["channels"][name]["value"].dump(0);
}

// Joins the trace's node names with commas and no spaces; the empty check keeps a leading comma
// off, e.g. planner then responder gives "planner,responder".
std::string trace_of(const RunResult& result) {
    std::string text;
    for (const std::string& node : result.execution_trace) text += (text.empty() ? "" : ",") + node;
    return text;
}

// The conversation of every request, one line each.
std::string conversations(const ScriptedProvider& provider) {
    std::string text;
    for (const scripted::RecordedRequest& request : provider.requests()) {
        text += scripted::describe_messages(request.params.messages) + "\n";
    }
    return text;
}

// The factory takes its tools as a vector of owning pointers that is moved into the engine, so the
// engine holds each tool from then on (see the last test).
std::vector<std::unique_ptr<Tool>> tools_of(std::unique_ptr<Tool> tool) {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::move(tool));
    return tools;
}

// Sums integer arguments "a" and "b" and returns the total as text: {"a": 2, "b": 3} yields "5",
// which is the tool message the model sees.
std::unique_ptr<Tool> adder() {
    return std::make_unique<scripted::FunctionTool>("add", [](const json& arguments) {
        return std::to_string(arguments["a"].get<int>() + arguments["b"].get<int>());
    });
}

TEST(PlanExecuteAgent, RunsThePlanWithToolsAndAnswersFromTheCompletedSteps) {
    // The replies are consumed strictly in request order: the plan, a tool call then an answer for
    // step one, an answer for step two, then the final answer. One extra or absent model request
    // would misalign every later reply.
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        says("```json\n[\"add 2 and 3\", \"report it\"]\n```"),
        calls({{"c1", "add", R"({"a": 2, "b": 3})"}}),
        says("2 + 3 = 5"),
        says("reported"),
        says("The answer is 5."),
    });
    // A limit of 4 turns per step leaves room for the two turns step one needs: the tool call,
    // then the answer.
    auto engine = create_plan_execute_graph(provider, tools_of(adder()), "PLAN", "DO", "ANSWER",
                                            "model-y", 4);

    const RunResult result = engine->run(asking("what is 2 + 3?"));
    EXPECT_FALSE(result.interrupted);
    // Two plan steps give two executor visits before plan_empty turns true and routes to the
    // responder.
    EXPECT_EQ(trace_of(result), "planner,executor,executor,responder");
    EXPECT_EQ(result.output["final_response"].get<std::string>(), "The answer is 5.");
    EXPECT_EQ(channel(result, "final_response"), R"("The answer is 5.")");
    EXPECT_EQ(channel(result, "objective"), R"("what is 2 + 3?")");
    // Each executor visit removes the step it finished, so the plan ends as []. past_steps keeps
    // both steps, each paired with the text of that step's last model reply.
    EXPECT_EQ(channel(result, "plan"), "[]");
    EXPECT_EQ(
        channel(result, "past_steps"),
        R"([{"step":"add 2 and 3","result":"2 + 3 = 5"},{"step":"report it","result":"reported"}])");
    // Only the user question and the responder's answer land in "messages"; the executor's tool
    // exchange stays out of this channel.
    EXPECT_EQ(
        channel(result, "messages"),
        R"([{"role":"user","content":"what is 2 + 3?"},{"role":"assistant","content":"The answer is 5."}])");
    // Each executor request starts over from its system prompt and the step text alone, without
    // the user question. Its second turn adds the assistant call and the tool result "5". The
    // responder is asked from the objective and the completed steps, not from the conversation.
    EXPECT_EQ(
        conversations(*provider),
        "system:PLAN | user:what is 2 + 3?\n"
        "system:DO | user:add 2 and 3\n"
        "system:DO | user:add 2 and 3 | assistant:[add#c1 {\"a\": 2, \"b\": 3}] | tool(c1):5\n"
        "system:DO | user:report it\n"
        "system:ANSWER | user:Objective:\nwhat is 2 + 3?\n\nCompleted steps:\n"
        "- add 2 and 3\n  -> 2 + 3 = 5\n- report it\n  -> reported\n"
        "\nProduce the final answer for the user.\n");
    // Every request, from any node, uses the configured model name and is sent without streaming.
    for (const scripted::RecordedRequest& request : provider->requests()) {
        EXPECT_EQ(request.params.model, "model-y");
        EXPECT_FALSE(request.streamed);
    }
    // Only executor requests offer the tools: request 1 is the executor's first turn, while
    // request 0 is the planner's and request 4 the responder's.
    EXPECT_EQ(provider->requests().at(1).params.tools.size(), 1u);
    EXPECT_TRUE(provider->requests().at(0).params.tools.empty());
    EXPECT_TRUE(provider->requests().at(4).params.tools.empty());
}

// Tool trouble becomes an error tool message rather than an exception, so the executor's next turn
// still runs and the run reaches the responder.
TEST(PlanExecuteAgent, AFailingToolIsShownToTheModelAndTheRunGoesOn) {
    // The plan has one step, and the executor's first reply makes three calls: to a tool that
    // throws, to an unknown name, and with unparseable arguments.
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        says(R"(["divide"])"),
        calls({{"c1", "divide", "{}"}, {"c2", "nothing", "{}"}, {"c3", "divide", "{oops"}}),
        says("could not divide"),
        says("Sorry."),
    });
    auto engine = create_plan_execute_graph(
        provider, tools_of(scripted::throwing_tool("divide", "division by \"zero\"")), "", "", "",
        "m", 2);

    const RunResult result = engine->run(asking("divide"));
    EXPECT_EQ(channel(result, "past_steps"), R"([{"step":"divide","result":"could not divide"}])");
    // With empty prompts there is no system message, so the second executor request holds the user
    // step, the assistant calls and three tool answers: five messages.
    const std::vector<ChatMessage> second = provider->requests().at(2).params.messages;
    ASSERT_EQ(second.size(), 5u);
    // The exception text is wrapped as the JSON "error" field, with its quotes escaped.
    EXPECT_EQ(second[2].content, R"({"error":"division by \"zero\""})");
    // An unknown tool name yields "Tool not found: " followed by that name.
    EXPECT_EQ(second[3].content, R"({"error":"Tool not found: nothing"})");
    // For the arguments "{oops" only a non-empty error text is checked; the answer is still tied
    // to call c3.
    EXPECT_FALSE(json::parse(second[4].content)["error"].get<std::string>().empty());
    EXPECT_EQ(second[4].tool_call_id, "c3");
    EXPECT_EQ(result.output["final_response"].get<std::string>(), "Sorry.");
}

TEST(PlanExecuteAgent, AReplyWithoutAPlanGoesStraightToTheResponder) {
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<ScriptedReply>{says("I would rather just answer."), says("Hello!")});
    auto engine = create_plan_execute_graph(provider, {}, "", "", "", "m", 3);

    const RunResult result = engine->run(asking("hi"));
    // A reply with no recognisable list leaves the plan empty, so the planner routes straight to
    // the responder and no executor runs.
    EXPECT_EQ(trace_of(result), "planner,responder");
    EXPECT_EQ(channel(result, "plan"), "[]");
    EXPECT_EQ(channel(result, "past_steps"), "[]");
    // With empty prompts neither request has a system line; the responder text still carries an
    // empty completed-steps section.
    EXPECT_EQ(
        conversations(*provider),
        "user:hi\n"
        "user:Objective:\nhi\n\nCompleted steps:\n\nProduce the final answer for the user.\n");
}

// When the engine's step budget runs out, run returns normally with the channels written so far
// and no final_response. Each expected outcome below is a normal result, never failure text.
TEST(PlanExecuteAgent, TheStepBudgetStopsTheRunSilentlyWithTheStepsDoneSoFar) {
    struct Case {
        std::string label;
        int max_steps;
        std::string outcome;
    };
    // Three steps need 1 planner + 3 executor + 1 responder = 5 node visits. A budget of 1 stops
    // after the planner with the full plan, 3 stops with step "c" still planned, and 5 reaches the
    // answer.
    const std::vector<Case> cases = {
        {"after the planner", 1, R"(trace=planner plan=["a","b","c"] past=[] answer=none)"},
        {"after two executor visits", 3,
         R"(trace=planner,executor,executor plan=["c"] past=[{"step":"a","result":""},{"step":"b","result":""}] answer=none)"},
        {"a budget of exactly n + 2 steps answers", 5,
         R"(trace=planner,executor,executor,executor,responder plan=[] past=[{"step":"a","result":""},{"step":"b","result":""},{"step":"c","result":""}] answer="done")"},
    };
    for (const Case& c : cases) {
        // The numbered reply "1. a\n2. b\n3. c" parses to ["a","b","c"]; the second reply is only
        // reached by the responder.
        auto provider = std::make_shared<ScriptedProvider>(
            std::vector<ScriptedReply>{says("1. a\n2. b\n3. c"), says("done")});
        // No turns for the executor: every step is recorded at once.
        auto engine = create_plan_execute_graph(provider, {}, "", "", "", "m", 0);
        RunConfig config = asking("go");
        config.max_steps = c.max_steps;
        std::string outcome;
        // Any exception is turned into its failure text, so an unexpected throw shows up as an
        // outcome mismatch labelled with the case.
        try {
            const RunResult result = engine->run(config);
            outcome =
                "trace=" + trace_of(result) + " plan=" + channel(result, "plan") +
                " past=" + channel(result, "past_steps") + " answer=" +
                (result.output.contains("final_response") ? result.output["final_response"].dump(0)
                                                          : std::string("none"));
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

// 48 steps plus the planner and the responder make 50 node visits. These must fit the default
// budget, since max_steps is left unset here.
TEST(PlanExecuteAgent, ALongPlanIsWorkedOffWithinTheDefaultBudget) {
    std::string plan;
    // The lines read "- step N", and the step texts come back without the bullet, as step 48
    // shows.
    for (int i = 1; i <= 48; ++i) plan += "- step " + std::to_string(i) + "\n";
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<ScriptedReply>{says(plan), says("all done")});
    auto engine = create_plan_execute_graph(provider, {}, "", "", "", "m", 0);

    const RunResult result = engine->run(asking("go"));
    EXPECT_EQ(result.execution_trace.size(), 50u);
    EXPECT_EQ(result.output["channels"]["past_steps"]["value"].size(), 48u);
    EXPECT_EQ(result.output["channels"]["past_steps"]["value"][47]["step"].get<std::string>(),
              "step 48");
    EXPECT_EQ(result.output["final_response"].get<std::string>(), "all done");
}

// The third model call, the executor's turn on step "two", throws. The checkpoint still records
// step one as done and keeps "two" in the plan.
TEST(PlanExecuteAgent, AFailedRunKeepsEveryStepDoneBeforeItInItsCheckpoints) {
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<ScriptedReply>{says(R"(["one", "two"])"), says("first done"),
                                   scripted::fails(std::runtime_error("model went away"))});
    auto engine = create_plan_execute_graph(provider, {}, "", "", "", "m", 2);
    // A store plus a thread id let get_state read back the last saved channels for thread "t"
    // after run has thrown.
    engine->set_checkpoint_store(std::make_shared<InMemoryCheckpointStore>());
    RunConfig config = asking("go");
    config.thread_id = "t";

    std::string failure;
    try {
        engine->run(config);
    } catch (...) {
        failure = failure_of(std::current_exception());
    }
    // The model's exception leaves run with its type and message unchanged.
    EXPECT_EQ(failure, "std::runtime_error: model went away");
    const std::optional<json> state = engine->get_state("t");
    ASSERT_TRUE(state.has_value());
    const json channels = (*state)["channels"];
    EXPECT_EQ(channels["past_steps"]["value"].dump(0), R"([{"step":"one","result":"first done"}])");
    EXPECT_EQ(channels["plan"]["value"].dump(0), R"(["two"])");
}

// With no provider the planner throws at its model call. With max_retries 1 the node is tried
// twice and each failed attempt emits a node_error event.
TEST(PlanExecuteAgent, ANullProviderFailsTheFirstNodeThroughItsRetryPolicy) {
    auto engine = create_plan_execute_graph(nullptr, {}, "", "", "", "m", 2);
    RetryPolicy retry;
    retry.max_retries = 1;
    // A zero initial delay keeps the retry from waiting.
    retry.initial_delay_ms = 0;
    engine->set_node_retry_policy("planner", retry);

    std::vector<std::string> errors;
    std::string failure;
    try {
        engine->run_stream(asking("go"), [&errors](const GraphEvent& event) {
            if (event.type == GraphEventType::node_error) errors.push_back(event.data.dump(0));
        });
    } catch (...) {
        failure = failure_of(std::current_exception());
    }
    EXPECT_EQ(failure, "std::runtime_error: node 'planner' has no provider");
    ASSERT_EQ(errors.size(), 2u);
    // The last event reports the attempt count, and the final exception matches the node's own
    // error text.
    EXPECT_EQ(errors.back(), R"({"error":"node 'planner' has no provider","attempts":2})");
}

// Two engines keep their own planner prompts, and the tools handed to one engine are destroyed
// only when that engine is released.
TEST(PlanExecuteAgent, EachEngineKeepsItsOwnPromptsAndOwnsItsTools) {
    auto first_model =
        std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{says("[]"), says("a")});
    auto second_model =
        std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{says("[]"), says("b")});
    bool tool_destroyed = false;
    // Sets the caller's flag from its destructor, which shows exactly when the engine frees the
    // tool.
    struct Watched : scripted::FunctionTool {
        explicit Watched(bool& flag)
            : FunctionTool("w", [](const json&) { return ""; }), flag_(flag) {}
        ~Watched() override { flag_ = true; }
        bool& flag_;
    };
    auto first = create_plan_execute_graph(
        first_model, tools_of(std::make_unique<Watched>(tool_destroyed)), "FIRST", "", "", "m", 1);
    auto second = create_plan_execute_graph(second_model, {}, "SECOND", "", "", "m", 1);

    first->run(asking("x"));
    second->run(asking("y"));
    EXPECT_EQ(first_model->requests().at(0).params.messages.at(0).content, "FIRST");
    EXPECT_EQ(second_model->requests().at(0).params.messages.at(0).content, "SECOND");

    // Running the engine does not free its tools; resetting the engine does.
    EXPECT_FALSE(tool_destroyed);
    first.reset();
    EXPECT_TRUE(tool_destroyed);
}

}  // namespace
}  // namespace kestrune::graph
