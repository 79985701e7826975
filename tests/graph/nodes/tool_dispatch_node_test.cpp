/*
 * Tests for the tool dispatch node: it looks in "messages" for the latest assistant message that
 * asks for tool calls, runs each call's tool by name, and writes one "tool" message per call, in
 * call order. The helpers build stored assistant turns and tool answers with message_to_json, and
 * reduce a run to one comparable string. The scripted tools return fixed texts, throw, wait at an
 * overlap gate or yield to their executor. The tests also pin how error contents are written as
 * JSON objects, how invalid UTF-8 is replaced, how calls of one turn overlap on one thread or a
 * pool, that nothing is cached between runs, and what the factory and schema give.
 */
#include <kestrune/graph/nodes/tool_dispatch_node.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/detail/tool_error.hpp>
#include <kestrune/graph/detail/valid_utf8.hpp>
#include <kestrune/graph/node_factory.hpp>
#include "graph/failure_text.hpp"
#include "graph/node_harness.hpp"
#include "graph/test_tools.hpp"

using kestrune::graph::detail::kToolDispatchSchema;
using kestrune::graph::detail::make_valid_utf8;
using kestrune::graph::detail::tool_error_content;
using kestrune::graph::detail::ToolErrorSpacing;

namespace kestrune::graph {
namespace {

using node_harness::describe_writes;
using node_harness::messages_state;
using node_harness::run_node;
using node_harness::run_node_on;
using scripted::FunctionTool;

// A tool whose get_name fails.
class NamelessTool : public Tool {
  public:
    // Only get_name throws, so this tool shows how a failure in looking up a name by tool is
    // handled, apart from failures of the calls themselves.
    ToolDefinition get_definition() const override { return scripted::test_tool_definition("?"); }
    std::string execute(const json&) override { return ""; }
    std::string get_name() const override { throw std::logic_error("no name"); }
};

NodeContext context_of(std::vector<Tool*> tools) {
    NodeContext context;
    context.tools = std::move(tools);
    return context;
}

// The stored form of an assistant turn asking for `calls`.
std::string turn(const std::vector<ToolCall>& calls) {
    // Dumped with no indentation, the same compact form that describe_writes uses for the expected
    // writes.
    json message = json::object();
    ChatMessage assistant;
    assistant.role = "assistant";
    assistant.tool_calls = calls;
    message_to_json(message, assistant);
    return message.dump(-1);
}

std::string tool_answer(const std::string& id, const std::string& name,
                        const std::string& content) {
    json message;
    ChatMessage answer;
    answer.role = "tool";
    answer.content = content;
    answer.tool_call_id = id;
    answer.tool_name = name;
    message_to_json(message, answer);
    return message.dump(-1);
}

// Uses the JSON library's own parse message, so the expected error contents follow the library's
// wording rather than a copy of it.
std::string parse_failure(const std::string& text) {
    try {
        json::parse(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(parsed)";
}

// Collapses a run into one string: a command or sends gives a marker, empty writes give "(no
// write)", and any exception gives "throws " plus its description.
std::string outcome_of(GraphNode& node, const GraphState& state) {
    try {
        const NodeResult result = run_node(node, state);
        if (result.command || !result.sends.empty()) return "unexpected command or sends";
        return result.writes.empty() ? "(no write)" : describe_writes(result);
    } catch (...) {
        return "throws " + failure_text::failure_of(std::current_exception());
    }
}

TEST(ToolDispatchNodeTest, AnswersEveryCallOfTheLastToolCallingTurn) {
    auto calc = scripted::fixed_tool("calc", "2");
    // Has the same name as calc and comes after it; the last line of the test checks that it is
    // never called, so the first tool with a matching name wins.
    auto shadowed = scripted::fixed_tool("calc", "never");
    auto echo = std::make_unique<FunctionTool>(
        "echo", [](const json& arguments) { return arguments.dump(-1); });
    // The thrown message holds a quotation mark, a newline, a backslash, a control byte and
    // non-ASCII bytes. The expected content escapes the first four and copies the non-ASCII bytes
    // as they are.
    auto boom = scripted::throwing_tool("boom", "bad \"input\"\n\\ \x01 \xC3\xA9");
    auto odd = scripted::non_std_throwing_tool("odd");
    auto json_out = scripted::fixed_tool("json_out", R"({"a":1})");
    NamelessTool nameless;
    std::vector<Tool*> tools = {calc.get(), shadowed.get(), echo.get(),
                                boom.get(), odd.get(),      json_out.get()};
    std::vector<Tool*> with_nameless = tools;
    with_nameless.insert(with_nameless.begin(), &nameless);

    const std::string user = R"({"role":"user","content":"hi"})";
    const std::string says = R"({"role":"assistant","content":"done"})";
    const ToolCall calc_call{"c1", "calc", "{}"};
    struct Case {
        std::string label;
        std::string messages;
        bool nameless_first;
        std::string outcome;
    };
    // Rules these cases pin: the role is matched exactly ("Assistant" is ignored), and the search
    // goes back past assistant messages without calls. A missing tool's name is cut to 200 bytes
    // in the error but kept whole as tool_name. Arguments are parsed as any JSON value (" 5 "
    // reaches echo as 5). A failure that is no std::exception, or a failed name lookup, propagates
    // when the turn has one call, but becomes an error content for each call when it has several.
    const std::vector<Case> cases = {
        {"no messages", "[]", false, "(no write)"},
        {"no assistant message", "[" + user + "]", false, "(no write)"},
        {"assistant messages without calls", "[" + user + "," + says + "," + says + "]", false,
         "(no write)"},
        {"a tool-calling message under another role",
         R"([{"role":"Assistant","content":"","tool_calls":[{"id":"c1","name":"calc","arguments":"{}"}]}])",
         false, "(no write)"},
        {"one call", "[" + user + "," + turn({calc_call}) + "]", false,
         "messages=[" + tool_answer("c1", "calc", "2") + "]"},
        {"an earlier turn when the last assistant has no calls",
         "[" + turn({calc_call}) + "," + says + "]", false,
         "messages=[" + tool_answer("c1", "calc", "2") + "]"},
        {"only the latest of two turns",
         "[" + turn({ToolCall{"old", "echo", "1"}}) + "," + tool_answer("old", "echo", "1") + "," +
             turn({ToolCall{"new", "echo", "[true]"}}) + "]",
         false, "messages=[" + tool_answer("new", "echo", "[true]") + "]"},
        {"a missing tool", "[" + turn({ToolCall{"c9", "nope", "{}"}}) + "]", false,
         "messages=[" + tool_answer("c9", "nope", R"({"error": "Tool not found: nope"})") + "]"},
        {"a missing tool with a long name",
         "[" + turn({ToolCall{"c9", std::string(300, 'x'), "{}"}}) + "]", false,
         "messages=[" +
             tool_answer("c9", std::string(300, 'x'),
                         R"({"error": "Tool not found: )" + std::string(200, 'x') +
                             R"(...[100 more bytes]"})") +
             "]"},
        {"a call naming no tool", "[" + turn({ToolCall{"c9", "", "{}"}}) + "]", false,
         "messages=[" + tool_answer("c9", "", R"({"error": "Tool not found: "})") + "]"},
        {"arguments that are not JSON", "[" + turn({ToolCall{"c2", "echo", "x=1"}}) + "]", false,
         "messages=[" + tool_answer("c2", "echo", tool_error_content(parse_failure("x=1"))) + "]"},
        {"empty arguments", "[" + turn({ToolCall{"c2", "echo", ""}}) + "]", false,
         "messages=[" + tool_answer("c2", "echo", tool_error_content(parse_failure(""))) + "]"},
        {"arguments of another kind reach the tool",
         "[" + turn({ToolCall{"c2", "echo", " 5 "}}) + "]", false,
         "messages=[" + tool_answer("c2", "echo", "5") + "]"},
        {"a throwing tool", "[" + turn({ToolCall{"c3", "boom", "{}"}}) + "]", false,
         "messages=[" +
             tool_answer("c3", "boom",
                         "{\"error\": \"bad \\\"input\\\"\\n\\\\ \\u0001 \xC3\xA9\"}") +
             "]"},
        {"a result that is JSON text stays text",
         "[" + turn({ToolCall{"c4", "json_out", "{}"}}) + "]", false,
         "messages=[" + tool_answer("c4", "json_out", R"({"a":1})") + "]"},
        {"one call, a failure that is no std::exception",
         "[" + turn({ToolCall{"c5", "odd", "{}"}}) + "]", false, "throws something else"},
        {"one call, a tool whose name cannot be read", "[" + turn({calc_call}) + "]", true,
         "throws std::logic_error: no name"},
        {"two calls, the first throwing",
         "[" + turn({ToolCall{"a", "boom", "{}"}, ToolCall{"b", "calc", "{}"}}) + "]", false,
         "messages=[" +
             tool_answer("a", "boom",
                         "{\"error\": \"bad \\\"input\\\"\\n\\\\ \\u0001 \xC3\xA9\"}") +
             "," + tool_answer("b", "calc", "2") + "]"},
        {"two calls, one failing with no std::exception",
         "[" + turn({ToolCall{"a", "calc", "{}"}, ToolCall{"b", "odd", "{}"}}) + "]", false,
         "messages=[" + tool_answer("a", "calc", "2") + "," +
             tool_answer("b", "odd", R"({"error": "unknown tool failure"})") + "]"},
        {"two calls, a tool whose name cannot be read",
         "[" + turn({calc_call, ToolCall{"b", "echo", "1"}}) + "]", true,
         "messages=[" + tool_answer("c1", "calc", R"({"error": "no name"})") + "," +
             tool_answer("b", "echo", R"({"error": "no name"})") + "]"},
        {"four calls of mixed fortunes",
         "[" +
             turn({ToolCall{"1", "echo", "{\"k\":\"v\"}"}, ToolCall{"2", "missing", ""},
                   ToolCall{"3", "echo", "{"}, ToolCall{"4", "calc", "{}"}}) +
             "]",
         false,
         "messages=[" + tool_answer("1", "echo", R"({"k":"v"})") + "," +
             tool_answer("2", "missing", R"({"error": "Tool not found: missing"})") + "," +
             tool_answer("3", "echo", tool_error_content(parse_failure("{"))) + "," +
             tool_answer("4", "calc", "2") + "]"},
    };
    for (const Case& c : cases) {
        // A new node per case, so the nameless tool is present only where the case asks for it.
        ToolDispatchNode node("tools", context_of(c.nameless_first ? with_nameless : tools));
        const auto state = messages_state(c.messages);
        EXPECT_EQ(outcome_of(node, *state), c.outcome) << c.label;
        // The state's messages are unchanged: the node returns its answers as writes and never
        // edits the state it reads.
        EXPECT_EQ(state->get("messages").dump(-1), json::parse(c.messages).dump(-1)) << c.label;
    }
    EXPECT_EQ(shadowed->call_arguments().size(), 0u);
}

TEST(ToolDispatchNodeTest, ErrorContentsAreJsonObjectsHoldingTheMessage) {
    for (const std::string& message :
         {std::string("plain"), std::string("quote \" and backslash \\"),
          std::string("controls \b\f\n\r\t\x1f end"), std::string("caf\xC3\xA9")}) {
        const std::string content = tool_error_content(message);
        // The first 11 characters are the opening brace, the quoted key, the colon, one space and
        // the value's opening quote.
        EXPECT_EQ(content.substr(0, 11), "{\"error\": \"") << message;
        const json parsed = json::parse(content);
        ASSERT_TRUE(parsed.is_object()) << message;
        EXPECT_EQ(parsed.size(), 1u) << message;
        EXPECT_EQ(parsed["error"].get<std::string>(), message);
        // `{"error": ` is 10 characters, so substr(10) starts at the value's opening quote. The
        // compact form differs only by the missing space after the colon.
        EXPECT_EQ(tool_error_content(message, ToolErrorSpacing::compact),
                  "{\"error\":" + content.substr(10))
            << message;
    }
    EXPECT_EQ(tool_error_content("Tool not found: x"), R"({"error": "Tool not found: x"})");
}

// Each invalid byte, or each maximal subpart of a sequence that starts validly but is cut short,
// becomes one U+FFFD; valid sequences, U+FFFD itself included, are copied. Error contents and
// the texts the nodes store from outside follow the same rule.
TEST(ToolDispatchNodeTest, ErrorContentsAndStoredTextsReplaceInvalidUtf8) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string label;
        std::string message;
        std::string error;  // the "error" member once parsed
    };
    const std::vector<Case> cases = {
        {"a lone 0xff", "bad \xff byte", "bad " + r + " byte"},
        {"a lone continuation byte", "a\x80z", "a" + r + "z"},
        {"bytes that never start a sequence", "\xC0\xC1\xF5\xFE", r + r + r + r},
        {"a two-byte sequence cut by the end", "end \xC3", "end " + r},
        {"a three-byte sequence cut by a letter", "\xE2\x82x", r + "x"},
        {"a four-byte sequence cut by the end", "\xF0\x9F\x98", r},
        {"a cut sequence before a quotation mark", "\xE2\"", r + "\""},
        {"an overlong slash in two bytes", "\xC0\xAF", r + r},
        {"an overlong slash in three bytes", "\xE0\x80\xAF", r + r + r},
        {"an overlong slash in four bytes", "\xF0\x80\x80\xAF", r + r + r + r},
        {"a high surrogate", "\xED\xA0\x80", r + r + r},
        {"a low surrogate", "\xED\xBF\xBF", r + r + r},
        {"a code point above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"valid sequences of every length",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF " + r,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF " + r},
    };
    for (const Case& c : cases) {
        for (const ToolErrorSpacing spacing :
             {ToolErrorSpacing::space_after_colon, ToolErrorSpacing::compact}) {
            // Only json::parse_error is caught, so content that does not parse shows up as a
            // mismatch naming the case instead of ending the test.
            std::string error = "(does not parse)";
            try {
                error =
                    json::parse(tool_error_content(c.message, spacing))["error"].get<std::string>();
            } catch (const json::parse_error&) {
            }
            EXPECT_EQ(error, c.error) << c.label;
        }
        std::string made_valid = c.message;
        // make_valid_utf8 works in place and must give the same text as the parsed "error" member.
        make_valid_utf8(made_valid);
        EXPECT_EQ(made_valid, c.error) << c.label;
    }
}

// A state whose "messages" hold `messages`, built without a JSON text, since a text with
// invalid UTF-8 does not parse.
std::unique_ptr<GraphState> state_of(const std::vector<ChatMessage>& messages) {
    json list = json::array();
    for (const ChatMessage& message : messages) {
        json stored = json::object();
        message_to_json(stored, message);
        list.push_back(stored);
    }
    // The list is written after the state is made, since a JSON text holding invalid UTF-8 could
    // not be parsed into it.
    auto state = messages_state();
    state->write("messages", list);
    return state;
}

TEST(ToolDispatchNodeTest, AToolNameOrFailureTextThatIsNoUtf8StillGivesContentsThatParse) {
    FunctionTool broken(
        "broken", [](const json&) -> std::string { throw std::runtime_error("bad \xff byte"); });
    ToolDispatchNode node("tools", context_of({&broken}));
    ChatMessage assistant;
    assistant.role = "assistant";
    assistant.tool_calls = {ToolCall{"1", "broken", "{}"}, ToolCall{"2", "no\xC0\xAFpe", "{}"}};
    const auto state = state_of({assistant});
    const NodeResult result = run_node(node, *state);
    ASSERT_EQ(result.writes.size(), 1u);
    const json& answers = result.writes.front().value;
    ASSERT_EQ(answers.size(), 2u);
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        try {
            errors.push_back(
                json::parse(answers[i]["content"].get<std::string>())["error"].get<std::string>());
        } catch (const json::parse_error&) {
            errors.push_back("(does not parse)");
        }
    }
    // Both the failure text and the missing tool's name have their invalid bytes replaced, so both
    // error contents parse.
    EXPECT_EQ(errors, (std::vector<std::string>{"bad \xEF\xBF\xBD byte",
                                                "Tool not found: no\xEF\xBF\xBD\xEF\xBF\xBDpe"}));
    // The tool name stored with the answer is replaced by the same rule, not copied raw.
    EXPECT_EQ(answers[1]["tool_name"].get<std::string>(), "no\xEF\xBF\xBD\xEF\xBF\xBDpe");
    // Serialising the whole answer list must succeed once every stored text has been made valid.
    EXPECT_NE(answers.dump(-1), "");
}
// One turn of three calls of the tool "slow", and the writes that answer them in order.
std::unique_ptr<GraphState> three_slow_calls_state() {
    return messages_state(
        "[" +
        turn({ToolCall{"a", "slow", "1"}, ToolCall{"b", "slow", "2"}, ToolCall{"c", "slow", "3"}}) +
        "]");
}
std::string three_slow_answers() {
    return "messages=[" + tool_answer("a", "slow", "slow:1") + "," +
           tool_answer("b", "slow", "slow:2") + "," + tool_answer("c", "slow", "slow:3") + "]";
}

