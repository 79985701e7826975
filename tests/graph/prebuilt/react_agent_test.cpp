/*
 * Tests the ReAct agent that create_react_graph builds: an "llm" node calls the model, a
 * conditional edge on has_tool_calls routes either to "tools" or to the end, and "tools" loops
 * back to "llm". ScriptedProvider plays back scripted replies and records each request it
 * receives. Tests therefore check both the final state of a run and exactly what each model call
 * was sent, with describe_messages turning a conversation into one line. Further cases cover
 * streaming, tool errors, approving a paused tool call through a checkpoint store, text that is
 * not UTF-8, the step budget, retries, concurrent tool calls and who owns the tools.
 */
#include <kestrune/graph/prebuilt/react_agent.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kestrune/core/history.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include "graph/failure_text.hpp"
#include "graph/scripted_provider.hpp"
#include "graph/test_tools.hpp"

namespace kestrune::graph {
namespace {

using scripted::calls;
using scripted::describe_messages;
using scripted::RecordedRequest;
using scripted::says;
using scripted::ScriptedProvider;
using scripted::ScriptedReply;

// Builds a RunConfig whose input holds a "messages" array with a single user message; all other
// fields keep their defaults.
RunConfig asking(const std::string& question) {
    RunConfig config;
    config.input = json::object();
    json user = json::object();
    user["role"] = "user";
    user["content"] = question;
    config.input["messages"] = json::array({user});
    return config;
}

// The conversation a run ended with.
std::string conversation_of(const RunResult& result) {
    // Reads the stored messages from output["channels"]["messages"]["value"] and converts each
    // back to a ChatMessage, so the result can be compared as the same one-line text used for
    // requests.
    std::vector<ChatMessage> messages;
    const json stored = result.output["channels"]["messages"]["value"];
    for (std::size_t i = 0; i < stored.size(); ++i) {
        ChatMessage message;
        message_from_json(stored[i], message);
        messages.push_back(message);
    }
    return describe_messages(messages);
}

// Gives "(none)" when the output has no "final_response" key, as happens when a run stops after
// "tools" or runs no node at all.
std::string final_response_of(const RunResult& result) {
    return result.output.contains("final_response")
               ? result.output["final_response"].get<std::string>()
               : "(none)";
}

// The first scripted reply asks for calc, and the second reply answers. The trace llm, tools, llm
// shows one full loop of the graph.
TEST(ReactAgentTest, RunsToAFinalAnswerAndSendsEachModelCallTheWholeConversation) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        calls({ToolCall{"c1", "calc", R"({"expression":"2+2"})"}}, "Let me compute."),
        says("It is 4.")});
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(scripted::fixed_tool("calc", "4"));
    tools.push_back(scripted::fixed_tool("search", "nothing"));
    // The arguments are the provider, the tools (moved in), the system prompt and the model name.
    auto agent = create_react_graph(provider, std::move(tools), "Be exact.", "model-9");

    const RunResult result = agent->run(asking("What is 2+2?"));
    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"llm", "tools", "llm"}));
    EXPECT_EQ(final_response_of(result), "It is 4.");
    const std::string first_turn =
        R"(user:What is 2+2? | assistant:Let me compute.[calc#c1 {"expression":"2+2"}] | tool(c1):4)";
    EXPECT_EQ(conversation_of(result), first_turn + " | assistant:It is 4.");

    const std::vector<RecordedRequest> requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The system prompt is sent first on every request. The temperature 0.7, max_tokens -1 and
    // extra null are what the agent sends when nothing else is set.
    const std::string common =
        "model=model-9 tools=calc,search temperature=0.700000 "
        "max_tokens=-1 extra=null messages=system:Be exact. | ";
    EXPECT_EQ(scripted::describe_request(requests[0].params), common + "user:What is 2+2?");
    // The second request repeats the whole first turn, including the tool reply, after the system
    // message.
    EXPECT_EQ(scripted::describe_request(requests[1].params), common + first_turn);
    // Both requests are sent unstreamed under run; the next test shows that run_stream streams
    // them.
    for (const RecordedRequest& request : requests) {
        EXPECT_FALSE(request.streamed);
        // The definitions come from fixed_tool: the tool's description is "test tool calc" and its
        // parameters are a bare object schema.
        EXPECT_EQ(request.params.tools[0].description, "test tool calc");
        EXPECT_EQ(request.params.tools[0].parameters.dump(-1), R"({"type":"object"})");
    }
}

