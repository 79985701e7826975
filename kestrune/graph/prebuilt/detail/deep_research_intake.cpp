// The steps of the deep-research agent before its supervisor loop: an optional clarifying
// question that pauses the run, and the research brief.

#include <kestrune/graph/prebuilt/detail/deep_research_nodes.hpp>

#include <string>
#include <utility>

#include <kestrune/core/provider.hpp>
#include <kestrune/graph/detail/model_call.hpp>
#include <kestrune/graph/graph_state.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::ask_model;

namespace {

using deep_research::detail::lowercase_ascii;
using deep_research::detail::resume_reply;
using deep_research::detail::run_cancel_token;
using deep_research::detail::string_channel;
using deep_research::detail::text_message;

constexpr const char* kClarifyPrompt =
    "You decide whether a user's research request is specific enough to investigate.\n"
    "\n"
    "If the request is concrete and self-contained, output exactly:\n"
    "  DECISION: PROCEED\n"
    "\n"
    "If a critical detail is missing (scope, time period, comparison target, definition of an "
    "ambiguous term), output exactly:\n"
    "  DECISION: ASK\n"
    "  QUESTION: <one short clarifying question>\n"
    "\n"
    "Bias toward PROCEED \xE2\x80\x94 only ASK when the question would clearly fork the research "
    "direction. Do not ask cosmetic preference questions.";

constexpr const char* kBriefPrompt =
    "You convert a user's research question into a focused research brief.\n"
    "\n"
    "The brief must:\n"
    "1. Restate the core question precisely, preserving every constraint the user named "
    "(dates, scope, comparators).\n"
    "2. List the specific sub-questions a researcher should answer to produce a complete "
    "report. Aim for 3-6 sub-questions.\n"
    "3. State what is OUT of scope so researchers don't go on tangents.\n"
    "4. Be self-contained \xE2\x80\x94 no references to \"the user\" or to context the "
    "supervisor doesn't have.\n"
    "\n"
    "Output ONLY the brief, in plain markdown. No preamble. Keep it under 200 words.";

constexpr const char* kDefaultQuestion = "Could you clarify the scope of your research request?";

// The question after "QUESTION:" (or "question:") up to the end of its line, or the default.
std::string clarifying_question(const std::string& answer) {
    // Only the first marker counts, and the lowercase form is tried only when the uppercase one is
    // absent. A mixed-case "Question:" is not found and gives the default.
    std::size_t marker = answer.find("QUESTION:");
    if (marker == std::string::npos) marker = answer.find("question:");
    if (marker == std::string::npos) return kDefaultQuestion;
    // 9 is the length of "QUESTION:". Example: in "DECISION: ASK\nQUESTION: Which years?\n",
    // reading starts past the marker and the space and yields "Which years?".
    std::size_t start = marker + 9;
    while (start < answer.size() && (answer[start] == ' ' || answer[start] == '\t')) ++start;
    const std::size_t end = answer.find('\n', start);
    // With no newline after the marker, npos is the length, so the rest of the answer is taken.
    std::string question = answer.substr(start, end == std::string::npos ? end : end - start);
    return question.empty() ? std::string(kDefaultQuestion) : question;
}

// Decides with one model call whether to pause for a clarifying question. When the run resumes, it
// folds the human's answer into the query instead of asking again.
class ClarifyNode : public GraphNode {
  public:
    ClarifyNode(std::string name, std::shared_ptr<Provider> provider, std::string model)
        : name_(std::move(name)), provider_(std::move(provider)), model_(std::move(model)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        const GraphState& state = *input.state;
        const std::string query = string_channel(state, "user_query");
        // A non-empty "messages" list means the run resumed after this node's pause; the reply is
        // used without another model call.
        if (const std::optional<std::string> resumed = resume_reply(state)) {
            // Resumed with the human's answer: fold it into the question and go on.
            const std::string& reply = *resumed;
            NodeResult result;
            result.writes.push_back(
                {"user_query",
                 json(reply.empty() ? query : query + "\n\n[user clarification]\n" + reply)});
            // Overwriting "messages" with an empty list makes resume_reply give nullopt on a later
            // visit, so the same reply is never folded in twice.
            result.writes.push_back({"messages", json::array()});
            co_return result;
        }

        CompletionParams params;
        params.model = model_;
        params.messages.push_back(text_message("system", kClarifyPrompt));
        params.messages.push_back(text_message("user", "Request:\n" + query));
        // Temperature 0 and a 200-token limit keep the reply to the short fixed DECISION format.
        params.temperature = 0.0f;
        params.max_tokens = 200;
        params.cancel_token = run_cancel_token(input);
        std::string answer;
        try {
            ChatCompletion reply = co_await ask_model(provider_, name_, params);
            answer = std::move(reply.message.content);
        } catch (...) {
            // Clarifying is optional: without an answer the research goes on as asked.
            co_return NodeResult{};
        }

        const std::string lowered = lowercase_ascii(answer);
        // Both tests match substrings of the lowercased answer. Proceeding needs "proceed" and no
        // "ask" anywhere, even inside another word such as "task". An answer with neither word
        // also pauses.
        if (lowered.find("proceed") != std::string::npos &&
            lowered.find("ask") == std::string::npos) {
            co_return NodeResult{};
        }
        // The question is taken from the answer in its original case, since clarifying_question
        // matches the uppercase marker first.
        throw NodeInterrupt("Clarification needed before research begins.\n\nQUESTION: " +
                            clarifying_question(answer) +
                            "\n\nResume with the user's answer to continue.");
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::string model_;
};

// Turns the query into a research brief with one model call; model failures never escape this
// node.
class BriefNode : public GraphNode {
  public:
    BriefNode(std::string name, std::shared_ptr<Provider> provider, std::string model)
        : name_(std::move(name)), provider_(std::move(provider)), model_(std::move(model)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        const std::string query = string_channel(*input.state, "user_query");
        // An empty query skips the model and writes an empty brief.
        if (query.empty()) co_return brief_result(query);

        CompletionParams params;
        params.model = model_;
        params.messages.push_back(text_message("system", kBriefPrompt));
        params.messages.push_back(text_message("user", "User research question:\n" + query));
        params.temperature = 0.2f;
        params.max_tokens = 800;
        std::string brief;
        try {
            ChatCompletion reply = co_await ask_model(provider_, name_, params);
            brief = std::move(reply.message.content);
        } catch (...) {
            // The question itself is a usable brief.
        }
        // A failed call or an empty reply falls back to the query itself, so "research_brief" is
        // written on every path.
        co_return brief_result(brief.empty() ? query : brief);
    }

    std::string get_name() const override { return name_; }

  private:
    // Each run of the node writes exactly this one channel.
    static NodeResult brief_result(const std::string& brief) {
        NodeResult result;
        result.writes.push_back({"research_brief", json(brief)});
        return result;
    }

    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::string model_;
};

}  // namespace

namespace deep_research::detail {

// The node's configuration object is ignored; provider and model come from the shared context, so
// both intake nodes use the run's single model.
std::unique_ptr<GraphNode> make_clarify_node(const std::string& name, const json&,
                                             const NodeContext& context) {
    return std::make_unique<ClarifyNode>(name, context.provider, context.model);
}

std::unique_ptr<GraphNode> make_brief_node(const std::string& name, const json&,
                                           const NodeContext& context) {
    return std::make_unique<BriefNode>(name, context.provider, context.model);
}

}  // namespace deep_research::detail
}  // namespace kestrune::graph
