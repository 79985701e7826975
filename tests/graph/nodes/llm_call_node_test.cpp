/*
 * Tests LLMCallNode both alone and inside a compiled engine. The unit tests run a node once
 * through node_harness against a ScriptedProvider, which records each request's params and whether
 * it was streamed. They then compare the rendered requests, writes and thrown failure texts with
 * tables. The engine tests build one- or two-node graphs with llm_engine, which sets a worker
 * count and a single 1 ms retry. They drive runs through run_stream, through run_stream_async on
 * an application io_context, or through run_sync with a cancel token, and check how a throwing
 * token callback or a mid-call cancellation ends the run and that runs_in_flight returns to zero.
 */
#include <kestrune/graph/nodes/llm_call_node.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/graph_engine.hpp>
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

// Fills only the four NodeContext fields that these tests vary. Tools are held as raw pointers, so
// the objects returned by fixed_tool must outlive every node built with them.
NodeContext context_with(std::shared_ptr<Provider> provider, std::vector<Tool*> tools,
                         std::string model, std::string system_prompt) {
    NodeContext context;
    context.provider = std::move(provider);
    context.tools = std::move(tools);
    context.model = std::move(model);
    context.system_prompt = std::move(system_prompt);
    return context;
}

// The conversation is sent as it stands. The context's system prompt is put first unless the first
// message is already a system message with exactly that content; different text, trailing bytes,
// another role spelling or a later position all keep both. A missing channel, or one holding no
// list, sends no messages. Every tool goes along in context order, with temperature 0.7,
// max_tokens -1 and a null extra.
TEST(LLMCallNodeTest, TheRequestCarriesPromptConversationAndEveryTool) {
    struct Case {
        std::string label;
        std::string system_prompt;
        // When this is "-", the state has no messages channel at all.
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
    // Both tools are created once and shared by all rows, and each node only holds pointers to
    // them.
    auto calc = scripted::fixed_tool("calc", "2");
    auto search = scripted::fixed_tool("search", "none");
    for (const Case& c : cases) {
        auto provider = std::make_shared<ScriptedProvider>(
            std::vector<scripted::ScriptedReply>{scripted::says("ok")});
        LLMCallNode node(
            "llm", context_with(provider, {calc.get(), search.get()}, "model-7", c.system_prompt));
        std::unique_ptr<GraphState> state =
            c.messages == "-" ? std::make_unique<GraphState>() : messages_state(c.messages);
        // When the append channel does not end up holding the text as a list (the object row), it
        // is set up again with the overwrite reducer, so that the state really holds a non-list
        // value.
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
        // With a default RunContext the request carries no cancel token, and with no callback the
        // call is not streamed.
        EXPECT_EQ(params.cancel_token, nullptr) << c.label;
        EXPECT_FALSE(requests.front().streamed) << c.label;
    }
}

// A tool whose definition tells how often it was asked for it.
class CountingDefinitionTool : public Tool {
  public:
    ToolDefinition get_definition() const override {
        // The counter is incremented before the text is formatted, so the first definition reads
        // "asked 1".
        return ToolDefinition{"counted", "asked " + std::to_string(++asked_),
                              json::parse(R"({"type":"object","properties":{}})")};
    }
    std::string execute(const json&) override { return ""; }
    std::string get_name() const override { return "counted"; }

  private:
    // It is mutable so that the const get_definition can count, and atomic so that concurrent
    // calls do not lose counts.
    mutable std::atomic<int> asked_{0};
};

// Two runs of one node give the descriptions "asked 1" and "asked 2". So the definitions are
// fetched again on each run, not at construction, and they keep the order of context.tools. An
// empty model string is passed through unchanged.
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

// The provider's message becomes the node's only write, as a one-element list on "messages". An
// unusual role, a tool call with an empty name or non-JSON arguments, and image_urls all pass
// through untouched, and no command or sends are produced.
TEST(LLMCallNodeTest, WritesTheReplyAsProvidedAsAOneElementList) {
    scripted::ScriptedReply odd = scripted::calls(
        {ToolCall{"c1", "calc", R"({"expression":"1+1"})"}, ToolCall{"c2", "", "not json"}},
        "thinking");
    // Role and image_urls are changed after calls() builds the reply, to show that the node does
    // not rewrite them.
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

// The request carries the very shared_ptr from the RunContext, compared here by pointer.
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

// Each stream mode, including the zero value StreamMode{}, yields token events whenever a callback
// is given. The reply "two words" arrives as the two type-2 events "two " and "words" from node
// "agent", while the write still holds the whole text.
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

// A null pointer and a pointer to an empty std::function both count as no callback, so the
// provider is called without streaming in both cases.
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
    // Every call throws, so building the request fails before the provider is reached.
    ToolDefinition get_definition() const override { throw std::invalid_argument("no definition"); }
    std::string execute(const json&) override { return ""; }
    std::string get_name() const override { return "broken"; }
};

// Each failure leaves run_node with the exception type and text that failure_of renders. A missing
// provider, a failing or spent script, a tool that cannot describe itself and a cancellation all
// leave the input state's single message untouched.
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
        // Only the broken-tool row gets a tool, so in the other rows the failure comes from the
        // provider side.
        if (c.broken_tool) tools.push_back(&broken);
        LLMCallNode node("llm", context_with(c.provider, tools, "m", ""));
        const auto state = messages_state(R"([{"role":"user","content":"hi"}])");
        // This sentinel stays in place if run_node returns normally, so a missing throw shows up
        // as a mismatch.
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

// The configuration's "model" is ignored; model, prompt, provider and tools all come from the
// NodeContext. The schema registered for llm_call equals kLlmCallSchema, an object with no
// properties.
TEST(LLMCallNodeTest, TheFactoryBuildsFromTheContextAndIgnoresTheConfiguration) {
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<scripted::ScriptedReply>{scripted::says("ok")});
    auto calc = scripted::fixed_tool("calc", "2");
    const NodeContext context = context_with(provider, {calc.get()}, "from-context", "sys");
    const auto node = NodeFactory::instance().create(
        "llm_call", "thinker", json::parse(R"({"type":"llm_call","model":"from-config"})"),
        context);
    // This ASSERT guards the reference dynamic_cast below, which would throw std::bad_cast on
    // another node type.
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

// ---- in an engine's run ----------------------------------------------------------------

// An engine of llm_call nodes "a" (and "b" beside it when `two`) fed by `provider`, which it
// alone owns; retried once after 1 ms.
std::unique_ptr<GraphEngine> llm_engine(std::shared_ptr<Provider> provider, bool two,
                                        std::size_t workers) {
    // When `two` is false, "b" and its edge are left out. When it is true, both nodes start from
    // __start__ and so run in the same step.
    const std::string text = std::string(R"({"channels": {"messages": {"reducer": "append"}},
        "nodes": {"a": {"type": "llm_call"})") +
                             (two ? R"(, "b": {"type": "llm_call"})" : "") +
                             R"(}, "edges": [{"from": "__start__", "to": "a"})" +
                             (two ? R"(, {"from": "__start__", "to": "b"})" : "") + "]}";
    NodeContext context;
    context.provider = std::move(provider);
    auto engine = GraphEngine::compile(json::parse(text), context, nullptr);
    // With max_retries 1 and initial_delay_ms 1, a failed attempt gets exactly one more try after
    // 1 ms, as the retry event in the second block shows.
    engine->set_worker_count(workers);
    RetryPolicy retry;
    retry.max_retries = 1;
    retry.initial_delay_ms = 1;
    engine->set_retry_policy(retry);
    return engine;
}

RunConfig asking(const std::string& question) {
    RunConfig config;
    // The question is pasted into the JSON text unescaped, so it must contain no quotes or
    // backslashes.
    config.input =
        json::parse(R"({"messages": [{"role": "user", "content": ")" + question + R"("}]})");
    return config;
}

// Throws from the token events of the first `failing` attempts (every one for -1), and keeps
// one line per other event of node "a".
struct ThrowingTokens {
    // -1 makes every attempt throw. Otherwise attempts 1 through `failing` throw on their token
    // events and later attempts pass.
    int failing;
    // The callback may be called from pool threads at once, so the counter and the lines are
    // changed only under this lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    int attempts = 0;
    GraphEventCallback callback() {
        return [this](const GraphEvent& event) {
            std::lock_guard<std::mutex> lock(mutex);
            // node_start events of any node are counted, so in the two-node graph both first
            // starts raise `attempts`.
            if (event.type == GraphEventType::node_start) ++attempts;
            if (event.type == GraphEventType::token) {
                if (failing < 0 || attempts <= failing) throw std::runtime_error("callback broke");
                return;
            }
            // Token events never reach this point. Lines are kept for node "a" only, so that the
            // expected list does not depend on how the two nodes interleave.
            if (event.node != "a") return;
            lines.push_back(std::to_string(static_cast<int>(event.type)) + " " + event.node + " " +
                            event.data.dump(-1));
        };
    }
};

TEST(LLMCallNodeTest, AThrowingTokenCallbackFailsTheAttemptOnEveryExecutor) {
    // On a pool of four, two calls in one step: the run fails with the callback's exception.
    {
        auto engine = llm_engine(std::make_shared<ScriptedProvider>(
                                     std::vector{scripted::says("one"), scripted::says("two"),
                                                 scripted::says("three"), scripted::says("four")}),
                                 true, 4);
        // With -1, every attempt throws, including the retry, so the run ends with the callback's
        // own exception.
        ThrowingTokens events{-1, {}, {}, 0};
        std::string outcome = "(nothing thrown)";
        try {
            engine->run_stream(asking("hi"), events.callback());
        } catch (...) {
            outcome = failure_text::failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, "std::runtime_error: callback broke");
        // Zero runs in flight shows that the failed run was still finished and accounted for.
        EXPECT_EQ(engine->runs_in_flight(), 0);
    }
    // Without a pool, throwing on the first attempt's token only: the retry succeeds.
    {
        auto engine = llm_engine(std::make_shared<ScriptedProvider>(std::vector{
                                     scripted::says("dropped"), scripted::says("kept")}),
                                 false, 1);
        // With 1, only the first attempt throws, on its first token, which uses up the reply
        // "dropped"; the retry then gets "kept".
        ThrowingTokens events{1, {}, {}, 0};
        const RunResult result = engine->run_stream(asking("hi"), events.callback());
        EXPECT_EQ(result.output["final_response"].get<std::string>(), "kept");
        // The failed attempt leaves only its start line. Then come the retry event with its delay
        // and error, a second start marked retry_attempt 1, the write of the kept reply and the
        // end.
        EXPECT_EQ(events.lines,
                  (std::vector<std::string>{
                      "0 a null",
                      R"(5 a {"retry":1,"max_retries":1,"delay_ms":1,"error":"callback broke"})",
                      R"(0 a {"retry_attempt":1})",
                      R"(3 a {"channel":"messages","value":)"
                      R"([{"role":"assistant","content":"kept"}]})",
                      "1 a null"}));
    }
    // On the application's own loop beside a task of its own: the loop is never left by the
    // exception, the run's handler gets it and the other task goes on to its end.
    {
        auto engine = llm_engine(std::make_shared<ScriptedProvider>(
                                     std::vector{scripted::says("x"), scripted::says("y")}),
                                 false, 1);
        ThrowingTokens events{-1, {}, {}, 0};
        asio::io_context io;
        std::string run_outcome = "(not ended)";
        std::atomic<bool> run_ended{false};
        bool other_task_ended = false;
        // The completion handler records the outcome and the end of the run instead of letting the
        // error escape from io.run.
        asio::co_spawn(io, engine->run_stream_async(asking("hi"), events.callback()),
                       [&](std::exception_ptr error, RunResult) {
                           run_outcome = error ? failure_text::failure_of(error) : "(succeeded)";
                           run_ended = true;
                       });
        // This second task polls every millisecond until the run ends, so the loop keeps running
        // work that is not part of the engine's run.
        auto other_task = [&run_ended]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!run_ended) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
        };
        asio::co_spawn(io, other_task, [&other_task_ended](std::exception_ptr error) {
            other_task_ended = !error;
        });
        // io.run returns normally because both completion handlers absorb their errors.
        EXPECT_NO_THROW(io.run());
        EXPECT_EQ(run_outcome, "std::runtime_error: callback broke");
        EXPECT_TRUE(other_task_ended);
        EXPECT_EQ(engine->runs_in_flight(), 0);
    }
}

