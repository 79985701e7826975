/*
 * Drives the final-report and human-review nodes through a harness with scripted models and
 * compares their outcomes as text. The report node numbers every raw note into a findings section
 * under the brief. With no notes it writes a fixed report without calling the model. On
 * context-size errors it retries with findings cut to three quarters, at most twice and not from
 * 1024 bytes or less, ending each cut on a character boundary. The review node pauses with the
 * report on a first visit, then ends on approval or sends the reply back to the supervisor.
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

// Separator between each finding's number and its topic; its byte length enters every frame size
// computed below.
const std::string kDash = " \xE2\x80\x94 ";
// Appended after shrunk findings; it is 40 bytes long, which is where the + 40 in the second
// shrink's expected size comes from.
const std::string kShortenedMark = "\n\n[... truncated to fit context window]\n";
const std::string kNoFindings =
    "# Research Report\n\nNo researcher findings were collected. The supervisor terminated "
    "without dispatching any `conduct_research` calls.";

json note(const std::string& topic, const std::string& summary) {
    json n = json::object();
    n["topic"] = topic;
    n["call_id"] = "c";
    n["summary"] = summary;
    return n;
}

// The findings part of a report request.
std::string findings_sent(const CompletionParams& request) {
    const std::string text = last_user_text(request);
    const std::string head = "## Collected findings\n";
    const std::size_t at = text.find(head);
    // Returns a marker instead of failing when the heading is absent, so a failed expectation
    // still prints something readable.
    return at == std::string::npos ? "(no findings)" : text.substr(at + head.size());
}

// One final_report node wired to the given model, which may be null, with research_brief "B" and
// the given raw_notes already stored. run() gives the written values or the thrown error as text.
struct Report {
    explicit Report(std::shared_ptr<ScriptedModel> m, const json& notes)
        : model(std::move(m)),
          node(make_node("__dr_final_report", "final_report", json::object(), model)) {
        harness.put("research_brief", json("B"));
        harness.put("raw_notes", notes);
    }
    std::string run() {
        return outcome_of([this] { return harness.run(*node); });
    }
    std::shared_ptr<ScriptedModel> model;
    std::unique_ptr<GraphNode> node;
    NodeHarness harness;
};

std::shared_ptr<ScriptedModel> reporting(const std::string& report) {
    return std::make_shared<ScriptedModel>(
        [report](const CompletionParams&) { return text_reply(report); });
}

std::shared_ptr<ScriptedModel> always_failing(const std::string& what) {
    return std::make_shared<ScriptedModel>(
        [what](const CompletionParams&) -> ChatCompletion { throw std::runtime_error(what); });
}

TEST(DeepResearchReportTest, FindingsAreNumberedOverEveryNote) {
    json notes = json::array();
    notes.push_back(note("A", "sa"));
    json untitled = json::object();
    untitled["summary"] = "sb";
    notes.push_back(untitled);
    // The second note lacks a topic and the third is not an object. Both still get numbered, with
    // empty topic and summary where fields are missing.
    notes.push_back(json(7));
    Report report(reporting("# Report"), notes);
    // The harness holds a cancel token, but the expectation below shows the report request is sent
    // without one.
    report.harness.context.cancel_token = std::make_shared<CancelToken>();

    EXPECT_EQ(report.run(), "final_report=\"# Report\"\n");
    const CompletionParams request = report.model->requests().at(0);
    // Each finding is a heading line with number and topic, then its summary, then a blank line.
    // The third, empty finding therefore ends in three newlines.
    EXPECT_EQ(last_user_text(request),
              "## Research brief\nB\n\n## Collected findings\n"
              "### Finding 1" +
                  kDash +
                  "A\nsa\n\n"
                  "### Finding 2" +
                  kDash +
                  "\nsb\n\n"
                  "### Finding 3" +
                  kDash + "\n\n\n");
    const std::string prompt = system_text(request);
    EXPECT_EQ(prompt, golden::golden_text("prompts/deep_research_final_report.txt"));
    EXPECT_FLOAT_EQ(request.temperature, 0.4f);
    EXPECT_EQ(request.max_tokens, 4096);
    EXPECT_EQ(request.cancel_token, nullptr);
}

TEST(DeepResearchReportTest, NoFindingsGiveTheFixedReportWithoutAModel) {
    // An empty list, null and a plain string all count as no notes: the fixed report is written
    // and the model is never asked.
    for (const json& notes : {json::array(), json(), json("text")}) {
        Report report(reporting("unused"), notes);
        EXPECT_EQ(report.run(), "final_report=" + json(kNoFindings).dump(-1) + "\n")
            << notes.dump(-1);
        EXPECT_TRUE(report.model->requests().empty());
    }
}

// A summary that makes the findings exactly `bytes` long under the topic "T".
std::string summary_for_findings_of(std::size_t bytes) {
    // frame is the heading plus the newlines around an empty summary under topic "T". bytes must
    // be at least frame, or the size_t subtraction wraps around.
    const std::size_t frame = std::string("### Finding 1" + kDash + "T\n\n\n").size();
    return std::string(bytes - frame, 's');
}

TEST(DeepResearchReportTest, ContextLengthErrorsShrinkTheFindingsTwiceAtMost) {
    json notes = json::array();
    notes.push_back(note("T", summary_for_findings_of(10000)));
    Report report(always_failing("maximum context length exceeded"), notes);

    EXPECT_EQ(report.run(), "std::runtime_error: maximum context length exceeded");
    const std::vector<CompletionParams> requests = report.model->requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string full = findings_sent(requests[0]);
    ASSERT_EQ(full.size(), 10000u);
    EXPECT_EQ(findings_sent(requests[1]), full.substr(0, 7500) + kShortenedMark);
    // Worked sizes: 10000 bytes shrink to 10000 * 3 / 4 = 7500 plus the 40-byte mark. The next cut
    // takes three quarters of those 7540 bytes, which is 5655, so each shrink works on what was
    // last sent, mark included. After the third failure the error is passed on.
    EXPECT_EQ(findings_sent(requests[2]), full.substr(0, (7500 + 40) * 3 / 4) + kShortenedMark);
}

TEST(DeepResearchReportTest, OnlyShrinkableContextErrorsAreTriedAgain) {
    struct Case {
        std::string label;
        std::size_t findings;
        std::string error;
        std::size_t attempts;
    };
    // Retrying hinges on the error text. Messages about context, tokens or being too long count
    // whatever their letter case; a rate-limit message does not. Findings of 1024 bytes are not
    // retried at all.
    const std::vector<Case> cases = {
        {"a rate limit is no context error", 10000, "rate limited, retry later", 1},
        {"findings of 1024 bytes cannot shrink", 1024, "Too Long", 1},
        {"findings just above 1024 bytes shrink to 1024", 1100, "TOKEN limit", 3},
        {"any of the words counts", 10000, "bad max_tokens", 3},
    };
    for (const Case& c : cases) {
        json notes = json::array();
        notes.push_back(note("T", summary_for_findings_of(c.findings)));
        Report report(always_failing(c.error), notes);
        EXPECT_EQ(report.run(), "std::runtime_error: " + c.error) << c.label;
        EXPECT_EQ(report.model->requests().size(), c.attempts) << c.label;
    }
}

TEST(DeepResearchReportTest, ShrunkFindingsEndOnACharacterBoundary) {
    // Two-byte characters, as many as put the cut inside one of them.
    const std::string e_acute = "\xC3\xA9";
    const std::size_t heading = std::string("### Finding 1" + kDash + "T\n").size();
    std::string summary(10000, 'x');
    for (std::size_t i = 0; i < summary.size(); i += 2) summary.replace(i, 2, e_acute);
    while (((heading + summary.size() + 2) * 3 / 4 - heading) % 2 == 0) summary += e_acute;
    json notes = json::array();
    notes.push_back(note("T", summary));
    int calls = 0;
    auto model =
        std::make_shared<ScriptedModel>([&calls](const CompletionParams&) -> ChatCompletion {
            if (++calls == 1) throw std::runtime_error("context window full");
            return text_reply("# Report");
        });
    Report report(model, notes);

    EXPECT_EQ(report.run(), "final_report=\"# Report\"\n");
    const std::vector<CompletionParams> requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string full = findings_sent(requests[0]);
    const std::size_t target = full.size() * 3 / 4;
    // Top bits 10 mark a UTF-8 continuation byte, confirming that a plain three-quarter cut would
    // split a character.
    ASSERT_EQ(static_cast<unsigned char>(full[target]) & 0xC0, 0x80);
    // The cut backs up to the character's first byte, so the shrunk findings are target - 1 bytes
    // before the mark.
    EXPECT_EQ(findings_sent(requests[1]), full.substr(0, target - 1) + kShortenedMark);
}

TEST(DeepResearchReportTest, OtherFailuresLeaveAtOnce) {
    json notes = json::array();
    notes.push_back(note("T", summary_for_findings_of(10000)));

    auto odd = std::make_shared<ScriptedModel>(
        [](const CompletionParams&) -> ChatCompletion { throw 42; });
    Report odd_failure(odd, notes);
    EXPECT_EQ(odd_failure.run(), "something else");
    EXPECT_EQ(odd->requests().size(), 1u);

    Report no_model(nullptr, notes);
    EXPECT_EQ(no_model.run(), "std::runtime_error: node 'final_report' has no provider");
}

const std::string kReviewPause =
    "NodeInterrupt: Awaiting human review of the report. Resume with 'approve' to finalize, or "
    "pass any other text as feedback to trigger another research round.\n\n--- REPORT ---\n";

json resume_with(const std::string& reply) {
    json message = json::object();
    message["role"] = "user";
    message["content"] = reply;
    return json::array({message});
}

std::string feedback(const std::string& reply) {
    json follow_up = json::object();
    follow_up["role"] = "user";
    follow_up["content"] = "[USER FOLLOW-UP after reviewing your previous report] " + reply +
                           "\n\nDispatch additional research if needed to address this, then "
                           "call research_complete when done.";
    // A non-approving reply routes back to the supervisor. The reply is wrapped in one follow-up
    // user message, the iteration count is reset to 0 and the review messages are cleared.
    return "goto supervisor\n  supervisor_messages=[" + follow_up.dump(-1) +
           "]\n  supervisor_iterations=0\n  messages=[]\n";
}

TEST(DeepResearchReviewTest, PausesWithTheReportThenApprovesOrSendsFeedback) {
    const std::string approval = "goto __end__\n  messages=[]\n";
    struct Case {
        std::string label;
        json messages;
        std::string outcome;
    };
    // Approval words match after trimming white space and ignoring case. An empty or blank reply
    // also approves, while any other text, including "approved", becomes feedback passed on
    // exactly as typed. A null messages value counts as a first visit.
    const std::vector<Case> cases = {
        {"first visit", json::array(), kReviewPause + "# The report"},
        {"no list yet", json(), kReviewPause + "# The report"},
        {"approve", resume_with("approve"), approval},
        {"yes in capitals with white space", resume_with(" YES \r\n"), approval},
        {"ok", resume_with("Ok"), approval},
        {"y", resume_with("y"), approval},
        {"an empty reply", resume_with(""), approval},
        {"only white space", resume_with("\t\v\f "), approval},
        {"approved is feedback", resume_with("approved"), feedback("approved")},
        {"no is feedback", resume_with("no"), feedback("no")},
        {"feedback is passed on untrimmed", resume_with("  Dig into 2023 \n"),
         feedback("  Dig into 2023 \n")},
    };
    for (const Case& c : cases) {
        auto node = make_node("__dr_human_review", "human_review", json::object(), nullptr);
        NodeHarness harness;
        harness.put("final_report", json("# The report"));
        harness.put("messages", c.messages);
        EXPECT_EQ(outcome_of([&] { return harness.run(*node); }), c.outcome) << c.label;
    }
}

}  // namespace
}  // namespace kestrune::graph::deep_research_test
