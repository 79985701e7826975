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

std::string pause_with(const std::string& question) {
    return "NodeInterrupt: Clarification needed before research begins.\n\nQUESTION: " + question +
           "\n\nResume with the user's answer to continue.";
}

const std::string kDefaultQuestion = "Could you clarify the scope of your research request?";

std::shared_ptr<ScriptedModel> answering(const std::string& answer) {
    return std::make_shared<ScriptedModel>(
        [answer](const CompletionParams&) { return text_reply(answer); });
}
std::shared_ptr<ScriptedModel> failing_with(std::function<void()> failure) {
    return std::make_shared<ScriptedModel>([failure](const CompletionParams&) -> ChatCompletion {
        failure();
        return text_reply("unreachable");
    });
}

TEST(DeepResearchClarifyTest, ModelAnswerDecidesBetweenGoingOnAndAsking) {
    struct Case {
        std::string label;
        std::shared_ptr<ScriptedModel> model;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"proceed", answering("DECISION: PROCEED"), "(no effect)"},
        {"proceed in any letter case", answering("decision: Proceed."), "(no effect)"},
        {"the letters of ask inside another word", answering("DECISION: PROCEED with the task"),
         pause_with(kDefaultQuestion)},
        {"ask with a question after two spaces",
         answering("DECISION: ASK\nQUESTION:  Which years?\nthanks"), pause_with("Which years?")},
        {"a line feed right after the marker", answering("DECISION: ASK\nQUESTION:\nWhich?"),
         pause_with(kDefaultQuestion)},
        {"the lower-case marker, a tab, and a carriage return kept",
         answering("DECISION: ASK\nquestion:\tWhich region?\r\n"), pause_with("Which region?\r")},
        {"the upper-case marker wins over an earlier lower-case one",
         answering("question: first\nQUESTION: second"), pause_with("second")},
        {"no marker", answering("DECISION: ASK"), pause_with(kDefaultQuestion)},
        {"an empty answer", answering(""), pause_with(kDefaultQuestion)},
        {"a failing model lets the research go on",
         failing_with([] { throw std::runtime_error("down"); }), "(no effect)"},
        {"so does a failure of any other kind", failing_with([] { throw 42; }), "(no effect)"},
        {"and a missing model", nullptr, "(no effect)"},
    };
    for (const Case& c : cases) {
        auto node = make_node("__dr_clarify", "clarify", json::object(), c.model);
        NodeHarness harness;
        harness.put("user_query", json("Q"));
        EXPECT_EQ(outcome_of([&] { return harness.run(*node); }), c.outcome) << c.label;
    }
}

TEST(DeepResearchClarifyTest, RequestAsksTheModelWithTheClarificationPrompt) {
    auto model = answering("DECISION: PROCEED");
    auto node = make_node("__dr_clarify", "clarify", json::object(), model);
    NodeHarness harness;
    harness.context.cancel_token = std::make_shared<CancelToken>();
    harness.put("user_query", json("How fast are snails?"));
    harness.run(*node);

    const CompletionParams request = model->requests().at(0);
    ASSERT_EQ(request.messages.size(), 2u);
    const std::string prompt = system_text(request);
    EXPECT_EQ(prompt, golden::golden_text("prompts/deep_research_clarify.txt"));
    EXPECT_EQ(request.messages[1].role, "user");
    EXPECT_EQ(request.messages[1].content, "Request:\nHow fast are snails?");
    EXPECT_FLOAT_EQ(request.temperature, 0.0f);
    EXPECT_EQ(request.max_tokens, 200);
    EXPECT_EQ(request.cancel_token, harness.context.cancel_token);
    EXPECT_TRUE(request.tools.empty());
}

TEST(DeepResearchClarifyTest, ResumedRunFoldsTheAnswerIntoTheQuery) {
    struct Case {
        std::string label;
        json messages;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"an answer", json::parse(R"([{"role":"user","content":"2020 to 2024"}])"),
         "user_query=\"Q\\n\\n[user clarification]\\n2020 to 2024\"\nmessages=[]\n"},
        {"the last message counts", json::parse(R"([{"content":"a"},{"content":"b"}])"),
         "user_query=\"Q\\n\\n[user clarification]\\nb\"\nmessages=[]\n"},
        {"an empty answer keeps the query", json::parse(R"([{"role":"user","content":""}])"),
         "user_query=\"Q\"\nmessages=[]\n"},
        {"a last element that is no message", json::parse(R"([{"content":"a"},7])"),
         "user_query=\"Q\"\nmessages=[]\n"},
    };
    for (const Case& c : cases) {
        auto model = answering("DECISION: ASK");
        auto node = make_node("__dr_clarify", "clarify", json::object(), model);
        NodeHarness harness;
        harness.put("user_query", json("Q"));
        harness.put("messages", c.messages);
        EXPECT_EQ(outcome_of([&] { return harness.run(*node); }), c.outcome) << c.label;
        EXPECT_TRUE(model->requests().empty()) << c.label;
    }
}

TEST(DeepResearchBriefTest, BriefFallsBackToTheQuery) {
    struct Case {
        std::string label;
        std::string query;
        std::shared_ptr<ScriptedModel> model;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"the model's brief", "Q", answering("## Brief"), "research_brief=\"## Brief\"\n"},
        {"an empty query asks nobody", "", answering("unused"), "research_brief=\"\"\n"},
        {"an empty brief", "Q", answering(""), "research_brief=\"Q\"\n"},
        {"a failing model", "Q", failing_with([] { throw std::runtime_error("x"); }),
         "research_brief=\"Q\"\n"},
        {"a missing model", "Q", nullptr, "research_brief=\"Q\"\n"},
    };
    for (const Case& c : cases) {
        auto node = make_node("__dr_brief", "brief", json::object(), c.model);
        NodeHarness harness;
        harness.put("user_query", json(c.query));
        EXPECT_EQ(outcome_of([&] { return harness.run(*node); }), c.outcome) << c.label;
        if (c.query.empty()) {
            EXPECT_TRUE(c.model->requests().empty());
        }
    }
}

TEST(DeepResearchBriefTest, RequestUsesTheBriefPromptWithoutTheRunsToken) {
    auto model = answering("brief");
    auto node = make_node("__dr_brief", "brief", json::object(), model);
    NodeHarness harness;
    harness.context.cancel_token = std::make_shared<CancelToken>();
    harness.put("user_query", json("Q"));
    harness.run(*node);

    const CompletionParams request = model->requests().at(0);
    const std::string prompt = system_text(request);
    EXPECT_EQ(prompt, golden::golden_text("prompts/deep_research_brief.txt"));
    EXPECT_EQ(last_user_text(request), "User research question:\nQ");
    EXPECT_FLOAT_EQ(request.temperature, 0.2f);
    EXPECT_EQ(request.max_tokens, 800);
    EXPECT_EQ(request.cancel_token, nullptr);
}

}  // namespace
}  // namespace kestrune::graph::deep_research_test
