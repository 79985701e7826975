/*
 * Checks the chat history tools. estimate_tokens gives a size estimate, sanitize_tool_calls drops
 * tool calls and replies that do not pair up, and compact_history replaces older messages by a
 * model-written summary. Small builders make messages, describe renders a history as one
 * comparable line, and Summarizer acts as the provider, replying with a fixed summary or throwing
 * while recording each request. compact runs the compaction awaitable to completion through
 * run_sync and returns its result or rethrows its failure. The last tests sweep every keep_last to
 * check that cutting never loses a tool reply.
 */
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/history.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/run_sync.hpp>

#include "golden_text.hpp"
#include "graph/failure_text.hpp"

namespace {

using kestrune::ChatCompletion;
using kestrune::ChatMessage;
using kestrune::CompletionParams;
using kestrune::Provider;
using kestrune::ToolCall;
using kestrune::graph::failure_text::failure_of;
using kestrune::history::compact_history;
using kestrune::history::CompactionResult;
using kestrune::history::estimate_tokens;
using kestrune::history::sanitize_tool_calls;

using History = std::vector<ChatMessage>;

ChatMessage sys(std::string content) {
    return {"system", std::move(content), {}, "", "", {}};
}
ChatMessage user(std::string content) {
    return {"user", std::move(content), {}, "", "", {}};
}
// Each id becomes a search call with arguments "{}".
ChatMessage assistant(std::string content, std::vector<std::string> call_ids = {}) {
    ChatMessage message{"assistant", std::move(content), {}, "", "", {}};
    for (auto& id : call_ids) message.tool_calls.push_back(ToolCall{id, "search", "{}"});
    return message;
}
// The reply names the call it answers by id; tool_name is always search.
ChatMessage tool(std::string call_id, std::string content) {
    return {"tool", std::move(content), {}, std::move(call_id), "search", {}};
}

// One message per entry: "role:content", with "[id,id]" for tool calls and "(id)" for the call
// a tool message answers.
std::string describe(const History& messages) {
    // Entries are joined by " | ", so an empty history renders as the empty string, and a message
    // whose calls were all dropped shows no brackets.
    std::string text;
    for (const ChatMessage& m : messages) {
        if (!text.empty()) text += " | ";
        text += m.role;
        if (!m.tool_call_id.empty()) text += "(" + m.tool_call_id + ")";
        text += ":" + m.content;
        if (!m.tool_calls.empty()) {
            text += "[";
            for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
                text += (i ? "," : "") + m.tool_calls[i].id;
            }
            text += "]";
        }
    }
    return text;
}

// Replies with a fixed summary (or throws) and keeps every request.
class Summarizer : public Provider {
  public:
    explicit Summarizer(std::string summary, bool fail = false)
        : summary_(std::move(summary)), fail_(fail) {}

    // The request is recorded before the failure is thrown, so the failing case still shows that
    // the model was asked; the lock lets requests() read while a request is being made.
    ChatCompletion complete(const CompletionParams& params) override {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(params);
        if (fail_) throw std::runtime_error("summarizer offline");
        ChatCompletion reply;
        reply.message = assistant(summary_);
        return reply;
    }
    std::string get_name() const override { return "summarizer"; }

    // Returns a copy taken under the lock rather than a reference into the guarded list.
    std::vector<CompletionParams> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The transcript of the one request made, or "(not asked)".
    std::string transcript() const {
        const auto made = requests();
        if (made.empty()) return "(not asked)";
        // The content of the last message of the last request, which is the user message
        // compact_history fills with "role: content" lines.
        return made.back().messages.back().content;
    }

  private:
    std::string summary_;
    bool fail_;
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<CompletionParams> requests_;
};

// Always asks for model "small"; run_sync drives the awaitable and rethrows what it throws, as the
// failure test relies on.
CompactionResult compact(const History& messages, Provider& provider, int max_tokens,
                         int keep_last) {
    return kestrune::run_sync(compact_history(messages, provider, "small", max_tokens, keep_last),
                              nullptr);
}

// n bytes of content.
std::string bytes(std::size_t n) {
    return std::string(n, 'x');
}

