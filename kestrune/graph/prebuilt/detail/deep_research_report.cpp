// The steps of the deep-research agent after its supervisor loop: the final report, and an
// optional human review that pauses the run and may send it back to the supervisor.

#include <kestrune/graph/prebuilt/detail/deep_research_nodes.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <kestrune/core/provider.hpp>
#include <kestrune/graph/detail/model_call.hpp>
#include <kestrune/graph/detail/utf8_cut.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::ask_model;
using kestrune::graph::detail::utf8_cut_length;

namespace {

using deep_research::detail::lowercase_ascii;
using deep_research::detail::resume_reply;
using deep_research::detail::string_channel;
using deep_research::detail::text_message;

// System message of every report attempt; only the user message built in run, which holds the
// brief and the numbered findings, changes between attempts.
constexpr const char* kReportPrompt =
    "You are a senior analyst writing a final research report. You will be given:\n"
    "  1. The original research brief.\n"
    "  2. A collection of findings from sub-researchers (each already compressed).\n"
    "\n"
    "Write a comprehensive markdown report that:\n"
    "  * Directly answers the brief.\n"
    "  * Synthesises ALL findings; do not ignore any researcher's output.\n"
    "  * Uses clear section headings (`##`).\n"
    "  * Preserves inline URL citations from the source notes where they appeared.\n"
    "  * Does not fabricate sources. If two researchers contradict each other, present both "
    "views.\n"
    "\n"
    "Output ONLY the final report. No preamble, no \"here is the report\" framing.\n";

// Written as final_report without any model call when findings_text returns an empty string, that
// is when raw_notes is missing, not an array, or an empty array.
constexpr const char* kNoFindingsReport =
    "# Research Report\n\nNo researcher findings were collected. The supervisor terminated "
    "without dispatching any `conduct_research` calls.";

// Appended after each cut of the findings, so its bytes count toward the size that the next
// attempt shrinks.
constexpr const char* kShortenedMark = "\n\n[... truncated to fit context window]\n";

// Total model calls, the first included, so the findings are shortened at most twice.
constexpr int kReportAttempts = 3;

// Every note of "raw_notes", numbered from 1; "" when there is none.
std::string findings_text(const json& notes) {
    std::string findings;
    if (!notes.is_array()) return findings;
    std::size_t number = 0;
    for (const json& note : notes) {
        ++number;
        // The count advances for every element, so numbers follow the order of raw_notes: two
        // notes give headings numbered 1 and 2, each followed by the note's topic, then its
        // summary on the next line.
        findings += "### Finding " + std::to_string(number) + " \xE2\x80\x94 " +
                    json_value_or(note, "topic", std::string()) + "\n" +
                    json_value_or(note, "summary", std::string()) + "\n\n";
    }
    return findings;
}

// True when the lowercased error text contains any of the five words as a substring; for example
// "Maximum Context Length exceeded" lowers and matches "context". The answer decides whether a
// failed report call is retried with shorter findings.
bool names_context_length(const std::string& error_text) {
    const std::string lowered = lowercase_ascii(error_text);
    for (const char* word : {"context", "token", "length", "too long", "max_tokens"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

// Writes the final report from the brief and raw_notes in one model call, retrying with shrinking
// findings while the failure text points at the request's length.
class FinalReportNode : public GraphNode {
  public:
    FinalReportNode(std::string name, std::shared_ptr<Provider> provider, std::string model)
        : name_(std::move(name)), provider_(std::move(provider)), model_(std::move(model)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        const GraphState& state = *input.state;
        const std::string brief = string_channel(state, "research_brief");
        std::string findings = findings_text(state.get("raw_notes"));
        if (findings.empty()) co_return report_result(kNoFindingsReport);

        for (int attempt = 1;; ++attempt) {
            CompletionParams params;
            params.model = model_;
            params.messages.push_back(text_message("system", kReportPrompt));
            params.messages.push_back(text_message(
                "user", "## Research brief\n" + brief + "\n\n## Collected findings\n" + findings));
            params.temperature = 0.4f;
            params.max_tokens = 4096;
            // The exception is kept so the retry decision is made outside the handler and the
            // original exception can be rethrown unchanged.
            std::exception_ptr failure;
            std::string failure_text;
            try {
                ChatCompletion reply = co_await ask_model(provider_, name_, params);
                co_return report_result(std::move(reply.message.content));
            } catch (const std::exception& e) {
                failure = std::current_exception();
                failure_text = e.what();
            }
            // A failure that does not name context length, and any failure on the third attempt,
            // ends the node with that exception.
            if (attempt == kReportAttempts || !names_context_length(failure_text)) {
                std::rethrow_exception(failure);
            }
            // The model says the request is too long: send a quarter less of the findings,
            // never fewer than 1024 bytes.
            const std::size_t size = findings.size();
            // For example 10000 bytes gives a target of 7500, and 1200 bytes gives max(900, 1024)
            // = 1024.
            const std::size_t target = std::max<std::size_t>(size * 3 / 4, 1024);
            // At 1024 bytes or fewer the target is not below the size (1000 bytes gives 1024), so
            // nothing can be cut and the failure is rethrown.
            if (target >= size) std::rethrow_exception(failure);
            // The cut lands on a UTF-8 character boundary, so no multi-byte character is split
            // before the mark is added.
            findings.resize(utf8_cut_length(findings, target));
            findings += kShortenedMark;
        }
    }

    std::string get_name() const override { return name_; }

  private:
    // The result holds only the final_report write and sets no command.
    static NodeResult report_result(std::string report) {
        NodeResult result;
        result.writes.push_back({"final_report", json(report)});
        return result;
    }

    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::string model_;
};

// The six ASCII whitespace characters, tested without consulting the locale.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims ASCII whitespace at both ends, lowercases ASCII letters and compares what is left: an
// empty or all-whitespace reply counts as approval, " Yes " matches "yes", and "approved" does
// not, so it is treated as feedback.
bool is_approval(const std::string& reply) {
    std::size_t first = 0;
    std::size_t last = reply.size();
    while (first < last && is_ascii_space(reply[first])) ++first;
    while (last > first && is_ascii_space(reply[last - 1])) --last;
    const std::string word = lowercase_ascii(reply.substr(first, last - first));
    return word.empty() || word == "y" || word == "ok" || word == "yes" || word == "approve";
}

// Pauses the run to show the report, then on resume either ends the graph or starts another
// supervisor round with the reply as feedback.
class HumanReviewNode : public GraphNode {
  public:
    explicit HumanReviewNode(std::string name) : name_(std::move(name)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        const GraphState& state = *input.state;
        // Absent until the run is resumed; resume_reply takes the content of the last element of
        // messages.
        const std::optional<std::string> resumed = resume_reply(state);
        if (!resumed) {
            // The interrupt text carries the current final_report so the reviewer sees what they
            // are approving.
            throw NodeInterrupt(
                "Awaiting human review of the report. Resume with 'approve' to finalize, or "
                "pass any other text as feedback to trigger another research round.\n\n"
                "--- REPORT ---\n" +
                string_channel(state, "final_report"));
        }

        const std::string& reply = *resumed;
        NodeResult result;
        if (is_approval(reply)) {
            // Approval jumps to the end node, writing an empty array to messages alongside the
            // jump.
            result.command = Command{std::string(end_node_name), {{"messages", json::array()}}};
            co_return result;
        }
        // Stored as a user message in supervisor_messages, so the supervisor model node finds a
        // user message and stops adding the brief as one.
        json follow_up = json::object();
        follow_up["role"] = "user";
        follow_up["content"] =
            "[USER FOLLOW-UP after reviewing your previous report] " + reply +
            "\n\nDispatch additional research if needed to address this, then call "
            "research_complete when done.";
        // A fresh iteration budget for the new round.
        result.command = Command{"supervisor",
                                 {{"supervisor_messages", json::array({follow_up})},
                                  {"supervisor_iterations", json(0)},
                                  {"messages", json::array()}}};
        co_return result;
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

}  // namespace

namespace deep_research::detail {

// Provider and model come from the context; the node config is not read.
std::unique_ptr<GraphNode> make_final_report_node(const std::string& name, const json&,
                                                  const NodeContext& context) {
    return std::make_unique<FinalReportNode>(name, context.provider, context.model);
}

std::unique_ptr<GraphNode> make_human_review_node(const std::string& name, const json&,
                                                  const NodeContext&) {
    return std::make_unique<HumanReviewNode>(name);
}

}  // namespace deep_research::detail
}  // namespace kestrune::graph