TEST(ReactAgentTest, StreamsTheModelsTokensAsEventsBetweenItsLifecycleEvents) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        calls({ToolCall{"c1", "calc", "{}"}}, "Checking now."), says("Four, exactly.")});
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(scripted::fixed_tool("calc", "4"));
    auto agent = create_react_graph(provider, std::move(tools), "", "m");

    RunConfig config = asking("2+2?");
    config.stream_mode = StreamMode::lifecycle;
    std::vector<std::string> events;
    const RunResult result = agent->run_stream(config, [&events](const GraphEvent& event) {
        // The event type is printed as a number. In the expected list, 2 is GraphEventType::token,
        // the only type whose data is appended, and 0 and 1 bracket each node's run.
        std::string text = std::to_string(static_cast<int>(event.type)) + " " + event.node;
        if (event.type == GraphEventType::token) text += " " + event.data.dump(-1);
        events.push_back(text);
    });
    // The model's text arrives as one token event per word ("Checking " then "now."). The "tools"
    // node emits only its two lifecycle events.
    EXPECT_EQ(events,
              (std::vector<std::string>{"0 llm", R"(2 llm "Checking ")", R"(2 llm "now.")", "1 llm",
                                        "0 tools", "1 tools", "0 llm", R"(2 llm "Four, ")",
                                        R"(2 llm "exactly.")", "1 llm"}));
    EXPECT_EQ(final_response_of(result), "Four, exactly.");
    for (const RecordedRequest& request : provider->requests()) EXPECT_TRUE(request.streamed);
}

// Four calls exercise the four paths: an unknown tool name, a tool that throws, arguments that are
// not JSON, and a good call.
TEST(ReactAgentTest, MissingAndThrowingToolsAreReportedToTheModel) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        calls({ToolCall{"a", "nope", "{}"}, ToolCall{"b", "boom", "{}"},
               ToolCall{"c", "calc", "not json"}, ToolCall{"d", "calc", "{}"}}),
        says("Some tools failed.")});
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(scripted::throwing_tool("boom", "disk \"full\""));
    tools.push_back(scripted::fixed_tool("calc", "4"));
    auto agent = create_react_graph(provider, std::move(tools), "", "m");

    const RunResult result = agent->run(asking("go"));
    EXPECT_EQ(final_response_of(result), "Some tools failed.");
    const std::vector<RecordedRequest> requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The six messages are the user message, the assistant message with four calls, and four tool
    // replies in call order. No system message is sent because the system prompt is empty.
    const std::vector<ChatMessage>& seen = requests[1].params.messages;
    ASSERT_EQ(seen.size(), 6u);
    // An error reply is a JSON object with an "error" key. A thrown message is escaped inside it,
    // so disk "full" keeps its quotes as \".
    EXPECT_EQ(seen[2].content, R"({"error": "Tool not found: nope"})");
    EXPECT_EQ(seen[3].content, R"({"error": "disk \"full\""})");
    // Only the prefix "json::parse: " of the parse error is pinned: rfind(..., 0) returns 0
    // exactly when the text starts with it. The rest comes from the parser.
    EXPECT_EQ(json::parse(seen[4].content)["error"].get<std::string>().rfind("json::parse: ", 0),
              0u);
    EXPECT_EQ(seen[5].content, "4");
    // A failed call still gets a reply with the role "tool", so every call id is answered.
    for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(seen[i].role, "tool");
}

// The ReAct graph as create_react_graph builds it, pausing before "tools".
const char* const kReactPausingBeforeTools = R"({
    "name": "react_agent",
    "channels": {"messages": {"type": "list", "reducer": "append"}},
    "nodes": {"llm": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "llm"},
              {"from": "llm", "type": "conditional", "condition": "has_tool_calls",
               "routes": {"true": "tools", "false": "__end__"}},
              {"from": "tools", "to": "llm"}],
    "interrupt_before": ["tools"]})";

