/*
 * Runs the researcher node against scripted models and fake tools and compares its writes as text.
 * The model double answers research turns with a supplied function and answers compression
 * requests, recognised by their system prompt, with a fixed summary. The node runs up to
 * max_iterations turns, executing each turn's tool calls in order and recording everything in a
 * transcript, then compresses that transcript into one note. The note goes both to raw_notes and,
 * as a conduct_research tool reply, to supervisor_messages. Its summary is cut to 1000 bytes on a
 * character boundary.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrune/core/cancel_token.hpp>

#include "deep_research_fixtures.hpp"
#include "golden_text.hpp"

namespace kestrune::graph::deep_research_test {
namespace {

// Compression requests are told apart from research turns only by the start of their system
// prompt.
bool is_compression(const CompletionParams& params) {
    return system_text(params).rfind("Compress raw research notes", 0) == 0;
}

// Researcher turns answer with `turn`; the compression answers with `summary`.
std::shared_ptr<ScriptedModel> researcher_model(
    std::function<ChatCompletion(const CompletionParams&)> turn,
    std::string summary = "short note") {
    // turn and summary are captured by value, so the model stays usable after this function
    // returns.
    return std::make_shared<ScriptedModel>([turn, summary](const CompletionParams& params) {
        return is_compression(params) ? text_reply(summary) : turn(params);
    });
}

json config_with_iterations(int iterations) {
    json config = json::object();
    config["max_iterations"] = iterations;
    return config;
}

// A researcher node with the given turn budget and tools, with topic "T" and call id "c1" already
// in the harness state.
struct Researcher {
    explicit Researcher(std::shared_ptr<ScriptedModel> m, int iterations = 4,
                        std::vector<Tool*> tools = {})
        : model(std::move(m)),
          node(make_node("__dr_researcher", "researcher", config_with_iterations(iterations), model,
                         std::move(tools))) {
        harness.put("current_topic", json("T"));
        harness.put("current_call_id", json("c1"));
    }

    std::string run() {
        return outcome_of([this] { return harness.run(*node); });
    }
    // The user message of the compression request: the topic and the transcript.
    std::string compression_input() const {
        for (const CompletionParams& request : model->requests()) {
            if (is_compression(request)) return last_user_text(request);
        }
        return "(no compression)";
    }

    std::shared_ptr<ScriptedModel> model;
    std::unique_ptr<GraphNode> node;
    NodeHarness harness;
};

// Expected outcome for one finished note: the same summary goes to raw_notes and to a supervisor
// tool reply keyed by the call id. Values are spliced in unescaped, so only text without quotes or
// backslashes fits.
std::string writes_for(const std::string& topic, const std::string& call_id,
                       const std::string& summary) {
    return "raw_notes=[{\"topic\":\"" + topic + "\",\"call_id\":\"" + call_id +
           "\",\"summary\":\"" + summary +
           "\"}]\nsupervisor_messages=[{\"role\":\"tool\",\"content\":\"" + summary +
           "\",\"tool_call_id\":\"" + call_id + "\",\"tool_name\":\"conduct_research\"}]\n";
}

TEST(DeepResearchResearcherTest, EmptyTopicIsReportedWithoutAnyModelCall) {
    // Null, empty and non-string topics all skip both turns and compression. The note carries an
    // empty topic even when the channel held a number.
    for (const json& topic : {json(), json(""), json(12)}) {
        Researcher researcher(
            researcher_model([](const CompletionParams&) { return text_reply("x"); }));
        researcher.harness.put("current_topic", topic);
        EXPECT_EQ(researcher.run(),
                  writes_for("", "c1", "(researcher received empty topic; skipped)"))
            << topic.dump(-1);
        EXPECT_TRUE(researcher.model->requests().empty());
    }
}

TEST(DeepResearchResearcherTest, AnswerWithoutToolsIsCompressedAndReportedTwice) {
    FakeTool search("web_search", [](const json&) { return "unused"; });
    FakeTool fetch("fetch_url", [](const json&) { return "unused"; });
    Researcher researcher(
        researcher_model([](const CompletionParams&) { return text_reply("found it"); }), 4,
        {&search, &fetch});
    researcher.harness.context.cancel_token = std::make_shared<CancelToken>();

    EXPECT_EQ(researcher.run(), writes_for("T", "c1", "short note"));
    const std::vector<CompletionParams> requests = researcher.model->requests();
    ASSERT_EQ(requests.size(), 2u);

    const CompletionParams& turn = requests[0];
    EXPECT_EQ(system_text(turn), golden::golden_text("prompts/deep_research_researcher.txt"));
    EXPECT_EQ(last_user_text(turn), "T");
    ASSERT_EQ(turn.tools.size(), 3u);
    EXPECT_EQ(turn.tools[0].name, "web_search");
    EXPECT_EQ(turn.tools[1].name, "fetch_url");
    // The given tools are offered in their order, with think_tool added after them.
    EXPECT_EQ(turn.tools[2].name, "think_tool");
    EXPECT_FLOAT_EQ(turn.temperature, 0.3f);
    EXPECT_EQ(turn.max_tokens, 2048);
    // The research turn carries the context's cancel token; the compression request below does
    // not.
    EXPECT_EQ(turn.cancel_token, researcher.harness.context.cancel_token);

    const CompletionParams& compression = requests[1];
    EXPECT_EQ(system_text(compression),
              golden::golden_text("prompts/deep_research_compression.txt"));
    EXPECT_EQ(researcher.compression_input(),
              "Topic: T\n\nRaw transcript:\n[user] T\n[assistant] found it\n");
    EXPECT_TRUE(compression.tools.empty());
    EXPECT_FLOAT_EQ(compression.temperature, 0.2f);
    EXPECT_EQ(compression.max_tokens, 2048);
    EXPECT_EQ(compression.cancel_token, nullptr);
}

TEST(DeepResearchResearcherTest, ToolCallsAreAnsweredInOrderAndTheLastTurnEndsTheLoop) {
    FakeTool search("web_search", [](const json& args) {
        return "results for " + json_value_or(args, "query", std::string());
    });
    FakeTool failing("fetch_url", [](const json&) -> std::string {
        throw std::runtime_error("bad \"url\"\n\\");
    });
    // A registered tool named think_tool never runs. The node answers think_tool itself with
    // "noted", even when its arguments are not JSON.
    FakeTool impostor("think_tool", [](const json&) { return "must not run"; });
    Researcher researcher(
        researcher_model([](const CompletionParams&) {
            return calls_reply({call("t1", "web_search", "{\"query\":\"q\"}"),
                                call("t2", "fetch_url", "{}"), call("t3", "think_tool", "not json"),
                                call("t4", "fetch_\"x", "{}"), call("t5", "web_search", "{oops")},
                               "looking");
        }),
        1, {&search, &failing, &impostor});

    EXPECT_EQ(researcher.run(), writes_for("T", "c1", "short note"));
    EXPECT_EQ(researcher.model->requests().size(), 2u);  // one turn, one compression
    EXPECT_EQ(impostor.calls(), 0);
    // With a budget of one, the single turn's calls still run before the loop stops. The
    // transcript shows the assistant text, then each call with its raw arguments, then each result
    // in call order. A thrown tool error, an unknown name and unparsable arguments each become an
    // {"error": ...} object instead of stopping the node.
    EXPECT_EQ(researcher.compression_input(),
              "Topic: T\n\nRaw transcript:\n"
              "[user] T\n"
              "[assistant] looking\n"
              "  <tool_call web_search args={\"query\":\"q\"}>\n"
              "  <tool_call fetch_url args={}>\n"
              "  <tool_call think_tool args=not json>\n"
              "  <tool_call fetch_\"x args={}>\n"
              "  <tool_call web_search args={oops>\n"
              "[tool:web_search] results for q\n"
              "[tool:fetch_url] {\"error\":\"bad \\\"url\\\"\\n\\\\\"}\n"
              "[tool:think_tool] noted\n"
              "[tool:fetch_\"x] {\"error\":\"unknown tool: fetch_\\\"x\"}\n"
              "[tool:web_search] {\"error\":\"json::parse: unexpected character, expected a "
              "string key\"}\n");
}

TEST(DeepResearchResearcherTest, ModelThatNeverStopsCallingToolsGetsItsBudgetOfTurns) {
    FakeTool search("web_search", [](const json&) { return "more"; });
    // The call id is built from the message count, so each turn's id differs.
    Researcher researcher(researcher_model([](const CompletionParams& params) {
                              // Each turn sees the whole conversation so far.
                              return calls_reply({call("t" + std::to_string(params.messages.size()),
                                                       "web_search", "{}")});
                          }),
                          3, {&search});
    EXPECT_EQ(researcher.run(), writes_for("T", "c1", "short note"));
    const std::vector<CompletionParams> requests = researcher.model->requests();
    ASSERT_EQ(requests.size(), 4u);
    // Messages grow by two per turn: system plus topic at first, then one assistant message and
    // one tool reply for its single call. Three turns plus the compression make four requests.
    EXPECT_EQ(requests[0].messages.size(), 2u);
    EXPECT_EQ(requests[1].messages.size(), 4u);
    EXPECT_EQ(requests[2].messages.size(), 6u);
    // Every turn's call ran, the last turn's included.
    EXPECT_EQ(search.calls(), 3);
}

TEST(DeepResearchResearcherTest, NoTurnsLeaveOnlyTheTopicToCompress) {
    // A budget of zero or below runs no turn. Only the compression request is made, over a
    // transcript holding just the topic.
    for (int iterations : {0, -2}) {
        Researcher researcher(
            researcher_model([](const CompletionParams&) { return text_reply("unused"); }),
            iterations);
        EXPECT_EQ(researcher.run(), writes_for("T", "c1", "short note"));
        EXPECT_EQ(researcher.model->requests().size(), 1u);
        EXPECT_EQ(researcher.compression_input(), "Topic: T\n\nRaw transcript:\n[user] T\n");
    }
}

TEST(DeepResearchResearcherTest, SummaryIsCutOnACharacterBoundaryAfterAThousandBytes) {
    const std::string mark = "\n\xE2\x80\xA6(truncated)";
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string label;
        std::string summary;
        std::string stored;
    };
    // Worked limits: 999 'a' plus the two-byte e_acute puts that character on bytes 999 and 1000,
    // crossing the 1000-byte limit, so it is dropped. 998 'a' plus e_acute ends exactly at byte
    // 1000 and is kept. A summary of 1000 bytes or fewer gets no mark.
    const std::vector<Case> cases = {
        {"exactly 1000 bytes stay whole", std::string(1000, 'a'), std::string(1000, 'a')},
        {"1001 bytes are cut", std::string(1001, 'a'), std::string(1000, 'a') + mark},
        {"a two-byte character across the limit is dropped whole",
         std::string(999, 'a') + e_acute + "zz", std::string(999, 'a') + mark},
        {"a three-byte character across the limit is dropped whole",
         std::string(998, 'a') + euro + "zz", std::string(998, 'a') + mark},
        {"a character ending at the limit is kept", std::string(998, 'a') + e_acute + "zz",
         std::string(998, 'a') + e_acute + mark},
        {"an empty reply is an empty note", "", ""},
    };
    for (const Case& c : cases) {
        Researcher researcher(
            researcher_model([](const CompletionParams&) { return text_reply("x"); }, c.summary));
        const NodeResult result = researcher.harness.run(*researcher.node);
        ASSERT_EQ(result.writes.size(), 2u) << c.label;
        // writes[0] is raw_notes; its first element is the stored note.
        EXPECT_EQ(result.writes[0].value[std::size_t{0}]["summary"].get<std::string>(), c.stored)
            << c.label;
        // The note must stay writable: the state's text form refuses invalid UTF-8.
        researcher.harness.state.apply_writes(result.writes);
        EXPECT_FALSE(researcher.harness.state.serialize().dump(-1).empty()) << c.label;
    }
}

TEST(DeepResearchResearcherTest, FailedCompressionBecomesTheSummary) {
    auto model =
        std::make_shared<ScriptedModel>([](const CompletionParams& params) -> ChatCompletion {
            if (is_compression(params)) throw std::runtime_error("rate limited");
            return text_reply("found");
        });
    Researcher researcher(model);
    // A failing compression does not fail the node; its error text becomes the summary instead.
    EXPECT_EQ(researcher.run(), writes_for("T", "c1", "(compression failed: rate limited)"));
}

TEST(DeepResearchResearcherTest, FailedTurnLeavesTheNode) {
    Researcher researcher(researcher_model(
        [](const CompletionParams&) -> ChatCompletion { throw std::runtime_error("model down"); }));
    // A failing research turn, unlike compression, propagates out of the node.
    EXPECT_EQ(researcher.run(), "std::runtime_error: model down");
}

TEST(DeepResearchResearcherTest, NullProviderFailsTheTurnAndTheCompression) {
    auto turning = make_node("__dr_researcher", "researcher", config_with_iterations(2), nullptr);
    NodeHarness harness;
    harness.put("current_topic", json("T"));
    harness.put("current_call_id", json("c1"));
    EXPECT_EQ(outcome_of([&] { return harness.run(*turning); }),
              "std::runtime_error: node 'researcher' has no provider");

    auto compressing =
        make_node("__dr_researcher", "researcher", config_with_iterations(0), nullptr);
    // With no turns only the compression runs, so the missing provider ends up in the summary
    // rather than being thrown. Both nodes share the same harness state.
    EXPECT_EQ(outcome_of([&] { return harness.run(*compressing); }),
              writes_for("T", "c1", "(compression failed: node 'researcher' has no provider)"));
}

}  // namespace
}  // namespace kestrune::graph::deep_research_test
