/*
 * Tests the two supervisor nodes: the model turn, and the dispatcher that answers that turn's tool
 * calls. The turn node builds its request from the system prompt, the stored supervisor_messages
 * and the research brief. It then appends only the model's reply to supervisor_messages and
 * increments supervisor_iterations. The dispatcher reads only the newest stored message. Depending
 * on the call kinds, the per-turn cap and the iteration budget, it writes tool replies, sends
 * researcher tasks or routes to the supervisor or to final_report.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/cancel_token.hpp>

#include "deep_research_fixtures.hpp"
#include "golden_text.hpp"

namespace kestrune::graph::deep_research_test {
namespace {

// Positional ChatMessage builders. Tool replies made here always carry the tool name
// conduct_research.
ChatMessage assistant(std::vector<ToolCall> calls, const std::string& content = "") {
    return ChatMessage{"assistant", content, std::move(calls), "", "", {}};
}
ChatMessage tool_message(const std::string& id, const std::string& content) {
    return ChatMessage{"tool", content, {}, id, "conduct_research", {}};
}
ChatMessage user(const std::string& content) {
    return ChatMessage{"user", content, {}, "", "", {}};
}

// Turns messages into the stored JSON form that the supervisor_messages channel holds.
json history(const std::vector<ChatMessage>& messages) {
    json list = json::array();
    for (const ChatMessage& message : messages) list.push_back(stored(message));
    return list;
}

std::string roles_and_contents(const std::vector<ChatMessage>& messages) {
    std::string out;
    for (const ChatMessage& message : messages) {
        // System content is replaced with <prompt>, so the expected strings skip the full prompt;
        // the prompt is checked against a golden file separately.
        out += message.role + ":" + (message.role == "system" ? "<prompt>" : message.content) + ";";
    }
    return out;
}

// Every request gets the same reply: text "plan" and one conduct_research call with id c9.
std::shared_ptr<ScriptedModel> supervisor_model() {
    return std::make_shared<ScriptedModel>([](const CompletionParams&) {
        return calls_reply({call("c9", "conduct_research", R"({"research_topic":"t"})")}, "plan");
    });
}

TEST(DeepResearchSupervisorTest, RequestCarriesPromptHistoryAndTransientBrief) {
    struct Case {
        std::string label;
        json brief;
        std::vector<ChatMessage> stored_history;
        std::string request;
    };
    // The brief is added as a trailing user message after any stored history, for the request
    // only. A null brief falls back to a fixed request, and an empty string is sent as is. A
    // stored user message takes the brief's place entirely.
    const std::vector<Case> cases = {
        {"first turn with a brief", json("the brief"), {}, "system:<prompt>;user:the brief;"},
        {"no brief", json(), {}, "system:<prompt>;user:Please research the given query.;"},
        {"an empty brief still counts", json(""), {}, "system:<prompt>;user:;"},
        {"later rounds put the brief after the tool replies",
         json("B"),
         {assistant({call("c1", "conduct_research", "{}")}), tool_message("c1", "note")},
         "system:<prompt>;assistant:;tool:note;user:B;"},
        {"a stored user message replaces the brief",
         json("B"),
         {assistant({call("c1", "conduct_research", "{}")}), tool_message("c1", "note"),
          user("follow up")},
         "system:<prompt>;assistant:;tool:note;user:follow up;"},
    };
    for (const Case& c : cases) {
        auto model = supervisor_model();
        auto node = make_node("__dr_supervisor_llm", "supervisor", json::object(), model);
        NodeHarness harness;
        harness.put("research_brief", c.brief);
        harness.put("supervisor_messages", history(c.stored_history));
        harness.run(*node);
        ASSERT_EQ(model->requests().size(), 1u) << c.label;
        EXPECT_EQ(roles_and_contents(model->requests()[0].messages), c.request) << c.label;
    }
}

TEST(DeepResearchSupervisorTest, TurnOffersTheSupervisorToolsAndCountsItself) {
    auto model = supervisor_model();
    auto node = make_node("__dr_supervisor_llm", "supervisor", json::object(), model);
    NodeHarness harness;
    harness.context.cancel_token = std::make_shared<CancelToken>();
    harness.put("supervisor_iterations", json(2));

    // Only the model's reply is written to supervisor_messages, not the brief or the prompt, and
    // the count goes from 2 to 3.
    EXPECT_EQ(describe(harness.run(*node)),
              "supervisor_messages=[{\"role\":\"assistant\",\"content\":\"plan\",\"tool_calls\":"
              "[{\"id\":\"c9\",\"name\":\"conduct_research\",\"arguments\":"
              "\"{\\\"research_topic\\\":\\\"t\\\"}\"}]}]\n"
              "supervisor_iterations=3\n");
    const CompletionParams request = model->requests().at(0);
    EXPECT_EQ(request.model, "test-model");
    EXPECT_FLOAT_EQ(request.temperature, 0.3f);
    EXPECT_EQ(request.max_tokens, 2048);
    EXPECT_EQ(request.cancel_token, harness.context.cancel_token);
    EXPECT_TRUE(request.extra.is_null());
    ASSERT_EQ(request.tools.size(), 3u);
    EXPECT_EQ(request.tools[0].name, "conduct_research");
    EXPECT_EQ(request.tools[1].name, "think_tool");
    EXPECT_EQ(request.tools[2].name, "research_complete");

    const std::string prompt = system_text(request);
    EXPECT_EQ(prompt, golden::golden_text("prompts/deep_research_supervisor.txt"));
}

TEST(DeepResearchSupervisorTest, CountRestartsFromZeroWhenTheChannelHoldsNoInteger) {
    // A missing value, a number stored as a string and a non-integer number all restart the count,
    // so the write is 1.
    for (const json& count : {json(), json("3"), json(2.5)}) {
        auto node =
            make_node("__dr_supervisor_llm", "supervisor", json::object(), supervisor_model());
        NodeHarness harness;
        harness.put("supervisor_iterations", count);
        const NodeResult result = harness.run(*node);
        ASSERT_EQ(result.writes.size(), 2u);
        EXPECT_EQ(result.writes[1].value.dump(-1), "1") << count.dump(-1);
    }
}

TEST(DeepResearchSupervisorTest, NullProviderFailsTheTurnWithItsName) {
    auto node = make_node("__dr_supervisor_llm", "supervisor", json::object(), nullptr);
    NodeHarness harness;
    EXPECT_EQ(outcome_of([&] { return harness.run(*node); }),
              "std::runtime_error: node 'supervisor' has no provider");
}

// Expected JSON for one tool reply; the text is spliced in unescaped.
std::string reply(const std::string& id, const std::string& name, const std::string& text) {
    return "{\"role\":\"tool\",\"content\":\"" + text + "\",\"tool_call_id\":\"" + id +
           "\",\"tool_name\":\"" + name + "\"}";
}

std::string topic_args(const std::string& topic) {
    return "{\"research_topic\":\"" + topic + "\"}";
}

// Expected text of one send: a researcher task carrying current_topic and current_call_id.
std::string send(const std::string& topic, const std::string& id) {
    return "send researcher {\"current_topic\":\"" + topic + "\",\"current_call_id\":\"" + id +
           "\"}\n";
}

TEST(DeepResearchDispatchTest, AnswersTheNewestSupervisorReply) {
    // The cap text embeds the configured limit, as the zero-cap case shows.
    const std::string cap = "skipped: conduct_research concurrency cap (3) hit within this turn";
    const std::string unknown =
        "unknown tool name; ignored. Valid tools: conduct_research, think_tool, "
        "research_complete";
    struct Case {
        std::string label;
        std::vector<ChatMessage> messages;
        int iterations;
        int max_iterations;
        int max_concurrent;
        std::string outcome;
    };
    // Worked case: five research calls under a cap of three send c1 to c3 in order and answer c4
    // and c5 with the cap message. When anything is sent, no goto is written. With nothing sent,
    // the node routes to final_report once research is over and back to the supervisor otherwise.
    // Research is over on completion, an exhausted budget or no calls. Replies are grouped by
    // category, not call order. A budget is exhausted once iterations reaches max_iterations, as
    // the 4-of-4 and 1-of-1 cases show.
    const std::vector<Case> cases = {
        {"no messages at all", {}, 1, 4, 3, "goto final_report\n"},
        {"a history without tool calls",
         {user("q"), assistant({}, "done")},
         1,
         4,
         3,
         "goto final_report\n"},
        {"a final reply without calls is not answered with an older round's calls",
         {assistant({call("c1", "conduct_research", topic_args("A"))}),
          tool_message("c1", "note A"), assistant({}, "that is all")},
         2,
         4,
         3,
         "goto final_report\n"},
        {"five research calls under a cap of three",
         {assistant({call("c1", "conduct_research", topic_args("A")),
                     call("c2", "conduct_research", topic_args("B")),
                     call("c3", "conduct_research", topic_args("C")),
                     call("c4", "conduct_research", topic_args("D")),
                     call("c5", "conduct_research", topic_args("E"))})},
         1,
         4,
         3,
         "supervisor_messages=[" + reply("c4", "conduct_research", cap) + "," +
             reply("c5", "conduct_research", cap) + "]\n" + send("A", "c1") + send("B", "c2") +
             send("C", "c3")},
        {"arguments that are no JSON or lack a string topic give an empty topic",
         {assistant({call("c1", "conduct_research", "not json"),
                     call("c2", "conduct_research", "{\"research_topic\":7}"),
                     call("c3", "conduct_research", "[1]")})},
         1,
         4,
         3,
         send("", "c1") + send("", "c2") + send("", "c3")},
        {"completion in the same turn dispatches nothing",
         {assistant({call("c1", "conduct_research", topic_args("A")),
                     call("c2", "research_complete", "{}"),
                     call("c3", "conduct_research", topic_args("B"))})},
         1,
         4,
         3,
         "supervisor_messages=[" + reply("c2", "research_complete", "acknowledged") + "," +
             reply("c1", "conduct_research",
                   "not dispatched: research_complete signalled in same turn") +
             "," +
             reply("c3", "conduct_research",
                   "not dispatched: research_complete signalled in same turn") +
             "]\ngoto final_report\n"},
        {"replies go by category: thoughts, skipped, unknown; then the sends",
         {assistant(
             {call("c1", "web_search", "{}"), call("c2", "think_tool", "{\"reflection\":\"hm\"}"),
              call("c3", "conduct_research", topic_args("A")),
              call("c4", "think_tool", "{\"reflection\":5}"), call("c5", "think_tool", "{oops")})},
         1,
         4,
         3,
         "supervisor_messages=[" + reply("c2", "think_tool", "reflection logged: hm") + "," +
             reply("c4", "think_tool", "noted") + "," + reply("c5", "think_tool", "noted") + "," +
             reply("c1", "web_search", unknown) + "]\n" + send("A", "c3")},
        {"only thoughts go back to the supervisor",
         {assistant({call("c1", "think_tool", "{\"reflection\":\"\"}")})},
         1,
         4,
         3,
         "supervisor_messages=[" + reply("c1", "think_tool", "reflection logged: ") +
             "]\ngoto supervisor\n"},
        {"a cap of zero accepts nothing",
         {assistant({call("c1", "conduct_research", topic_args("A"))})},
         1,
         4,
         0,
         "supervisor_messages=[" +
             reply("c1", "conduct_research",
                   "skipped: conduct_research concurrency cap (0) hit within this turn") +
             "]\ngoto supervisor\n"},
        {"the budget's last turn dispatches nothing",
         {assistant(
             {call("c1", "conduct_research", topic_args("A")), call("c2", "think_tool", "{}")})},
         4,
         4,
         3,
         "supervisor_messages=[" + reply("c2", "think_tool", "noted") + "," +
             reply("c1", "conduct_research",
                   "not dispatched: supervisor iteration budget exhausted") +
             "]\ngoto final_report\n"},
        {"a budget of one ends at the first dispatch",
         {assistant({call("c1", "conduct_research", topic_args("A"))})},
         1,
         1,
         3,
         "supervisor_messages=[" +
             reply("c1", "conduct_research",
                   "not dispatched: supervisor iteration budget exhausted") +
             "]\ngoto final_report\n"},
    };
    // The dispatcher gets no model; it works only from its config and the two stored channels.
    for (const Case& c : cases) {
        json config = json::object();
        config["max_iterations"] = c.max_iterations;
        config["max_concurrent"] = c.max_concurrent;
        auto node = make_node("__dr_supervisor_dispatch", "dispatch", config, nullptr);
        NodeHarness harness;
        harness.put("supervisor_messages", history(c.messages));
        harness.put("supervisor_iterations", json(c.iterations));
        EXPECT_EQ(outcome_of([&] { return harness.run(*node); }), c.outcome) << c.label;
    }
}

// A null config falls back to max_iterations 4 and max_concurrent 3. Four calls at iteration 3
// give three sends, and iteration 4 reaches the budget.
TEST(DeepResearchDispatchTest, MissingSettingsFallBackToFourTurnsAndThreeResearchers) {
    auto node = make_node("__dr_supervisor_dispatch", "dispatch", json(), nullptr);
    NodeHarness harness;
    std::vector<ToolCall> calls;
    for (const char* id : {"a", "b", "c", "d"})
        calls.push_back(call(id, "conduct_research", topic_args(id)));
    harness.put("supervisor_messages", history({assistant(calls)}));
    harness.put("supervisor_iterations", json(3));
    const NodeResult under_budget = harness.run(*node);
    EXPECT_EQ(under_budget.sends.size(), 3u);

    // Overwriting the channel on the same harness reruns the node at the budget's edge.
    harness.put("supervisor_iterations", json(4));
    EXPECT_TRUE(outcome_of([&] { return harness.run(*node); }).ends_with("goto final_report\n"));
}

}  // namespace
}  // namespace kestrune::graph::deep_research_test