// A paused tool call is approved by a resume with null: a resume value would become a user
// message between the call and its reply. A call is changed by appending, through update_state,
// an assistant message with the changed call under a new id; the tool node answers that one,
// and the original call, left unanswered, is what sanitize_tool_calls then removes.
TEST(ReactAgentTest, APausedToolCallIsApprovedByAResumeWithNull) {
    // approve drives the paused engine to the end. seen is the expected second request, and
    // sanitized is that request after sanitize_tool_calls.
    struct Case {
        std::string label;
        std::function<RunResult(GraphEngine&)> approve;
        std::string seen;       // what the model is sent after the tools ran
        std::string sanitized;  // the same, through sanitize_tool_calls
    };
    // An empty callback: these resumes report no events.
    const GraphEventCallback no_events;
    // The conversation at the pause: the question, then the assistant's call, which has no text.
    const std::string asked = R"(user:2+2? | assistant:[calc#c1 {"x":2}])";
    const std::vector<Case> cases = {
        {"a resume value goes between the call and its reply",
         [&](GraphEngine& engine) { return engine.resume("t", json("approved"), no_events); },
         asked + R"( | user:approved | tool(c1):{"x":2})",
         asked + R"( | user:approved | tool(c1):{"x":2})"},
        {"a resume with null keeps the reply right after its call",
         [&](GraphEngine& engine) { return engine.resume("t", json(), no_events); },
         asked + R"( | tool(c1):{"x":2})", asked + R"( | tool(c1):{"x":2})"},
        {"a changed call under a new id is answered instead of the original",
         [&](GraphEngine& engine) {
             // The edited call is appended as a new assistant message under its own id, given to
             // update_state with "llm" as the node. The original c1 message stays in the history
             // unanswered, which is why sanitize_tool_calls drops it in this case.
             ChatMessage changed;
             changed.role = "assistant";
             changed.tool_calls = {ToolCall{"c1-edited", "calc", R"({"x":3})"}};
             json update = json::object();
             update["messages"] = json::array();
             json stored = json::object();
             message_to_json(stored, changed);
             update["messages"].push_back(stored);
             engine.update_state("t", update, "llm");
             return engine.resume("t", json(), no_events);
         },
         asked + R"( | assistant:[calc#c1-edited {"x":3}] | tool(c1-edited):{"x":3})",
         R"(user:2+2? | assistant:[calc#c1-edited {"x":3}] | tool(c1-edited):{"x":3})"},
    };
    // Each case gets its own provider, tool, engine and checkpoint store, so thread "t" starts
    // fresh every time.
    for (const Case& c : cases) {
        auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
            calls({ToolCall{"c1", "calc", R"({"x":2})"}}), says("done")});
        // The tool echoes its arguments in compact form, so each reply shows which call it
        // answered: {"x":2} for the original call and {"x":3} for the edited one.
        scripted::FunctionTool calc("calc",
                                    [](const json& arguments) { return arguments.dump(-1); });
        NodeContext context;
        context.provider = provider;
        context.tools = {&calc};
        // The graph is compiled from the topology JSON rather than built by create_react_graph so
        // that interrupt_before can be set. The store is what lets resume and update_state find
        // thread "t" again.
        auto engine = GraphEngine::compile(json::parse(kReactPausingBeforeTools), context,
                                           std::make_shared<InMemoryCheckpointStore>());
        RunConfig config = asking("2+2?");
        config.thread_id = "t";
        // The run stops after the first model call, before "tools" runs.
        const RunResult paused = engine->run(config);
        ASSERT_TRUE(paused.interrupted) << c.label;
        EXPECT_EQ(paused.interrupt_node, "tools") << c.label;

        const RunResult done = c.approve(*engine);
        EXPECT_EQ(final_response_of(done), "done") << c.label;
        const std::vector<RecordedRequest> requests = provider->requests();
        // Two requests: the one made before the pause and the one made after the tools ran.
        ASSERT_EQ(requests.size(), 2u) << c.label;
        std::vector<ChatMessage> seen = requests[1].params.messages;
        EXPECT_EQ(describe_messages(seen), c.seen) << c.label;
        // In the first two cases this changes nothing, because c1 has its reply. In the third case
        // it removes the unanswered c1 call.
        history::sanitize_tool_calls(seen);
        EXPECT_EQ(describe_messages(seen), c.sanitized) << c.label;
    }
}

