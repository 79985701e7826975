/*
 * Implements the planner, executor and responder nodes, which pass work to each other only through
 * graph channels. The planner turns the last user message into "objective" and a list in "plan".
 * The executor consumes one plan element per run and appends a {"step", "result"} record to
 * "past_steps". The responder builds one user message from those two channels and appends the
 * model's answer to "messages". Each model call gets a fresh request from the local helpers, and
 * only the executor offers tools, resolving each call by name against its non-owned tool list.
 */
#include <kestrune/graph/prebuilt/detail/plan_execute_nodes.hpp>

#include <exception>
#include <optional>
#include <utility>

#include <kestrune/core/chat.hpp>
#include <kestrune/graph/detail/model_call.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/detail/tool_error.hpp>
#include <kestrune/graph/detail/valid_utf8.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/prebuilt/detail/plan_parsing.hpp>

namespace kestrune::graph::detail {

namespace {

// A fresh request: the defaults, the node's model and the run's cancel token.
CompletionParams fresh_request(const std::string& model, const NodeInput& input) {
    CompletionParams params;
    params.model = model;
    // A null context leaves the request's cancel token at its default value.
    if (input.context != nullptr) params.cancel_token = input.context->cancel_token;
    return params;
}

// The prompt as the leading "system" message, or nothing when it is empty.
std::vector<ChatMessage> prompt_messages(const std::string& prompt) {
    std::vector<ChatMessage> messages;
    // An empty prompt adds no message, so the request then starts directly with the conversation
    // or the step.
    if (!prompt.empty()) messages.push_back(ChatMessage{"system", prompt, {}, {}, {}, {}});
    return messages;
}

// Non-string values such as null, numbers or objects become "" instead of being converted.
std::string string_or_empty(const json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The member `key` of `entry` when entry is an object whose member is a string, else "".
std::string string_member_or_empty(const json& entry, const char* key) {
    // Membership is checked first, so entry[key] is only read for a key that exists.
    if (!entry.is_object() || !entry.contains(key)) return {};
    return string_or_empty(entry[key]);
}

}  // namespace

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

PlannerNode::PlannerNode(std::string name, std::shared_ptr<Provider> provider, std::string model,
                         std::string prompt)
    : name_(std::move(name)),
      provider_(std::move(provider)),
      model_(std::move(model)),
      prompt_(std::move(prompt)) {}

asio::awaitable<NodeResult> PlannerNode::run(NodeInput input) {
    // The messages are read once, and this copy serves both the objective search and the request.
    const std::vector<ChatMessage> conversation = input.state->get_messages();

    std::string objective;
    // The walk runs backward so the objective is the latest user message: [user "a", assistant,
    // user "b"] gives "b".
    for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
        if (it->role == "user") {
            objective = it->content;
            break;
        }
    }

    CompletionParams params = fresh_request(model_, input);
    params.messages = prompt_messages(prompt_);
    // System messages from the channel are dropped, so the node's own prompt, when set, is the
    // only system message.
    for (const ChatMessage& message : conversation) {
        if (message.role != "system") params.messages.push_back(message);
    }
    const ChatCompletion reply = co_await ask_model(provider_, name_, params);

    json plan = json::array();
    // A reply with no recognisable list yields an empty array, which "plan_empty" routes straight
    // to the responder.
    for (const std::string& step : extract_plan_steps(reply.message.content)) plan.push_back(step);

