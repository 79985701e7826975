#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_context.hpp>

namespace kestrune::graph {

// Node type "llm_call": one turn of a chat model over the run's "messages" channel.
//
// Each run sends the conversation (behind the system prompt, unless the conversation already
// starts with exactly that system message) and the definitions of every tool, fetched anew,
// to Provider::invoke with the run's cancel token, and writes the reply, as the provider
// returned it, to "messages" as a one-element list (made for the "append" reducer). When the
// run has an event callback the reply is streamed, one token event per piece, whatever the
// stream mode; the events come on the thread on which the provider delivers its pieces.
//
// The node catches nothing: a failing provider (or "node '<name>' has no provider" when the
// graph was compiled without one) fails the attempt, and the node's retry policy applies.
// Holds no mutable state, so it may run for several runs or branches at once. Keeps a share
// of the provider and plain pointers to the tools, which must outlive the node.
//
//     NodeContext context{provider, {&calculator}, "model-name", "You are terse.", nullptr};
//     LLMCallNode node("llm", context);
class KESTRUNE_API LLMCallNode : public GraphNode {
  public:
    LLMCallNode(const std::string& name, const NodeContext& context);

    // The request for one turn over `state`, without a cancel token.
    CompletionParams build_params(const GraphState& state) const;

    // `input.state` and `input.context` must be set; `input.on_event` may be null.
    asio::awaitable<NodeResult> run(NodeInput input) override;

    std::string get_name() const override { return name; }

    const std::string name;
    const std::shared_ptr<Provider> provider;  // shared; when null, every run fails
    const std::vector<Tool*> tools;            // not owned
    const std::string model;
    const std::string system_prompt;
};

// The factory of "llm_call": the node reads nothing of its configuration.
KESTRUNE_API std::unique_ptr<GraphNode> make_llm_call_node(const std::string& node_name,
                                                           const json& config,
                                                           const NodeContext& context);

}  // namespace kestrune::graph
