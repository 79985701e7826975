/*
 * Builds one chat-completion request from the "messages" channel and writes the model's reply back
 * to it. build_params puts together the system prompt, the stored conversation and the current
 * tool definitions. run adds the run's cancel token and streams tokens through a forwarder when
 * there is an event callback. It then awaits the provider and stores the reply once its UTF-8 is
 * repaired. The factory and register_llm_call register the node with a NodeFactory as "llm_call",
 * with a schema that has no properties.
 */
#include <kestrune/graph/nodes/llm_call_node.hpp>

#include <utility>

#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/detail/provider_for_call.hpp>
#include <kestrune/graph/detail/stored_message.hpp>
#include <kestrune/graph/detail/token_forwarding.hpp>
#include <kestrune/graph/detail/valid_utf8.hpp>
#include <kestrune/graph/node_factory.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::append_stored_message;
using kestrune::graph::detail::has_role;
using kestrune::graph::detail::make_valid_utf8;
using kestrune::graph::detail::provider_for_call;
using kestrune::graph::detail::read_stored_messages;
using kestrune::graph::detail::stored_text;
using kestrune::graph::detail::token_forwarder;

LLMCallNode::LLMCallNode(const std::string& name, const NodeContext& context)
    : name(name),
      provider(context.provider),
      tools(context.tools),
      model(context.model),
      system_prompt(context.system_prompt) {}

CompletionParams LLMCallNode::build_params(const GraphState& state) const {
    std::vector<ChatMessage> messages;
    state.read("messages", [this, &messages](const json& stored) {
        // The system message goes in first, so that the conversation is not moved behind it.
        const bool listed = stored.is_array() && !stored.empty();
        // A channel that is not an array, or is empty, cannot already hold the prompt. Example:
        // with system_prompt "You are terse." and a first stored message
        // {"role":"system","content":"You are terse."}, nothing is prepended. A first system
        // message with any other text still gets the prompt placed in front of it, so the request
        // carries two system messages. An empty prompt adds none.
        const bool already_there = listed && has_role(stored.front(), "system") &&
                                   stored_text(stored.front(), "content") == system_prompt;
        if (!system_prompt.empty() && !already_there) {
            ChatMessage& system = messages.emplace_back();
            system.role = "system";
            system.content = system_prompt;
        }
        read_stored_messages(stored, messages);
    });

    std::vector<ToolDefinition> definitions;
    definitions.reserve(tools.size());
    // Definitions are asked of each tool on every call, so a change in a tool's definition shows
    // on the next turn. Each pointer is dereferenced unchecked and must be non-null.
    for (const Tool* tool : tools) definitions.push_back(tool->get_definition());

    CompletionParams params;
    params.model = model;
    params.messages = std::move(messages);
    params.tools = std::move(definitions);
    return params;
}

asio::awaitable<NodeResult> LLMCallNode::run(NodeInput input) {
    CompletionParams params = build_params(*input.state);
    params.cancel_token = input.context->cancel_token;

    TokenCallback on_token = token_forwarder(input.on_event, name);
    // Throws when the shared provider is null, before any request is made, and the throw fails the
    // attempt.
    Provider& model_provider = provider_for_call(provider, name);
    auto call = model_provider.invoke(params, std::move(on_token));
    ChatCompletion reply = co_await std::move(call);
    // Invalid UTF-8 in the reply is repaired before the message is turned into stored JSON.
    make_valid_utf8(reply.message);

    json written = json::array();
    append_stored_message(written, reply.message);
    NodeResult result;
    result.writes.push_back(ChannelWrite{"messages", std::move(written)});
    co_return result;
}

std::unique_ptr<GraphNode> make_llm_call_node(const std::string& node_name, const json&,
                                              const NodeContext& context) {
    return std::make_unique<LLMCallNode>(node_name, context);
}

namespace detail {

const std::string_view kLlmCallSchema = R"json({
  "type": "object",
  "properties": {},
  "description": "LLM call node. Uses the NodeContext provider/model; no type-specific config fields."
})json";

void register_llm_call(NodeFactory& factory) {
    factory.register_type("llm_call", make_llm_call_node, json::parse(kLlmCallSchema));
}

}  // namespace detail

}  // namespace kestrune::graph
