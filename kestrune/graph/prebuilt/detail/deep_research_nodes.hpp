#pragma once

// The internal node types of the deep-research agent: their factories, which the agent
// registers once per process, and the helpers the node files share.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/node_context.hpp>

namespace kestrune::graph {

class CancelToken;
class GraphState;

namespace deep_research::detail {

// Factories with the signature of NodeFactoryFn. Provider and model come from the context;
// the dispatch and researcher nodes read their limits from the configuration.
std::unique_ptr<GraphNode> make_clarify_node(const std::string& name, const json& config,
                                             const NodeContext& context);
std::unique_ptr<GraphNode> make_brief_node(const std::string& name, const json& config,
                                           const NodeContext& context);
std::unique_ptr<GraphNode> make_supervisor_llm_node(const std::string& name, const json& config,
                                                    const NodeContext& context);
std::unique_ptr<GraphNode> make_supervisor_dispatch_node(const std::string& name,
                                                         const json& config,
                                                         const NodeContext& context);
std::unique_ptr<GraphNode> make_researcher_node(const std::string& name, const json& config,
                                                const NodeContext& context);
std::unique_ptr<GraphNode> make_final_report_node(const std::string& name, const json& config,
                                                  const NodeContext& context);
std::unique_ptr<GraphNode> make_human_review_node(const std::string& name, const json& config,
                                                  const NodeContext& context);

// A message of the role with text content only.
ChatMessage text_message(std::string role, std::string content);

// The run's cancel token, null when the node is run without a context.
std::shared_ptr<CancelToken> run_cancel_token(const NodeInput& input);

// The channel's value when it holds a string, else "".
std::string string_channel(const GraphState& state, const std::string& channel);

// The reply a resumed run brought, read without copying the list: the string "content" of the
// last element of "messages" ("" when it has none); nullopt when that channel is no non-empty
// list.
std::optional<std::string> resume_reply(const GraphState& state);

std::string lowercase_ascii(std::string text);

}  // namespace deep_research::detail
}  // namespace kestrune::graph