// A tool that reads a Latin-1 file, and a model whose reply is no UTF-8 either: what the agent
// stores is valid UTF-8 (U+FFFD for each part that is not), so the state and its checkpoints
// are written out whole, valid text is kept byte for byte, and the thread goes on.
TEST(ReactAgentTest, TextsThatAreNoUtf8AreStoredValidAndTheThreadContinues) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, so
    // "\xFF1" would be read as one escape. The tool name no\xE9tes matches no tool, while the
    // arguments caf\xC3\xA9 are valid UTF-8.
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<ScriptedReply>{calls({ToolCall{"c\xFF"
                                                   "1",
                                                   "notes", "{\"file\":\"caf\xC3\xA9\"}"},
                                          ToolCall{"c2", "no\xE9tes", "{\"file\":\"\xE9\"}"}},
                                         "Reading \xE9"),
                                   says("Found caf\xE9"), says("Bye")});
    // The tool's result mixes a Latin-1 byte (\xE8) with a valid UTF-8 é.
    scripted::FunctionTool notes("notes",
                                 [](const json&) { return std::string("cr\xE8me caf\xC3\xA9"); });
    NodeContext context;
    context.provider = provider;
    context.tools = {&notes};
    auto store = std::make_shared<InMemoryCheckpointStore>();
    std::string topology = kReactPausingBeforeTools;
    // Cuts the text from the "interrupt_before" entry to the end and closes the object, so this
    // graph never pauses. If the constant's spacing changes, find returns npos and replace throws
    // std::out_of_range.
    topology.replace(topology.find(",\n    \"interrupt_before\""), std::string::npos, "}");
    auto engine = GraphEngine::compile(json::parse(topology), context, store);

    RunConfig config = asking("Read my notes");
    config.thread_id = "notes";
    const RunResult first = engine->run(config);
    // Each invalid byte becomes one r while caf\xC3\xA9 stays byte for byte. The call to the
    // unknown name gets the not-found error, which quotes the name in its replaced form.
    const std::string turn = "user:Read my notes | assistant:Reading " + r + "[notes#c" + r +
                             "1 {\"file\":\"caf\xC3\xA9\"}][no" + r + "tes#c2 {\"file\":\"" + r +
                             "\"}] | tool(c" + r + "1):cr" + r +
                             "me caf\xC3\xA9 | tool(c2):" + R"({"error": "Tool not found: no)" + r +
                             R"(tes"})" + " | assistant:Found caf" + r;
    EXPECT_EQ(conversation_of(first), turn);
    // Message 3 is the reply to the second call, and its stored tool_name is the replaced form of
    // that name.
    EXPECT_EQ(first.output["channels"]["messages"]["value"][3]["tool_name"].get<std::string>(),
              "no" + r + "tes");
    // Non-empty dumps show that both the run output and the latest checkpoint serialize in full.
    EXPECT_NE(first.output.dump(-1), "");
    EXPECT_NE(store->load_latest("notes")->channel_values.dump(-1), "");

    config = asking("Thanks");
    config.thread_id = "notes";
    // continue_from_latest starts from the thread's latest checkpoint, so "Thanks" is appended
    // after the stored turn instead of starting a new conversation.
    config.continue_from_latest = true;
    const RunResult second = engine->run(config);
    EXPECT_EQ(conversation_of(second), turn + " | user:Thanks | assistant:Bye");
    EXPECT_NE(second.output.dump(-1), "");
    // notes was called only once, with its arguments passed through unchanged. The call to the
    // unknown name never reached a tool.
    EXPECT_EQ(notes.call_arguments(), std::vector<std::string>{"{\"file\":\"caf\xC3\xA9\"}"});
}

// Each step runs one node, and a budget that runs out does not count as an interrupt.
// final_response is set only when the last node was "llm", and the message count is the user
// message plus one message per node run. For example, max_steps 3 runs llm, tools, llm, which
// gives 1 + 3 = 4 messages and the final response "again".
TEST(ReactAgentTest, TheStepBudgetBoundsTheLoop) {
    struct Case {
        std::string label;
        std::int32_t max_steps;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"no budget", 0, "trace= calls=0 final=(none) messages=1"},
        {"one step: one model call", 1, "trace=llm calls=1 final=again messages=2"},
        {"two steps end after the tools", 2, "trace=llm,tools calls=1 final=(none) messages=3"},
        {"three steps: two model calls", 3, "trace=llm,tools,llm calls=2 final=again messages=4"},
        {"six steps", 6, "trace=llm,tools,llm,tools,llm,tools calls=3 final=(none) messages=7"},
    };
    for (const Case& c : cases) {
        // A model that never stops asking for the tool.
        auto provider =
            std::make_shared<ScriptedProvider>([](const CompletionParams&, std::size_t index) {
                return calls({ToolCall{"c" + std::to_string(index), "calc", "{}"}}, "again");
            });
        std::vector<std::unique_ptr<Tool>> tools;
        tools.push_back(scripted::fixed_tool("calc", "4"));
        auto agent = create_react_graph(provider, std::move(tools), "", "m");
        RunConfig config = asking("loop");
        config.max_steps = c.max_steps;
        const RunResult result = agent->run(config);

        std::string trace;
        for (const std::string& node : result.execution_trace) {
            trace += (trace.empty() ? "" : ",") + node;
        }
        EXPECT_EQ("trace=" + trace + " calls=" + std::to_string(provider->request_count()) +
                      " final=" + final_response_of(result) + " messages=" +
                      std::to_string(result.output["channels"]["messages"]["value"].size()),
                  c.outcome)
            << c.label;
        EXPECT_FALSE(result.interrupted) << c.label;
    }
}

