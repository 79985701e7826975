/*
 * Implements the intent_classifier node, which asks the model to pick one of a configured list of
 * routes for the latest user message. It writes the chosen route to the route channel, where a
 * conditional edge can read it. build_params assembles a two-message request, and run sends it
 * through the node's provider with tokens forwarded as events. route_from then turns the reply
 * into the single write the node returns, while the factory function reads the node's
 * configuration.
 */
#include <kestrune/graph/nodes/intent_classifier_node.hpp>

#include <utility>

#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/detail/last_message.hpp>
#include <kestrune/graph/detail/provider_for_call.hpp>
#include <kestrune/graph/detail/stored_message.hpp>
#include <kestrune/graph/detail/token_forwarding.hpp>
#include <kestrune/graph/detail/valid_utf8.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::has_role;
using kestrune::graph::detail::make_valid_utf8;
using kestrune::graph::detail::provider_for_call;
using kestrune::graph::detail::read_last_message_where;
using kestrune::graph::detail::stored_text;
using kestrune::graph::detail::token_forwarder;

namespace {

ChatMessage message_of(const char* role, std::string content) {
    ChatMessage message;
    message.role = role;
    message.content = std::move(content);
    return message;
}

}  // namespace

IntentClassifierNode::IntentClassifierNode(const std::string& name, const NodeContext& context,
                                           const std::string& prompt,
                                           std::vector<std::string> routes)
    : name(name),
      provider(context.provider),
      model(context.model),
      prompt(prompt),
      routes(std::move(routes)) {}

CompletionParams IntentClassifierNode::build_params(const GraphState& state) const {
    std::string user_text;
    // Takes the text of the last stored message whose role is user, and user_text stays empty when
    // the callback never runs.
    read_last_message_where(
        state, "messages", [](const json& stored) { return has_role(stored, "user"); },
        [&user_text](const json& stored) { user_text = stored_text(stored, "content"); });

    std::string system_text = prompt;
    // Without a configured prompt, the routes are listed in order: routes {"billing", "support"}
    // give "...: billing, support" followed by the instruction line. A configured prompt is used
    // as given, and the routes are not added to it.
    if (system_text.empty()) {
        system_text = "Classify the user's intent. Respond with ONLY one of: ";
        for (std::size_t i = 0; i < routes.size(); ++i) {
            if (i > 0) system_text += ", ";
            system_text += routes[i];
        }
        system_text += "\nNo explanation, just the category name.";
    }

    CompletionParams params;
    params.model = model;
    // Zero temperature and at most 20 tokens, since the reply only has to name a category.
    params.temperature = 0.0f;
    params.max_tokens = 20;
    params.messages.push_back(message_of("system", std::move(system_text)));
    params.messages.push_back(message_of("user", std::move(user_text)));
    return params;
}

std::vector<ChannelWrite> IntentClassifierNode::route_from(const std::string& reply) const {
    // The first route is the fallback when no route appears in the reply.
    std::string chosen = routes.empty() ? reply : routes.front();
    // Routes are tried in list order, and the first one found anywhere in the reply wins,
    // case-sensitively. With routes {"billing", "bill"}, the reply "bill me" skips billing and
    // picks bill, while "Billing" matches neither and falls back to billing.
    for (const std::string& route : routes) {
        if (reply.find(route) != std::string::npos) {
            chosen = route;
            break;
        }
    }
    std::vector<ChannelWrite> writes;
    writes.push_back(ChannelWrite{std::string(route_channel_name), json(chosen)});
    return writes;
}

asio::awaitable<NodeResult> IntentClassifierNode::run(NodeInput input) {
    CompletionParams params = build_params(*input.state);
    // The run's cancel token is passed along with the model request.
    params.cancel_token = input.context->cancel_token;
    TokenCallback on_token = token_forwarder(input.on_event, name);

    Provider& model_provider = provider_for_call(provider, name);
    auto call = model_provider.invoke(params, std::move(on_token));
    ChatCompletion reply = co_await std::move(call);
    // With no routes the reply itself is the route.
    make_valid_utf8(reply.message.content);

    NodeResult result;
    result.writes = route_from(reply.message.content);
    co_return result;
}

std::unique_ptr<GraphNode> make_intent_classifier_node(const std::string& node_name,
                                                       const json& config,
                                                       const NodeContext& context) {
    // Only prompt and routes are read. A missing or non-array routes leaves the list empty even
    // though the schema marks it required, because schemas are documentation and are not checked.
    // Each array element is read as a string.
    const std::string prompt = json_value_or(config, "prompt", std::string());
    std::vector<std::string> routes;
    if (config.contains("routes") && config.at("routes").is_array()) {
        for (const auto& route : config.at("routes")) routes.push_back(route.get<std::string>());
    }
    return std::make_unique<IntentClassifierNode>(node_name, context, prompt, std::move(routes));
}

namespace detail {

const std::string_view kIntentClassifierSchema = R"json({
  "type": "object",
  "properties": {
    "prompt": {"type": "string", "description": "Classification prompt shown to the LLM."},
    "routes": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Allowed route keys the classifier may emit. Written to the __route__ channel; pair with the route_channel condition on an outgoing conditional edge."
    }
  },
  "required": ["routes"]
})json";

void register_intent_classifier(NodeFactory& factory) {
    // Called from the NodeFactory constructor, so this type exists from the factory's first use.
    factory.register_type("intent_classifier", make_intent_classifier_node,
                          json::parse(kIntentClassifierSchema));
}

}  // namespace detail

}  // namespace kestrune::graph