TEST(ToolDispatchNodeTest, CallsOfOneTurnInterleaveOnOneThread) {
    // With the yield wait, the three calls can all be inside the gate at once only if they are
    // interleaved on the calling thread, not run one after another.
    scripted::OverlapGate gate(3, scripted::OverlapGate::Wait::yield);
    scripted::SlowTool slow("slow", gate);
    ToolDispatchNode node("tools", context_of({&slow}));
    const auto state = three_slow_calls_state();
    const NodeResult result = run_node(node, *state);
    EXPECT_EQ(gate.max_inside(), 3);
    EXPECT_EQ(gate.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(describe_writes(result), three_slow_answers());
}

TEST(ToolDispatchNodeTest, CallsOfOneTurnRunOnSeveralPoolThreadsAtOnce) {
    // With the block wait, three calls inside at once need three threads, since a blocked thread
    // cannot run another call. A pool of 4 leaves room for that.
    scripted::OverlapGate gate(3, scripted::OverlapGate::Wait::block);
    scripted::SlowTool slow("slow", gate);
    ToolDispatchNode node("tools", context_of({&slow}));
    const auto state = three_slow_calls_state();
    asio::thread_pool pool(4);
    const NodeResult result = run_node_on(pool, node, *state);
    // Joined before the gate is read, so every pool thread has finished recording.
    pool.join();
    EXPECT_EQ(gate.max_inside(), 3);
    const std::set<std::thread::id> threads = gate.threads();
    EXPECT_GE(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(describe_writes(result), three_slow_answers());
}

// Yields to its executor as many times as its arguments say, then records that it finished.
class YieldingTool : public AsyncTool {
  public:
    ToolDefinition get_definition() const override {
        return scripted::test_tool_definition("yielding");
    }
    std::string get_name() const override { return "yielding"; }

    asio::awaitable<std::string> execute_async(const json& arguments) override {
        // The call's arguments are a bare number such as "20", not an object.
        const int yields = arguments.get<int>();
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < yields; ++i) co_await asio::post(executor, asio::use_awaitable);
        // Completions may come from different pool threads when the node runs on a pool, so the
        // list is guarded.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(yields);
        co_return std::to_string(yields);
    }

    std::vector<int> finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int> finished_;
};

TEST(ToolDispatchNodeTest, AnswersKeepCallOrderWhateverTheCompletionOrder) {
    YieldingTool yielding;
    ToolDispatchNode node("tools", context_of({&yielding}));
    const auto state =
        messages_state("[" +
                       turn({ToolCall{"a", "yielding", "20"}, ToolCall{"b", "yielding", "10"},
                             ToolCall{"c", "yielding", "0"}}) +
                       "]");
    const NodeResult result = run_node(node, *state);
    // The call that yields least finishes first, so completions run c, b, a, while the answers
    // below stay in call order a, b, c.
    EXPECT_EQ(yielding.finished(), (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(describe_writes(result), "messages=[" + tool_answer("a", "yielding", "20") + "," +
                                           tool_answer("b", "yielding", "10") + "," +
                                           tool_answer("c", "yielding", "0") + "]");
}

// Running the same state twice calls the tool twice; answers are not remembered between runs.
TEST(ToolDispatchNodeTest, EveryRunExecutesTheCallsAgain) {
    auto echo = std::make_unique<FunctionTool>(
        "echo", [](const json& arguments) { return arguments.dump(-1); });
    ToolDispatchNode node("tools", context_of({echo.get()}));
    const auto state = messages_state("[" + turn({ToolCall{"a", "echo", "[1]"}}) + "]");
    run_node(node, *state);
    run_node(node, *state);
    EXPECT_EQ(echo->call_arguments(), (std::vector<std::string>{"[1]", "[1]"}));
}

TEST(ToolDispatchNodeTest, TheFactoryTakesTheContextsToolsAndIgnoresTheConfiguration) {
    auto calc = scripted::fixed_tool("calc", "2");
    NodeContext context = context_of({calc.get()});
    context.model = "unused";
    // The configuration names a tool "x" and the context sets a model, yet the node takes exactly
    // the context's tool list and ignores both.
    const auto node = NodeFactory::instance().create(
        "tool_dispatch", "runner", json::parse(R"({"type":"tool_dispatch","tools":["x"]})"),
        context);
    const auto* dispatch = dynamic_cast<const ToolDispatchNode*>(node.get());
    ASSERT_NE(dispatch, nullptr);
    EXPECT_EQ(dispatch->get_name(), "runner");
    EXPECT_EQ(dispatch->tools, std::vector<Tool*>{calc.get()});

    // The exported schema for the type equals the constant, which has no properties and so
    // documents no configuration fields.
    EXPECT_EQ(NodeFactory::instance().export_schema()["node_types"]["tool_dispatch"],
              json::parse(kToolDispatchSchema));
    EXPECT_EQ(
        json::parse(kToolDispatchSchema).dump(-1),
        R"({"type":"object","properties":{},"description":"Executes tool calls from the )"
        R"(last assistant message using NodeContext tools; no type-specific config fields."})");
}

}  // namespace
}  // namespace kestrune::graph