    NodeResult result;
    result.writes.push_back(ChannelWrite{"objective", json(objective)});
    result.writes.push_back(ChannelWrite{"plan", std::move(plan)});
    co_return result;
}

ExecutorNode::ExecutorNode(std::string name, std::shared_ptr<Provider> provider,
                           std::vector<Tool*> tools, std::string model, std::string prompt,
                           std::int32_t max_iter)
    : name_(std::move(name)),
      provider_(std::move(provider)),
      tools_(std::move(tools)),
      model_(std::move(model)),
      prompt_(std::move(prompt)),
      max_iter_(max_iter) {}

// Returns a string for the model in every case covered here: the first tool in tools_ whose name
// matches exactly, or an error content.
std::string ExecutorNode::run_tool_call(const ToolCall& call) const {
    Tool* tool = nullptr;
    for (Tool* candidate : tools_) {
        if (candidate->get_name() == call.name) {
            tool = candidate;
            break;
        }
    }
    if (tool == nullptr) {
        // An unknown name is reported to the model as the tool's result and is not thrown.
        return tool_error_content("Tool not found: " + echoed_name(call.name),
                                  ToolErrorSpacing::compact);
    }
    try {
        // Parsing happens inside the try block, so malformed argument JSON becomes an error
        // content just like a tool failure.
        const json arguments = json::parse(call.arguments);
        std::string text = tool->execute(arguments);
        make_valid_utf8(text);
        return text;
    } catch (const std::exception& e) {
        return tool_error_content(e.what(), ToolErrorSpacing::compact);
    }
}

asio::awaitable<NodeResult> ExecutorNode::run(NodeInput input) {
    // The first step, and the rest copied in one walk over the plan.
    std::optional<std::string> first_step;
    json remaining = json::array();
    // The first element is taken even when it is not a string (it then becomes ""), and the rest
    // are copied unchanged: ["a", 2, "c"] gives step "a" and remaining [2, "c"].
    input.state->read("plan", [&first_step, &remaining](const json& plan) {
        if (!plan.is_array() || plan.empty()) return;
        auto element = plan.begin();
        const auto end = plan.end();
        first_step = string_or_empty(*element);
        for (++element; element != end; ++element) remaining.push_back(*element);
    });
    // No writes at all, so "plan" and "past_steps" keep their values.
    if (!first_step) co_return NodeResult{};
    const std::string step = std::move(*first_step);

    std::vector<ChatMessage> conversation = prompt_messages(prompt_);
    conversation.push_back(ChatMessage{"user", step, {}, {}, {}, {}});

    std::vector<ToolDefinition> definitions;
    definitions.reserve(tools_.size());
    // The definitions are built once per run and reused on every turn.
    for (const Tool* tool : tools_) definitions.push_back(tool->get_definition());

    std::string outcome;
    // Each turn resends the whole growing conversation; with max_iter 2 and two replies that both
    // hold tool calls, the outcome stays "".
    for (std::int32_t turn = 0; turn < max_iter_; ++turn) {
        CompletionParams params = fresh_request(model_, input);
        params.messages = conversation;
        params.tools = definitions;
        ChatCompletion reply = co_await ask_model(provider_, name_, params);

        // The reply is appended before the tool results, so each tool message follows the
        // assistant message that requested it.
        conversation.push_back(reply.message);
        if (reply.message.tool_calls.empty()) {
            outcome = reply.message.content;
            break;
        }
        for (const ToolCall& call : reply.message.tool_calls) {
            // The call's id and name link the result to its request, and the calls run one after
            // another in the order the model listed them.
            conversation.push_back(
                ChatMessage{"tool", run_tool_call(call), {}, call.id, call.name, {}});
        }
    }

    json record = json::object();
    record["step"] = step;
    record["result"] = outcome;
    // The record is wrapped in a one-element array so that appending adds exactly one record.
    json past_steps = json::array();
    past_steps.push_back(std::move(record));

    NodeResult result;
    // "plan" shrinks by one element per visit, so "plan_empty" eventually sends the run to the
    // responder.
    result.writes.push_back(ChannelWrite{"plan", std::move(remaining)});
    result.writes.push_back(ChannelWrite{"past_steps", std::move(past_steps)});
    co_return result;
}

ResponderNode::ResponderNode(std::string name, std::shared_ptr<Provider> provider,
                             std::string model, std::string prompt)
    : name_(std::move(name)),
      provider_(std::move(provider)),
      model_(std::move(model)),
      prompt_(std::move(prompt)) {}

std::string responder_request_text(const json& objective, const json& past_steps) {
    // For objective "x" and [{"step":"a","result":"b"}], the text is "Objective:\nx\n\nCompleted
    // steps:\n- a\n  -> b\n\nProduce the final answer for the user.".
    std::string text = "Objective:\n" + string_or_empty(objective) + "\n\nCompleted steps:\n";
    if (past_steps.is_array()) {
        for (const json entry : past_steps) {
            text += "- " + string_member_or_empty(entry, "step") + "\n  -> " +
                    string_member_or_empty(entry, "result") + "\n";
        }
    }
    text += "\nProduce the final answer for the user.";
    return text;
}

asio::awaitable<NodeResult> ResponderNode::run(NodeInput input) {
    CompletionParams params = fresh_request(model_, input);
    params.messages = prompt_messages(prompt_);
    // The responder sends this single user message, so it never sees the earlier conversation in
    // "messages".
    params.messages.push_back(ChatMessage{
        "user",
        responder_request_text(input.state->get("objective"), input.state->get("past_steps")),
        {},
        {},
        {},
        {}});
    const ChatCompletion reply = co_await ask_model(provider_, name_, params);

    json stored;
    // The reply is stored in the same JSON form as the channel's messages, and wrapped in an array
    // so it is appended as one entry.
    message_to_json(stored, reply.message);
    json messages = json::array();
    messages.push_back(std::move(stored));

    NodeResult result;
    result.writes.push_back(ChannelWrite{"final_response", json(reply.message.content)});
    result.writes.push_back(ChannelWrite{"messages", std::move(messages)});
    co_return result;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::graph::detail