// Cancels `run_token` from inside the call, then waits for its own token to say so, and uses
// its own members after a pause: a thread still inside it once the engine is gone shows under
// AddressSanitizer.
class CancellingProvider : public Provider {
  public:
    explicit CancellingProvider(std::shared_ptr<CancelToken> run_token)
        : run_token_(std::move(run_token)) {}
    // The non-streaming call is not used by these tests and returns an empty completion.
    ChatCompletion complete(const CompletionParams&) override { return {}; }
    ChatCompletion complete_stream(const CompletionParams& params, const TokenCallback&) override {
        // The run's token is cancelled first. The loop below then only ends once the request's
        // token reports that cancellation, which ties the request token to the run.
        run_token_->cancel();
        if (params.cancel_token == nullptr) {
            ADD_FAILURE() << "the streamed call has no cancel token";
        } else {
            while (!params.cancel_token->is_cancelled()) std::this_thread::yield();
        }
        // The pause keeps this thread inside the provider while run_sync aborts, so the later use
        // of calls_ would touch freed memory if the engine and provider were destroyed before this
        // call returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++calls_;
        ChatCompletion reply;
        reply.message.role = "assistant";
        reply.message.content = "late";
        return reply;
    }
    std::string get_name() const override { return name_; }

  private:
    std::shared_ptr<CancelToken> run_token_;
    std::atomic<int> calls_{0};
    std::string name_ = "cancelling";
};

// Both with one worker and with a pool of four running two nodes, cancelling from inside the
// streamed call makes run_sync throw CancelledException with the inner-abort text. The engine is
// then destroyed at once.
TEST(LLMCallNodeTest, AnEngineMayGoRightAfterACancelledStreamedRun) {
    const std::string aborted = "kestrune: run cancelled \xE2\x80\x94 run_sync inner abort";
    for (const bool pool : {false, true}) {
        auto token = std::make_shared<CancelToken>();
        auto engine = llm_engine(std::make_shared<CancellingProvider>(token), pool, pool ? 4 : 1);
        // A non-empty callback makes the node stream, so that the call reaches complete_stream.
        const GraphEventCallback events = [](const GraphEvent&) {};
        std::string outcome = "(nothing thrown)";
        try {
            run_sync(engine->run_stream_async(asking("hi"), events), token.get());
        } catch (const CancelledException& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, aborted) << pool;
        // This drops the last reference to the provider, while a provider thread may still be
        // sleeping.
        engine.reset();  // and with it the provider
    }
}

}  // namespace
}  // namespace kestrune::graph
