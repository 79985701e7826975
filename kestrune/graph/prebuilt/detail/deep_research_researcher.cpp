// The deep-research researcher: a bounded tool loop on one topic, then one more model call
// that compresses the conversation into the note reported to the supervisor.

#include <kestrune/graph/prebuilt/detail/deep_research_nodes.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/provider.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/detail/model_call.hpp>
#include <kestrune/graph/detail/tool_error.hpp>
#include <kestrune/graph/detail/utf8_cut.hpp>
#include <kestrune/graph/detail/valid_utf8.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/prebuilt/deep_research_node_types.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::ask_model;
using kestrune::graph::detail::make_valid_utf8;
using kestrune::graph::detail::tool_error_content;
using kestrune::graph::detail::ToolErrorSpacing;
using kestrune::graph::detail::utf8_cut_length;

namespace {

using deep_research::detail::run_cancel_token;
using deep_research::detail::string_channel;
using deep_research::detail::text_message;

// System message of the tool loop; think_tool is answered locally with "noted", and other tool
// names are matched against the application tools.
constexpr const char* kResearcherPrompt =
    "You are a focused researcher. You were given ONE topic. Investigate it using your tools "
    "and return rich, citation-backed findings.\n"
    "\n"
    "Tools:\n"
    "  - web_search(query: string): search the web. Returns a list of URLs with titles and "
    "snippets.\n"
    "  - fetch_url(url: string): fetch a specific URL and return cleaned markdown of its "
    "content.\n"
    "  - think_tool(reflection: string): record reasoning between steps.\n"
    "\n"
    "Workflow:\n"
    "  * Start with 1\xE2\x80\x93"
    "2 web_search calls to find candidate sources.\n"
    "  * Use fetch_url on the 1\xE2\x80\x93"
    "3 most relevant results to read them in full.\n"
    "  * When you have enough, stop calling tools and produce a final text answer: a thorough "
    "written summary of what you found, with inline URL citations.\n"
    "  * Do not ask clarifying questions. Work with the topic as given.\n"
    "  * Budget: a handful of tool calls. Keep moving.\n";

// The lengths asked for here are only a request to the model; bounded_summary enforces the byte
// cap on whatever comes back.
constexpr const char* kCompressionPrompt =
    "Compress raw research notes into a terse summary.\n"
    "  * Target length: 400\xE2\x80\x93"
    "700 characters. Hard ceiling: 900.\n"
    "  * Keep concrete facts, numbers, and URL citations. Drop meta-commentary.\n"
    "  * Output ONLY the summary, no preamble. Bulleted markdown is fine.\n";

// Counted in bytes, not characters; the mark is added after the cut, so a truncated summary is at
// most kSummaryLimit bytes plus the mark.
constexpr std::size_t kSummaryLimit = 1000;
constexpr const char* kTruncatedMark = "\n\xE2\x80\xA6(truncated)";

// Researches one topic per run: it reads current_topic and current_call_id, runs up to
// max_iterations_ model turns with tools, compresses the transcript and answers the supervisor's
// conduct_research call.
class ResearcherNode : public GraphNode {
  public:
    ResearcherNode(std::string name, std::shared_ptr<Provider> provider, std::vector<Tool*> tools,
                   std::string model, std::int32_t max_iterations)
        : name_(std::move(name)),
          provider_(std::move(provider)),
          tools_(std::move(tools)),
          model_(std::move(model)),
          max_iterations_(max_iterations) {}

    asio::awaitable<NodeResult> run(NodeInput input) override;

    std::string get_name() const override { return name_; }

    // Read by compress_research_notes, a free function that cannot reach the private fields.
    const std::string& name() const { return name_; }
    const std::shared_ptr<Provider>& provider() const { return provider_; }
    const std::string& model() const { return model_; }