TEST(ReactAgentTest, WithoutToolsAnAskedForToolIsNotFoundAndTheLoopGoesOn) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        calls({ToolCall{"c1", "calc", "{}"}}), says("I have no tools.")});
    // No tools, an empty system prompt and an empty model name, with a config that carries no
    // input messages.
    auto agent = create_react_graph(provider, {}, "", "");
    RunConfig config;  // no "messages" in the input
    const RunResult result = agent->run(config);
    EXPECT_EQ(final_response_of(result), "I have no tools.");
    const std::vector<RecordedRequest> requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    // With no input messages and no system prompt, the first request carries no messages at all.
    EXPECT_EQ(scripted::describe_request(requests[0].params),
              "model= tools= temperature=0.700000 max_tokens=-1 extra=null messages=");
    // The second request holds no user message, only the call and its not-found error.
    EXPECT_EQ(describe_messages(requests[1].params.messages),
              R"(assistant:[calc#c1 {}] | tool(c1):{"error": "Tool not found: calc"})");
}

TEST(ReactAgentTest, ANullProviderCompilesAndFailsTheModelCall) {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(scripted::fixed_tool("calc", "4"));
    // A null provider is accepted when the graph is built; the failure appears only when "llm"
    // runs.
    auto agent = create_react_graph(nullptr, std::move(tools), "sys", "m");
    ASSERT_NE(agent, nullptr);
    std::string outcome = "(nothing thrown)";
    try {
        agent->run(asking("hi"));
    } catch (...) {
        // failure_of renders the exception as its type followed by its message.
        outcome = failure_text::failure_of(std::current_exception());
    }
    EXPECT_EQ(outcome, "std::runtime_error: node 'llm' has no provider");
}

TEST(ReactAgentTest, AFailingModelCallIsRetriedUnderTheNodesPolicy) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        scripted::fails(std::runtime_error("overloaded")), says("Recovered.")});
    auto agent = create_react_graph(provider, {}, "", "m");
    // One retry with no delay, so the scripted failure is followed at once by the second reply.
    RetryPolicy policy;
    policy.max_retries = 1;
    policy.initial_delay_ms = 0;
    agent->set_node_retry_policy("llm", policy);
    const RunResult result = agent->run(asking("hi"));
    EXPECT_EQ(final_response_of(result), "Recovered.");
    EXPECT_EQ(provider->request_count(), 2u);
    // The failed attempt leaves no message behind; only the retried reply is stored.
    EXPECT_EQ(conversation_of(result), "user:hi | assistant:Recovered.");
}

TEST(ReactAgentTest, ToolCallsOfOneTurnOverlapOnTheRunningLoop) {
    // The gate records how many calls are inside it at once and on which threads. Three calls
    // inside together, all on the test's own thread, show that the calls of one turn overlap on
    // the run's loop rather than on separate threads.
    scripted::OverlapGate gate(3, scripted::OverlapGate::Wait::yield);
    auto provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{
        calls({ToolCall{"a", "slow", "1"}, ToolCall{"b", "slow", "2"}, ToolCall{"c", "slow", "3"}}),
        says("done")});
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<scripted::SlowTool>("slow", gate));
    auto agent = create_react_graph(provider, std::move(tools), "", "m");
    const RunResult result = agent->run(asking("go"));
    EXPECT_EQ(gate.max_inside(), 3);
    EXPECT_EQ(gate.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(conversation_of(result),
              "user:go | assistant:[slow#a 1][slow#b 2][slow#c 3] | tool(a):slow:1 | "
              "tool(b):slow:2 | tool(c):slow:3 | assistant:done");
}