// The estimate is the total bytes of content plus each call's name and arguments, divided by 3
// once and rounded down. Ten bytes give 3, "find" with its 8 bytes of arguments gives 12/3 = 4,
// and "abc" with that call gives 15/3 = 5. Two "ab" messages give 4/3 = 1, where dividing each
// message alone would give 0.
TEST(History, EstimateCountsContentAndToolCallText) {
    struct Case {
        std::string label;
        History messages;
        std::uint64_t estimate;
    };
    ChatMessage with_call = assistant("");
    with_call.tool_calls.push_back(ToolCall{"an-id-not-counted", "find", "{\"q\":1}!"});
    ChatMessage everything_else{"a-long-role",
                                "",
                                {},
                                "a-long-call-id",
                                "a-long-tool-name",
                                {"https://a.example/image.png"}};
    const std::vector<Case> cases = {
        {"empty history", {}, 0},
        {"ten bytes of content", {user("0123456789")}, 3},
        {"a 4-byte name and 8-byte arguments add 12 bytes", {with_call}, 4},
        {"content and a call together", {user("abc"), with_call}, 5},
        {"roles, ids, tool names and image urls do not count", {everything_else}, 0},
        {"the sum is divided once, rounded down", {user("ab"), user("ab")}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(estimate_tokens(c.messages), c.estimate) << c.label;
}

// A reply is kept only if a call with its id comes earlier, and a call only if a kept reply has
// its id; an empty id never pairs. An assistant message that loses all its calls goes when its
// content is empty, but one that had no calls stays even when empty. Several replies to one call
// all stay.
TEST(History, SanitizePairsEveryCallWithItsReply) {
    struct Case {
        std::string label;
        History messages;
        std::string outcome;
    };
    ChatMessage empty_id_call = assistant("look");
    empty_id_call.tool_calls.push_back(ToolCall{"", "search", "{}"});
    const std::vector<Case> cases = {
        {"an answered exchange stays",
         {user("q"), assistant("", {"c1"}), tool("c1", "r")},
         "user:q | assistant:[c1] | tool(c1):r"},
        {"a reply before its call is dropped, and the call with its empty message",
         {tool("c1", "early"), assistant("", {"c1"}), user("q")},
         "user:q"},
        {"a reply before its call is dropped; an assistant message with text stays",
         {tool("c1", "early"), assistant("thinking", {"c1"})},
         "assistant:thinking"},
        {"a reply with an empty call id is always dropped",
         {assistant("", {"c1"}), tool("", "r"), tool("c1", "ok")},
         "assistant:[c1] | tool(c1):ok"},
        {"text and two calls, one answered: text and the answered call stay",
         {assistant("two things", {"c1", "c2"}), tool("c2", "r2")},
         "assistant:two things[c2] | tool(c2):r2"},
        {"two replies to one call both stay",
         {assistant("", {"c1"}), tool("c1", "a"), tool("c1", "b")},
         "assistant:[c1] | tool(c1):a | tool(c1):b"},
        {"an orphan reply is dropped", {user("q"), tool("zz", "r")}, "user:q"},
        {"an unanswered call goes, and its empty message with it",
         {user("q"), assistant("", {"c1"}), user("again")},
         "user:q | user:again"},
        {"a call with an empty id is never answered", {empty_id_call}, "assistant:look"},
        {"an assistant message without calls stays even when empty",
         {assistant(""), sys("s")},
         "assistant: | system:s"},
        {"a reply announced by a later assistant message only is dropped",
         {assistant("", {"c1"}), tool("c2", "early"), assistant("", {"c2"}), tool("c1", "r")},
         "assistant:[c1] | tool(c1):r"},
        {"empty history", {}, ""},
    };
    for (const Case& c : cases) {
        History messages = c.messages;
        sanitize_tool_calls(messages);
        EXPECT_EQ(describe(messages), c.outcome) << c.label;
    }
}

// Calls and replies are matched by id over the whole history, not turn by turn: with ids reused
// across turns, a call counts as answered by a reply that belongs to another turn.
TEST(History, SanitizeMatchesCallsAndRepliesByIdAlone) {
    struct Case {
        std::string label;
        History messages;
        std::string outcome;
    };
    // In the first case the second call_0 stays because the reply after the first call_0 counts
    // for it too; in the fourth, call_1 alone has no reply and goes.
    const std::vector<Case> cases = {
        {"a call whose only reply comes before it stays, when an earlier call has its id",
         {user("q"), assistant("", {"call_0"}), tool("call_0", "r"), assistant("", {"call_0"})},
         "user:q | assistant:[call_0] | tool(call_0):r | assistant:[call_0]"},
        {"a call whose reply comes after a later call with the same id stays",
         {assistant("", {"call_0"}), assistant("", {"call_0"}), tool("call_0", "r")},
         "assistant:[call_0] | assistant:[call_0] | tool(call_0):r"},
        {"a reused id answered in its own turn keeps both turns",
         {assistant("", {"call_0"}), tool("call_0", "a"), assistant("", {"call_0"}),
          tool("call_0", "b")},
         "assistant:[call_0] | tool(call_0):a | assistant:[call_0] | tool(call_0):b"},
        {"the calls of a later turn are kept or dropped by their ids alone",
         {assistant("", {"call_0"}), tool("call_0", "a"), assistant("", {"call_0", "call_1"})},
         "assistant:[call_0] | tool(call_0):a | assistant:[call_0]"},
        {"a reply stays however far from its call",
         {assistant("", {"c1"}), user("meanwhile"), tool("c1", "r")},
         "assistant:[c1] | user:meanwhile | tool(c1):r"},
    };
    for (const Case& c : cases) {
        History messages = c.messages;
        sanitize_tool_calls(messages);
        EXPECT_EQ(describe(messages), c.outcome) << c.label;
    }
}

// chat estimates at (8+30+2+2+2)/3 = 14 tokens, and compaction runs only when the estimate exceeds
// max_tokens: 14 leaves it alone, 13 compacts. A leading system message is kept, and the messages
// between it and the last keep_last are sent as "role: content" lines and replaced by a system
// message carrying the summary. Nothing older to summarise, a keep_last out of range or an empty
// summary leave the history unchanged, though for an empty summary the model is still asked.
TEST(History, CompactionReplacesTheOlderMessagesByASummary) {
    struct Case {
        std::string label;
        History messages;
        int max_tokens;
        int keep_last;
        std::string summary;  // the model's reply
        std::string transcript;
        std::string outcome;  // compacted flag, summary, then the messages
    };
    // Estimated at 14 tokens.
    const History chat = {sys("be brief"), user(bytes(30)), assistant("a1"), user("u2"),
                          assistant("a2")};
    const std::vector<Case> cases = {
        {"within budget: unchanged, model not asked", chat, 14, 2, "S", "(not asked)",
         "false|| system:be brief | user:" + bytes(30) +
             " | assistant:a1 | user:u2 | assistant:a2"},
        {"over budget: system, summary, then the last messages", chat, 13, 2, "S",
         "user: " + bytes(30) + "\nassistant: a1\n",
         "true|S| system:be brief | system:Previous conversation summary:\nS | user:u2 | "
         "assistant:a2"},
        {"keep_last 0 with a leading system message summarises all the rest", chat, 0, 0, "S",
         "user: " + bytes(30) + "\nassistant: a1\nuser: u2\nassistant: a2\n",
         "true|S| system:be brief | system:Previous conversation summary:\nS"},
        {"no leading system message: the first message is summarised too",
         {user(bytes(30)), assistant("a1")},
         0,
         1,
         "S",
         "user: " + bytes(30) + "\n",
         "true|S| system:Previous conversation summary:\nS | assistant:a1"},
        {"keep_last above the number of messages: unchanged", chat, 0, 6, "S", "(not asked)",
         "false|| system:be brief | user:" + bytes(30) +
             " | assistant:a1 | user:u2 | assistant:a2"},
        {"negative keep_last: unchanged", chat, 0, -1, "S", "(not asked)",
         "false|| system:be brief | user:" + bytes(30) +
             " | assistant:a1 | user:u2 | assistant:a2"},
        {"a system message and exactly keep_last more: nothing older, unchanged", chat, 0, 4, "S",
         "(not asked)",
         "false|| system:be brief | user:" + bytes(30) +
             " | assistant:a1 | user:u2 | assistant:a2"},
        {"an empty summary loses nothing: unchanged", chat, 0, 2, "",
         "user: " + bytes(30) + "\nassistant: a1\n",
         "false|| system:be brief | user:" + bytes(30) +
             " | assistant:a1 | user:u2 | assistant:a2"},
        {"the kept messages are sanitised",
         {user(bytes(30)), assistant("a1"), tool("orphan", "r"), user("u2")},
         0,
         2,
         "S",
         "user: " + bytes(30) + "\nassistant: a1\n",
         "true|S| system:Previous conversation summary:\nS | user:u2"},
        {"an empty history over a negative budget: unchanged",
         {},
         -1,
         0,
         "S",
         "(not asked)",
         "false|| "},
    };
    for (const Case& c : cases) {
        Summarizer model(c.summary);
        const CompactionResult result = compact(c.messages, model, c.max_tokens, c.keep_last);
        // The compacted flag, the summary and the messages are joined into one line so each case
        // compares against a single string.
        const std::string outcome = (result.compacted ? "true|" : "false|") + result.summary +
                                    "| " + describe(result.messages);
        EXPECT_EQ(outcome, c.outcome) << c.label;
        EXPECT_EQ(model.transcript(), c.transcript) << c.label;
    }
}

// The request carries its own settings, temperature 0.2 and max_tokens 500, with no tools and no
// cancel token, rather than the CompletionParams defaults.
TEST(History, CompactionAsksForAShortSummaryWhateverTheDefaults) {
    Summarizer model("S");
    compact({user(bytes(30)), user("recent")}, model, 0, 1);
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    const CompletionParams& request = requests.front();
    EXPECT_EQ(request.model, "small");
    EXPECT_EQ(request.temperature, 0.2f);
    EXPECT_EQ(request.max_tokens, 500);
    EXPECT_TRUE(request.tools.empty());
    EXPECT_EQ(request.cancel_token, nullptr);
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].role, "system");
    EXPECT_EQ(request.messages[0].content,
              kestrune::golden::golden_text("prompts/history_summary.txt"));
    EXPECT_EQ(request.messages[1].role, "user");
    EXPECT_EQ(request.messages[1].content, "user: " + bytes(30) + "\n");
}

