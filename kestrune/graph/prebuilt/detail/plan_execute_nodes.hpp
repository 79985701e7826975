#pragma once

// The three node types of the plan-and-execute agent. Internal: applications reach them
// through create_plan_execute_graph, or by the type names of plan_execute_graph.hpp once the
// builder has run.
//
// Every node asks its model through Provider::invoke with no token callback (so it emits no
// token events), the run's cancel token, temperature 0.7 and no output limit; its prompt, when
// not empty, leads the request as a "system" message. A node built without a provider fails
// at its model call with std::runtime_error "node '<name>' has no provider". Model failures
// are not caught: they go to the node's retry policy. The nodes keep no state between runs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_node.hpp>

namespace kestrune::graph::detail {

// Asks the model for a plan for the last "user" message. Writes "objective" (that message's
// content, "" when there is none), then "plan" (the steps extract_plan_steps finds in the
// reply, possibly none). The conversation's own "system" messages are left out of the request.
class PlannerNode : public GraphNode {
  public:
    PlannerNode(std::string name, std::shared_ptr<Provider> provider, std::string model,
                std::string prompt);

    asio::awaitable<NodeResult> run(NodeInput input) override;
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::string model_;
    std::string prompt_;
};

// Works off the first step of "plan" in a private conversation of at most `max_iter` model
// turns, running the tools the model asks for one after another with Tool::execute on the
// node's thread. Writes "plan" (the remaining elements, unchanged), then "past_steps"
// ([{"step", "result"}]); the result is the first reply without tool calls, or "" when the
// turns run out (no turn at all for max_iter <= 0). An empty or missing plan writes nothing.
// A missing tool and a std::exception from parsing the arguments or from the tool become
// {"error":"..."} tool contents the model sees; any other exception leaves the node. Nothing
// of the conversation reaches "messages".
class ExecutorNode : public GraphNode {
  public:
    // Keeps the tool pointers: the tools must outlive the node.
    ExecutorNode(std::string name, std::shared_ptr<Provider> provider, std::vector<Tool*> tools,
                 std::string model, std::string prompt, std::int32_t max_iter);

    asio::awaitable<NodeResult> run(NodeInput input) override;
    std::string get_name() const override { return name_; }

  private:
    std::string run_tool_call(const ToolCall& call) const;

    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::vector<Tool*> tools_;  // not owned
    std::string model_;
    std::string prompt_;
    std::int32_t max_iter_;
};

// Answers from "objective" and "past_steps" alone, without tools. Writes "final_response"
// (the reply's content), then "messages" ([the reply], appended to the conversation).
class ResponderNode : public GraphNode {
  public:
    ResponderNode(std::string name, std::shared_ptr<Provider> provider, std::string model,
                  std::string prompt);

    asio::awaitable<NodeResult> run(NodeInput input) override;
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::shared_ptr<Provider> provider_;
    std::string model_;
    std::string prompt_;
};

// The user message the responder sends: "Objective:\n" + objective + "\n\nCompleted steps:\n"
// + "- " + step + "\n  -> " + result + "\n" per entry + "\nProduce the final answer for the
// user.". Values that are not strings (and entries that are not objects) count as "".
std::string responder_request_text(const json& objective, const json& past_steps);

}  // namespace kestrune::graph::detail
