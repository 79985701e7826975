#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/node_context.hpp>

namespace kestrune::graph {

// Node type "tool_dispatch": answers the tool calls of the model's latest tool-calling turn.
//
// Each run takes the last "assistant" message of "messages" that has tool calls (assistant
// messages without calls are passed over) and writes one "tool" message per call, in call
// order, to "messages" as one list; without such a message it returns an empty result. A call
// goes to the first tool whose get_name() equals the called name. One call is awaited in the
// node's own coroutine; two or more run concurrently on the executor that runs the node (on
// several threads when that is a pool) and are all awaited, whatever fails.
//
// Failures reach the model, not the run, as an error content {"error": "<message>"}: "Tool not
// found: <name>", or what() of a std::exception from parsing the arguments (the tool is then
// not called) or from the tool; with two or more calls also of any other failure of a call
// ("unknown tool failure" for one that is no std::exception). With one call, a failure that is
// no std::exception, or one of get_name(), fails the attempt.
//
// Sends no events and hands no cancel token to the tools. Holds no mutable state and takes no
// lock around the tools, which must tolerate concurrent calls themselves; keeps plain
// pointers to them, so they must outlive the node.
class KESTRUNE_API ToolDispatchNode : public GraphNode {
  public:
    ToolDispatchNode(const std::string& name, const NodeContext& context);

    // Reads only `input.state`, which must be set.
    asio::awaitable<NodeResult> run(NodeInput input) override;

    std::string get_name() const override { return name; }

    const std::string name;
    const std::vector<Tool*> tools;  // not owned

  private:
    // The tool message that answers `call`.
    static asio::awaitable<ChatMessage> answer_call(const ToolDispatchNode* node, ToolCall call);
};

// The factory of "tool_dispatch": the node reads nothing of its configuration.
KESTRUNE_API std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& node_name,
                                                                const json& config,
                                                                const NodeContext& context);

}  // namespace kestrune::graph