  private:
    // The content of the tool message that answers call.
    std::string answer_tool_call(const ToolCall& call) const;

    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::vector<Tool*> tools_;  // not owned
    std::string model_;
    // Upper bound on model turns; zero or a negative value skips the loop, so compression sees
    // only the topic.
    std::int32_t max_iterations_;
};

// The conversation as the compression model reads it; system messages are left out.
std::string transcript_text(const std::vector<ChatMessage>& transcript) {
    std::string text;
    for (const ChatMessage& message : transcript) {
        if (message.role == "system") continue;
        // Each message becomes a line such as "[tool:web_search] <content>", the tool name added
        // only when the message has one; each tool call follows on its own indented line with its
        // raw argument string.
        text += "[" + message.role;
        if (!message.tool_name.empty()) text += ":" + message.tool_name;
        text += "] " + message.content + "\n";
        for (const ToolCall& call : message.tool_calls) {
            text += "  <tool_call " + call.name + " args=" + call.arguments + ">\n";
        }
    }
    return text;
}

// At most kSummaryLimit bytes of summary, cut on a character boundary, then the mark.
std::string bounded_summary(std::string summary) {
    // For example a 1200-byte summary is cut to at most 1000 bytes at a character boundary, then
    // the mark is appended.
    if (summary.size() <= kSummaryLimit) return summary;
    summary.resize(utf8_cut_length(summary, kSummaryLimit));
    summary += kTruncatedMark;
    return summary;
}

// Synchronous: blocks the calling thread until the model has answered. A failure of the
// model call becomes the returned summary.
std::string compress_research_notes(const ResearcherNode& node,
                                    const std::vector<ChatMessage>& transcript,
                                    const std::string& topic) {
    CompletionParams params;
    params.model = node.model();
    params.messages.push_back(text_message("system", kCompressionPrompt));
    params.messages.push_back(text_message(
        "user", "Topic: " + topic + "\n\nRaw transcript:\n" + transcript_text(transcript)));
    params.temperature = 0.2f;
    params.max_tokens = 2048;
    try {
        // run_sync blocks until the call finishes; unlike the tool-loop turns, no cancel token is
        // set on these params.
        ChatCompletion reply = run_sync(ask_model(node.provider(), node.name(), params));
        return bounded_summary(std::move(reply.message.content));
    } catch (const std::exception& e) {
        // A failed compression still yields a summary, so the supervisor's call still gets a tool
        // reply and raw_notes still gains a note.
        return std::string("(compression failed: ") + e.what() + ")";
    }
}

// Both writes are one-element arrays: the note for raw_notes, which the report numbers as a
// finding, and a tool message whose tool_call_id answers the supervisor's conduct_research call.
std::vector<ChannelWrite> make_researcher_writes(const std::string& call_id,
                                                 const std::string& topic,
                                                 const std::string& summary) {
    json note = json::object();
    note["topic"] = topic;
    note["call_id"] = call_id;
    note["summary"] = summary;

    ChatMessage report;
    report.role = "tool";
    report.content = summary;
    report.tool_call_id = call_id;
    report.tool_name = "conduct_research";
    json stored_report = json::object();
    message_to_json(stored_report, report);

    std::vector<ChannelWrite> writes;
    writes.push_back({"raw_notes", json::array({note})});
    writes.push_back({"supervisor_messages", json::array({stored_report})});
    return writes;
}

asio::awaitable<NodeResult> ResearcherNode::run(NodeInput input) {
    const GraphState& state = *input.state;
    const std::string topic = string_channel(state, "current_topic");
    const std::string call_id = string_channel(state, "current_call_id");
    // An empty topic, which dispatch sends when research_topic is missing or not a string, skips
    // every model call but still writes, so the supervisor's call is answered.
    if (topic.empty()) {
        co_return NodeResult{
            make_researcher_writes(call_id, topic, "(researcher received empty topic; skipped)"),
            std::nullopt,
            {}};
    }

    // Application tool definitions in their given order, with the think tool definition last.
    std::vector<ToolDefinition> definitions;
    definitions.reserve(tools_.size() + 1);
    for (const Tool* tool : tools_) definitions.push_back(tool->get_definition());
    definitions.push_back(deep_research::researcher_think_tool_definition());

    std::vector<ChatMessage> transcript;
    transcript.push_back(text_message("system", kResearcherPrompt));
    transcript.push_back(text_message("user", topic));

    for (std::int32_t turn = 1; turn <= max_iterations_; ++turn) {
        CompletionParams params;
        params.model = model_;
        params.messages = transcript;
        params.tools = definitions;
        params.temperature = 0.3f;
        params.max_tokens = 2048;
        // Each turn carries the run's cancel token, null when the input has no run context.
        params.cancel_token = run_cancel_token(input);
        ChatCompletion reply = co_await ask_model(provider_, name_, params);

        // Copied before the reply is moved into the transcript, after which its message can no
        // longer be relied on.
        const std::vector<ToolCall> calls = reply.message.tool_calls;
        transcript.push_back(std::move(reply.message));
        // A reply without tool calls is the final answer and ends the loop; otherwise each call
        // gets one tool message, in call order, before the next turn.
        if (calls.empty()) break;
        for (const ToolCall& call : calls) {
            transcript.push_back({"tool", answer_tool_call(call), {}, call.id, call.name, {}});
        }
    }

    // Runs whether the loop ended on a final answer or on the turn limit; in the second case the
    // last tool answers reach only the compression model.
    const std::string summary = compress_research_notes(*this, transcript, topic);
    co_return NodeResult{make_researcher_writes(call_id, topic, summary), std::nullopt, {}};
}

std::string ResearcherNode::answer_tool_call(const ToolCall& call) const {
    // The researcher's own think tool comes first, so an application tool of that name is
    // never called.
    if (call.name == "think_tool") return "noted";
    // The first tool whose name matches is the one run.
    for (Tool* tool : tools_) {
        if (tool->get_name() != call.name) continue;
        try {
            // Arguments that are not valid JSON make json::parse throw, and that error, like any
            // exception from the tool, becomes error content instead of failing the node.
            std::string text = tool->execute(json::parse(call.arguments));
            // Tool output is made valid UTF-8 before it enters the transcript.
            make_valid_utf8(text);
            return text;
        } catch (const std::exception& e) {
            return tool_error_content(e.what(), ToolErrorSpacing::compact);
        }
    }
    // A name matching no tool still gets a reply, so every call id in the assistant message is
    // answered.
    return tool_error_content("unknown tool: " + call.name, ToolErrorSpacing::compact);
}

}  // namespace

namespace deep_research::detail {

// max_iterations defaults to 4 when the config lacks it.
std::unique_ptr<GraphNode> make_researcher_node(const std::string& name, const json& config,
                                                const NodeContext& context) {
    return std::make_unique<ResearcherNode>(
        name, context.provider, context.tools, context.model,
        json_value_or<std::int32_t>(config, "max_iterations", 4));
}

}  // namespace deep_research::detail
}  // namespace kestrune::graph
