/*
 * Finds the latest assistant turn that carries tool calls and answers each call with a "tool"
 * message, written to "messages" in call order. run either awaits a single answer_call in its own
 * coroutine, or hands one CallBranch per call to wait_for_all on the current executor. answer_call
 * turns a missing tool, unparsable arguments, or a throwing tool into error content.
 * failed_call_message does the same for a branch whose coroutine itself ended in an exception.
 * tool_message supplies the id and name that every answer shares.
 */
#include <kestrune/graph/nodes/tool_dispatch_node.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/detail/last_message.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/detail/stored_message.hpp>
#include <kestrune/graph/detail/tool_error.hpp>
#include <kestrune/graph/detail/valid_utf8.hpp>
#include <kestrune/graph/detail/wait_for_all.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_factory.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::append_stored_message;
using kestrune::graph::detail::echoed_name;
using kestrune::graph::detail::has_role;
using kestrune::graph::detail::has_stored_tool_calls;
using kestrune::graph::detail::last_message_where;
using kestrune::graph::detail::make_valid_utf8;
using kestrune::graph::detail::tool_error_content;

namespace {

// Whether a message in its stored form reads as an "assistant" message with tool calls.
bool is_tool_turn(const json& stored) {
    return has_role(stored, "assistant") && has_stored_tool_calls(stored);
}

// A linear scan that calls get_name() on every lookup. With duplicate names the earliest tool in
// the list wins. The pointers are dereferenced unchecked and must be non-null.
Tool* find_tool(const std::vector<Tool*>& tools, const std::string& name) {
    for (Tool* tool : tools) {
        if (tool->get_name() == name) return tool;
    }
    return nullptr;
}

ChatMessage tool_message(const ToolCall& call) {
    ChatMessage message;
    message.role = "tool";
    message.tool_call_id = call.id;
    message.tool_name = call.name;
    // The call may come from a message the application wrote.
    make_valid_utf8(message.tool_call_id);
    make_valid_utf8(message.tool_name);
    return message;
}

// The answer for a call whose coroutine ended with `failure`.
ChatMessage failed_call_message(const ToolCall& call, const std::exception_ptr& failure) {
    ChatMessage message = tool_message(call);
    try {
        // Rethrowing is the way to reach the message held by an exception_ptr. An exception that
        // is not a std::exception lands in the catch-all.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message.content = tool_error_content(e.what());
    } catch (...) {
        message.content = tool_error_content("unknown tool failure");
    }
    return message;
}

// One concurrent call, handed whole to the join so that it owns its copy of the call.
struct CallBranch {
    const ToolDispatchNode* node;
    ToolCall call;
    // A plain function pointer rather than a capturing lambda, so the branch holds only the node
    // pointer and its own call.
    asio::awaitable<ChatMessage> (*answer)(const ToolDispatchNode*, ToolCall);

    // Moves the call out, so each branch can be invoked only once.
    asio::awaitable<ChatMessage> operator()() { return answer(node, std::move(call)); }
};

}  // namespace

ToolDispatchNode::ToolDispatchNode(const std::string& name, const NodeContext& context)
    : name(name), tools(context.tools) {}

// Four steps, each of which turns a failure into error content rather than an exception: look up
// the tool, parse the arguments, start the tool, and await its text. Example: the arguments "{bad"
// stop at parsing, and the tool is never called.
asio::awaitable<ChatMessage> ToolDispatchNode::answer_call(const ToolDispatchNode* node,
                                                           ToolCall call) {
    ChatMessage message = tool_message(call);
    Tool* tool = find_tool(node->tools, call.name);
    if (tool == nullptr) {
        message.content = tool_error_content("Tool not found: " + echoed_name(call.name));
        co_return message;
    }

    // Empty until parsed: a default json would make a document only to drop it.
    std::optional<json> arguments;
    try {
        arguments.emplace(json::parse(call.arguments));
    } catch (const std::exception& e) {
        message.content = tool_error_content(e.what());
        co_return message;
    }
    // The tool refers to `arguments`, which this frame keeps until the tool has finished.
    std::optional<asio::awaitable<std::string>> execution;
    try {
        // Kept apart from the await so that a tool which throws before returning its awaitable is
        // answered the same way.
        execution.emplace(tool->execute_async(*arguments));
    } catch (const std::exception& e) {
        message.content = tool_error_content(e.what());
        co_return message;
    }
    try {
        message.content = co_await std::move(*execution);
        make_valid_utf8(message.content);
    } catch (const std::exception& e) {
        message.content = tool_error_content(e.what());
    }
    co_return message;
}

asio::awaitable<NodeResult> ToolDispatchNode::run(NodeInput input) {
    // The last assistant message with tool calls.
    const std::optional<ChatMessage> turn =
        last_message_where(*input.state, "messages", is_tool_turn);
    // Returns no write at all, rather than an empty list, when no assistant message has tool
    // calls.
    if (!turn) co_return NodeResult{};
    const std::vector<ToolCall>& calls = turn->tool_calls;

    json answers = json::array();
    // A single call skips the join. On this path only std::exception failures become content, so
    // anything else propagates and fails the attempt.
    if (calls.size() == 1) {
        auto answer = answer_call(this, calls.front());
        const ChatMessage message = co_await std::move(answer);
        append_stored_message(answers, message);
    } else {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<CallBranch> branches;
        branches.reserve(calls.size());
        for (const ToolCall& call : calls) branches.push_back(CallBranch{this, call, &answer_call});
        auto joined = detail::wait_for_all(executor, std::move(branches));
        const auto outcomes = co_await std::move(joined);
        // Outcomes are read at the same index as calls, so the answers keep call order whichever
        // branch finished first.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (outcomes[i].error) {
                append_stored_message(answers, failed_call_message(calls[i], outcomes[i].error));
            } else {
                append_stored_message(answers, outcomes[i].value);
            }
        }
    }

    NodeResult result;
    result.writes.push_back(ChannelWrite{"messages", std::move(answers)});
    co_return result;
}

std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& node_name, const json&,
                                                   const NodeContext& context) {
    return std::make_unique<ToolDispatchNode>(node_name, context);
}

namespace detail {

const std::string_view kToolDispatchSchema = R"json({
  "type": "object",
  "properties": {},
  "description": "Executes tool calls from the last assistant message using NodeContext tools; no type-specific config fields."
})json";

void register_tool_dispatch(NodeFactory& factory) {
    factory.register_type("tool_dispatch", make_tool_dispatch_node,
                          json::parse(kToolDispatchSchema));
}

}  // namespace detail

}  // namespace kestrune::graph