TEST(ReactAgentTest, ToolCallsOverlapOnPoolThreadsWhenTheNodeIsOneOfTwoReadyNodes) {
    // "tools" and "other" are both ready in the first step, so they run as parallel branches
    // on the worker pool, and the tool calls of the one turn on several pool threads.
    const json topology = json::parse(R"({
      "channels": {"messages": {"reducer": "append"}},
      "nodes": {"tools": {"type": "tool_dispatch"}, "other": {"type": "tool_dispatch"}},
      "edges": [{"from": "__start__", "to": "tools"}, {"from": "__start__", "to": "other"}]
    })");
    scripted::OverlapGate gate(3, scripted::OverlapGate::Wait::block);
    scripted::SlowTool slow("slow", gate);
    NodeContext context;
    context.tools = {&slow};
    // No checkpoint store is given. Four workers let the two ready nodes run on pool threads.
    auto engine = GraphEngine::compile(topology, context, nullptr);
    engine->set_worker_count(4);

    RunConfig config;
    config.input = json::parse(R"({"messages":[{"role":"assistant","content":"","tool_calls":[)"
                               R"({"id":"a","name":"slow","arguments":"1"},)"
                               R"({"id":"b","name":"slow","arguments":"2"},)"
                               R"({"id":"c","name":"slow","arguments":"3"}]}]})");
    // "other" answers the same three calls through the same gate: six calls pass it.
    const RunResult result = engine->run(config);
    // EXPECT_GE rather than EXPECT_EQ, because six calls pass the gate and more than three may be
    // inside it at once.
    EXPECT_GE(gate.max_inside(), 3);
    EXPECT_GE(gate.threads().size(), 3u);
    // No call runs on the test's thread: both nodes run on the pool.
    EXPECT_EQ(gate.threads().count(std::this_thread::get_id()), 0u);
    // Seven messages: the assistant message from the input, plus three replies from each of the
    // two nodes.
    EXPECT_EQ(result.output["channels"]["messages"]["value"].size(), 7u);
}

TEST(ReactAgentTest, TwoAgentsAreIndependent) {
    auto first_provider =
        std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{says("first")});
    auto second_provider =
        std::make_shared<ScriptedProvider>(std::vector<ScriptedReply>{says("second")});
    auto first = create_react_graph(first_provider, {}, "one", "m1");
    auto second = create_react_graph(second_provider, {}, "two", "m2");
    // The second agent runs first, so a result that leaked from the first agent would show up
    // here.
    EXPECT_EQ(final_response_of(second->run(asking("?"))), "second");
    EXPECT_EQ(final_response_of(first->run(asking("?"))), "first");
    EXPECT_EQ(first_provider->requests().front().params.model, "m1");
    EXPECT_EQ(describe_messages(second_provider->requests().front().params.messages),
              "system:two | user:?");
}

// alive counts its owners: while the agent lives, Watched's token adds one; once the agent goes
// out of scope, only the test's own pointer remains.
TEST(ReactAgentTest, TheEngineOwnsTheTools) {
    auto alive = std::make_shared<int>(0);
    struct Watched : Tool {
        explicit Watched(std::shared_ptr<int> token) : token(std::move(token)) {}
        ToolDefinition get_definition() const override {
            return scripted::test_tool_definition("watched");
        }
        std::string execute(const json&) override { return "seen"; }
        std::string get_name() const override { return "watched"; }
        std::shared_ptr<int> token;
    };
    {
        std::vector<std::unique_ptr<Tool>> tools;
        tools.push_back(std::make_unique<Watched>(alive));
        auto provider = std::make_shared<ScriptedProvider>(
            std::vector<ScriptedReply>{calls({ToolCall{"c", "watched", "{}"}}), says("ok")});
        auto agent = create_react_graph(provider, std::move(tools), "", "m");
        // Two owners: alive itself and the token held by the Watched tool that the agent now owns.
        EXPECT_EQ(alive.use_count(), 2);
        EXPECT_EQ(final_response_of(agent->run(asking("?"))), "ok");
    }
    // The count drops to one when the agent is destroyed, which shows that the engine destroyed
    // the tool along with itself.
    EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace kestrune::graph