// The model's exception comes out of run_sync with its type and message as thrown.
TEST(History, CompactionLeavesThroughTheAwaitableWhenTheModelFails) {
    Summarizer model("S", /*fail=*/true);
    const History messages = {user(bytes(30)), user("recent")};
    std::exception_ptr failure;
    try {
        compact(messages, model, 0, 1);
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_EQ(failure_of(failure), "std::runtime_error: summarizer offline");
    EXPECT_EQ(describe(messages), "user:" + bytes(30) + " | user:recent");
}

// Every cut position of histories with tool exchanges: the kept part never begins inside an
// assistant message's calls and their replies, so no reply is lost from both the summary's
// transcript and the result.
TEST(History, CompactionNeverCutsInsideAToolExchange) {
    // Positions: system 0, user 1, the calls at 2, replies at 3 and 4, done at 5 and u2 at 6; a
    // cut at 3 or 4 would separate replies from their calls.
    const History exchange = {sys("s"),         user(bytes(30)),  assistant("", {"c1", "c2"}),
                              tool("c1", "r1"), tool("c2", "r2"), assistant("done"),
                              user("u2")};
    struct Case {
        int keep_last;
        std::string transcript;
        std::string kept;  // the result after the system and summary messages
    };
    // keep_last 3 and 4 would start the kept part at a reply: the cut moves back to the
    // assistant message that made the calls.
    const std::string older = "user: " + bytes(30) + "\n";
    // keep_last 5 starts the kept part at the calls naturally; 6 reaches back to the system
    // message and 7 exceeds the history, so nothing is older and the model is not asked.
    const std::vector<Case> cases = {
        {0, older + "assistant: \ntool: r1\ntool: r2\nassistant: done\nuser: u2\n", ""},
        {1, older + "assistant: \ntool: r1\ntool: r2\nassistant: done\n", "user:u2"},
        {2, older + "assistant: \ntool: r1\ntool: r2\n", "assistant:done | user:u2"},
        {3, older, "assistant:[c1,c2] | tool(c1):r1 | tool(c2):r2 | assistant:done | user:u2"},
        {4, older, "assistant:[c1,c2] | tool(c1):r1 | tool(c2):r2 | assistant:done | user:u2"},
        {5, older, "assistant:[c1,c2] | tool(c1):r1 | tool(c2):r2 | assistant:done | user:u2"},
        {6, "(not asked)", "(unchanged)"},
        {7, "(not asked)", "(unchanged)"},
    };
    for (const Case& c : cases) {
        Summarizer model("S");
        const CompactionResult result = compact(exchange, model, 0, c.keep_last);
        std::string kept = "(unchanged)";
        if (result.compacted) {
            // A compacted result starts with the system message and the summary, which the tail
            // skips.
            History tail(result.messages.begin() + 2, result.messages.end());
            kept = describe(tail);
        }
        EXPECT_EQ(model.transcript(), c.transcript) << "keep_last " << c.keep_last;
        EXPECT_EQ(kept, c.kept) << "keep_last " << c.keep_last;
    }
}

// For each history and every keep_last, either the history comes back unchanged or every reply
// that survives whole-history sanitising appears in the transcript or in the result.
TEST(History, CompactionKeepsEveryReplyInTheSummaryOrTheResultAtEveryCut) {
    const std::vector<History> histories = {
        {user(bytes(30)), assistant("", {"a"}), tool("a", "ra"), assistant("", {"b"}),
         tool("b", "rb"), assistant("end")},
        {sys("s"), user(bytes(30)), assistant("x", {"a", "b"}), tool("a", "ra"), user("mid"),
         tool("b", "rb"), user("u")},
        {user(bytes(30)), assistant("", {"a"}), assistant("", {"b"}), tool("b", "rb"),
         tool("a", "ra"), user("u")},
        {user(bytes(30)), assistant("", {"a"}), tool("a", "ra"), tool("orphan", "ro"),
         assistant("", {"a"}), tool("a", "again"), user("u")},
        {tool("early", "re"), user(bytes(30)), assistant("", {"early"}), user("u")},
    };
    for (std::size_t h = 0; h < histories.size(); ++h) {
        const History& history = histories[h];
        // Only replies that survive sanitising the whole history are required; the orphan and the
        // early reply would be dropped anyway.
        History survivors = history;
        sanitize_tool_calls(survivors);
        // Runs from -1 to one past the size, so negative, zero, in-range and too-large values are
        // all tried.
        for (int keep_last = -1; keep_last <= static_cast<int>(history.size()) + 1; ++keep_last) {
            Summarizer model("S");
            const CompactionResult result = compact(history, model, 0, keep_last);
            const std::string transcript = model.transcript();
            const std::string label =
                "history " + std::to_string(h) + " keep_last " + std::to_string(keep_last);
            if (!result.compacted) {
                EXPECT_EQ(describe(result.messages), describe(history)) << label;
                continue;
            }
            // Sanitising drops the same replies the whole history would lose, and no other.
            for (const ChatMessage& reply : survivors) {
                if (reply.role != "tool") continue;
                // The transcript writes a reply as a "tool: content" line.
                const bool summarised =
                    transcript.find("tool: " + reply.content + "\n") != std::string::npos;
                bool kept = false;
                for (const ChatMessage& m : result.messages) {
                    // Replies are matched by content, which is distinct within each history.
                    kept = kept || (m.role == "tool" && m.content == reply.content);
                }
                EXPECT_TRUE(summarised || kept) << label << ": reply " << reply.content;
            }
        }
    }
}

}  // namespace
