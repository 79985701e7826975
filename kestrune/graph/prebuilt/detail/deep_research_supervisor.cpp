// The supervisor loop of the deep-research agent: one model turn with the supervisor tools,
// then a dispatch that answers the turn's tool calls and fans research topics out as Sends.

#include <kestrune/graph/prebuilt/detail/deep_research_nodes.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/provider.hpp>
#include <kestrune/graph/detail/last_message.hpp>
#include <kestrune/graph/detail/model_call.hpp>
#include <kestrune/graph/detail/stored_message.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/prebuilt/deep_research_node_types.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::ask_model;
using kestrune::graph::detail::has_role;
using kestrune::graph::detail::last_message_where;

namespace {

using deep_research::detail::run_cancel_token;
using deep_research::detail::text_message;

// System message of every supervisor turn; of its rules, dispatch enforces only the concurrency
// cap, the iteration budget and research_complete taking precedence, and the rest rests on the
// model.
constexpr const char* kSupervisorPrompt =
    "You are a lead research supervisor. Given a research brief, decompose it into focused "
    "sub-topics and dispatch parallel researchers.\n"
    "\n"
    "Tools:\n"
    "  - conduct_research(research_topic: string): dispatch one sub-researcher. Call MULTIPLE "
    "TIMES in a single assistant turn to fan out in parallel.\n"
    "  - think_tool(reflection: string): private reasoning. NEVER use alone \xE2\x80\x94 always "
    "pair with conduct_research or research_complete.\n"
    "  - research_complete(): finish researching. Call when coverage is adequate.\n"
    "\n"
    "HARD RULES (the graph engine depends on these):\n"
    "  1. On your FIRST turn you MUST call conduct_research 2\xE2\x80\x93"
    "4 times in parallel. Do NOT just think_tool.\n"
    "  2. Each research_topic is one SHORT paragraph (2\xE2\x80\x93"
    "4 sentences) describing the question + what to look for. NOT prose-heavy \xE2\x80\x94 "
    "the researcher will do the reading.\n"
    "  3. After researchers report back, either dispatch more conduct_research OR call "
    "research_complete. Do not loop indefinitely.\n"
    "  4. Total budget: at most 2 rounds of research. Prefer quality+breadth in round 1 over "
    "many shallow rounds.\n";

// Written by this model node, the dispatch node, each researcher's report and the review node's
// follow-up; it holds messages in their stored JSON form.
constexpr const char* kMessagesChannel = "supervisor_messages";
// Count of supervisor model turns; the model node writes one more than it read, and the review
// node writes 0 to start a new round.
constexpr const char* kIterationsChannel = "supervisor_iterations";

// Decodes every stored element in order; anything but an array gives no messages.
std::vector<ChatMessage> stored_messages(const GraphState& state) {
    std::vector<ChatMessage> messages;
    const json stored = state.get(kMessagesChannel);
    if (!stored.is_array()) return messages;
    for (const json& element : stored) {
        ChatMessage message;
        message_from_json(element, message);
        messages.push_back(std::move(message));
    }
    return messages;
}

// A missing or non-integer value counts as zero turns.
std::int64_t iterations_done(const GraphState& state) {
    const json value = state.get(kIterationsChannel);
    return value.is_number_integer() ? value.get<long long>() : 0;
}

// The stored form of the tool message that answers call with text.
json make_tool_reply(const ToolCall& call, const std::string& text) {
    ChatMessage reply;
    reply.role = "tool";
    reply.content = text;
    reply.tool_call_id = call.id;
    reply.tool_name = call.name;
    json out = json::object();
    message_to_json(out, reply);
    return out;
}

// A string member of a model's tool arguments; none when the arguments are no JSON object or
// the member is no string.
std::optional<std::string> string_argument(const std::string& arguments, const char* key) {
    // A parse failure throws and is caught here, so malformed argument text also gives none;
    // {"research_topic": 5} gives none because the member is a number.
    try {
        const json parsed = json::parse(arguments);
        if (!parsed.is_object()) return std::nullopt;
        const json member = parsed[key];
        if (!member.is_string()) return std::nullopt;
        return member.get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs one supervisor model turn over the stored conversation and records the reply and the
// incremented turn count; the dispatch node then acts on that reply.
class SupervisorLLMNode : public GraphNode {
  public:
    SupervisorLLMNode(std::string name, std::shared_ptr<Provider> provider, std::string model)
        : name_(std::move(name)), provider_(std::move(provider)), model_(std::move(model)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        const GraphState& state = *input.state;
        CompletionParams params;
        params.model = model_;
        params.messages.push_back(text_message("system", kSupervisorPrompt));
        bool has_user_message = false;
        // Stored messages replay in their stored order after the system prompt.
        for (ChatMessage& message : stored_messages(state)) {
            if (message.role == "user") has_user_message = true;
            params.messages.push_back(std::move(message));
        }
        if (!has_user_message) {
            // The brief speaks for the user until a stored user message (a review's
            // follow-up) does; it is never stored itself.
            const json brief = state.get("research_brief");
            // The brief goes after all stored messages: the first turn sends system then brief,
            // and a later turn sends system, earlier replies and tool answers, then brief.
            params.messages.push_back(
                text_message("user", brief.is_string() ? brief.get<std::string>()
                                                       : "Please research the given query."));
        }
        params.tools = deep_research::supervisor_tool_definitions();
        params.temperature = 0.3f;
        params.max_tokens = 2048;
        params.cancel_token = run_cancel_token(input);

        const ChatCompletion reply = co_await ask_model(provider_, name_, params);

        json stored_reply = json::object();
        message_to_json(stored_reply, reply.message);
        NodeResult result;
        result.writes.push_back({kMessagesChannel, json::array({stored_reply})});
        // For example the first turn reads 0 and writes 1.
        result.writes.push_back(
            {kIterationsChannel, json(static_cast<long long>(iterations_done(state) + 1))});
        co_return result;
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::string model_;
};

// Answers the tool calls of the newest supervisor reply and picks the next step: researchers as
// Sends, another supervisor turn, or the final report. Every call in that reply gets exactly one
// tool reply, either here or from the researcher it dispatches.
class SupervisorDispatchNode : public GraphNode {
  public:
    SupervisorDispatchNode(std::string name, std::int32_t max_iterations,
                           std::int32_t max_concurrent)
        : name_(std::move(name)),
          max_iterations_(max_iterations),
          max_concurrent_(max_concurrent) {}

    asio::awaitable<NodeResult> run(NodeInput input) override { co_return dispatch(*input.state); }

    std::string get_name() const override { return name_; }

  private:
    NodeResult dispatch(const GraphState& state) const {
        const std::int64_t done = iterations_done(state);

        // Only the newest supervisor reply is answered: one without tool calls means the
        // supervisor is done, and older calls have their replies already.
        const std::optional<ChatMessage> newest =
            last_message_where(state, kMessagesChannel,
                               [](const json& stored) { return has_role(stored, "assistant"); });
        // No assistant reply yet, or one without tool calls, goes straight to the report with no
        // writes.
        if (!newest || newest->tool_calls.empty()) return to_final_report({});

        // Pointers into newest, which outlives every use of them in this function.
        std::vector<const ToolCall*> thinks, completions, accepted, skipped, others;
        std::int64_t research_calls = 0;
        // Only conduct_research calls count toward the cap, in call order: with max_concurrent_ 3
        // and five research calls, the first three are accepted and the last two skipped.
        for (const ToolCall& call : newest->tool_calls) {
            if (call.name == "think_tool") {
                thinks.push_back(&call);
            } else if (call.name == "research_complete") {
                completions.push_back(&call);
            } else if (call.name == "conduct_research") {
                (research_calls < max_concurrent_ ? accepted : skipped).push_back(&call);
                ++research_calls;
            } else {
                others.push_back(&call);
            }
        }

        // Think calls, capped research calls and unknown names are answered on every path below.
        json replies = json::array();
        for (const ToolCall* call : thinks) {
            const std::optional<std::string> reflection =
                string_argument(call->arguments, "reflection");
            replies.push_back(make_tool_reply(
                *call, reflection ? "reflection logged: " + *reflection : std::string("noted")));
        }
        for (const ToolCall* call : skipped) {
            replies.push_back(make_tool_reply(*call, "skipped: conduct_research concurrency cap (" +
                                                         std::to_string(max_concurrent_) +
                                                         ") hit within this turn"));
        }
        for (const ToolCall* call : others) {
            replies.push_back(make_tool_reply(
                *call,
                "unknown tool name; ignored. Valid tools: conduct_research, think_tool, "
                "research_complete"));
        }

        // research_complete wins over research in the same turn: accepted calls are answered as
        // not dispatched and the run goes to the report.
        if (!completions.empty()) {
            for (const ToolCall* call : completions) {
                replies.push_back(make_tool_reply(*call, "acknowledged"));
            }
            for (const ToolCall* call : accepted) {
                replies.push_back(make_tool_reply(
                    *call, "not dispatched: research_complete signalled in same turn"));
            }
            return to_final_report(std::move(replies));
        }
        // done includes the turn being dispatched, so with max_iterations_ 4 the turns counted 1
        // to 3 may dispatch and the fourth goes to the report.
        if (done < max_iterations_) {
            NodeResult result;
            if (!replies.empty()) result.writes.push_back({kMessagesChannel, std::move(replies)});
            if (accepted.empty()) {
                // A turn with no accepted research, such as only think calls, loops back for
                // another model turn, which counts toward the budget.
                result.command = Command{"supervisor", {}};
                return result;
            }
            for (const ToolCall* call : accepted) {
                json researcher_input = json::object();
                // A missing or non-string topic becomes "", which the researcher answers without
                // researching.
                researcher_input["current_topic"] =
                    string_argument(call->arguments, "research_topic").value_or("");
                researcher_input["current_call_id"] = call->id;
                // One Send per accepted call, each with its own topic and the call id its report
                // must answer.
                result.sends.push_back({"researcher", std::move(researcher_input)});
            }
            return result;
        }
        // Budget spent: accepted calls are refused and the run ends in the report.
        for (const ToolCall* call : accepted) {
            replies.push_back(
                make_tool_reply(*call, "not dispatched: supervisor iteration budget exhausted"));
        }
        return to_final_report(std::move(replies));
    }

    // Jumps to the report, writing the replies unless the jump is the no-call case (null).
    static NodeResult to_final_report(json replies) {
        NodeResult result;
        if (!replies.is_null()) result.writes.push_back({kMessagesChannel, std::move(replies)});
        result.command = Command{"final_report", {}};
        return result;
    }

    std::string name_;
    std::int32_t max_iterations_;
    std::int32_t max_concurrent_;
};

}  // namespace

namespace deep_research::detail {

// Provider and model come from the context; the config is not read.
std::unique_ptr<GraphNode> make_supervisor_llm_node(const std::string& name, const json&,
                                                    const NodeContext& context) {
    return std::make_unique<SupervisorLLMNode>(name, context.provider, context.model);
}

// Defaults: 4 supervisor turns and 3 research calls per turn.
std::unique_ptr<GraphNode> make_supervisor_dispatch_node(const std::string& name,
                                                         const json& config, const NodeContext&) {
    return std::make_unique<SupervisorDispatchNode>(
        name, json_value_or<std::int32_t>(config, "max_iterations", 4),
        json_value_or<std::int32_t>(config, "max_concurrent", 3));
}

}  // namespace deep_research::detail
}  // namespace kestrune::graph
