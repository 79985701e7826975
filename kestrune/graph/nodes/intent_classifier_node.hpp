#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/node_result.hpp>

namespace kestrune::graph {

// Node type "intent_classifier": asks the model which of a fixed list of routes the user's
// latest request belongs to, and writes the chosen route to the "__route__" channel, which the
// topology must declare (pair it with the "route_channel" condition on an outgoing conditional
// edge). The reply is used only to choose the route; the conversation is not written.
//
// The route is the first declared route that occurs in the reply (a case-sensitive substring;
// an empty route matches at once), else the first route; with no routes, the whole reply.
// With routes declared, the written value is therefore always one of them.
//
// The node catches nothing: a failing provider (or "node '<name>' has no provider" when the
// graph was compiled without one) fails the attempt under the node's retry policy. Token
// events are sent as by "llm_call". Holds no mutable state.
//
//     {"type": "intent_classifier", "config": {"routes": ["billing", "support"]}}
class KESTRUNE_API IntentClassifierNode : public GraphNode {
  public:
    IntentClassifierNode(const std::string& name, const NodeContext& context,
                         const std::string& prompt, std::vector<std::string> routes);

    // The request: the prompt (or the default one naming the routes) as the system message and
    // the content of the last "user" message, temperature 0, at most 20 tokens, no tools.
    CompletionParams build_params(const GraphState& state) const;

    // The one write of "__route__" that `reply` chooses.
    std::vector<ChannelWrite> route_from(const std::string& reply) const;

    // `input.state` and `input.context` must be set; `input.on_event` may be null.
    asio::awaitable<NodeResult> run(NodeInput input) override;

    std::string get_name() const override { return name; }

    const std::string name;
    const std::shared_ptr<Provider> provider;  // shared; when null, every run fails
    const std::string model;
    const std::string prompt;               // may be empty: the default prompt is used
    const std::vector<std::string> routes;  // in declared order, may be empty
};

// The factory of "intent_classifier": "prompt" read leniently (a string, else empty), "routes"
// as a list of strings (a non-string element throws json::type_error; a missing or non-list
// "routes" gives none).
KESTRUNE_API std::unique_ptr<GraphNode> make_intent_classifier_node(const std::string& node_name,
                                                                    const json& config,
                                                                    const NodeContext& context);

}  // namespace kestrune::graph
