// Runs the plan-and-execute agent on one question and prints what its nodes wrote as they
// wrote it: the plan, every completed step with its result, then the final answer.
//
//   build/examples/plan_execute_agent
//
// THE MODEL HERE IS SCRIPTED. ScriptedPlanningModel stands in for a real language model so
// that the example runs offline and gives the same output every time: it recognises which node
// is asking (by the node's prompt) and answers from fixed rules, not by generating text. Swap
// in a Provider of your own to talk to a real model. The tool is real: the calculator of
// calculator.hpp evaluates the arithmetic the model asks for and refuses anything else.

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/kestrune.hpp>

#include "calculator.hpp"

namespace {

using kestrune::ChatCompletion;
using kestrune::ChatMessage;
using kestrune::CompletionParams;
using kestrune::json;
using kestrune::Provider;
using kestrune::Tool;
using kestrune::ToolCall;
using namespace kestrune::graph;

const std::string kPlannerPrompt =
    "Break the user's request into short steps. Reply with a JSON array of strings.";
const std::string kExecutorPrompt =
    "Carry out the step you are given. Use the calculator for every computation.";
const std::string kResponderPrompt = "Answer the user from the completed steps, briefly.";

// SCRIPTED, NOT A REAL MODEL: fixed answers chosen by which node asks.
class ScriptedPlanningModel : public Provider {
  public:
    ChatCompletion complete(const CompletionParams& params) override {
        const std::string& role_prompt = params.messages.front().content;
        const ChatMessage& last = params.messages.back();
        ChatMessage reply{"assistant", "", {}, {}, {}, {}};
        if (role_prompt == kPlannerPrompt) {
            reply.content =
                "Here is the plan:\n```json\n"
                "[\"Multiply 12 boxes by 7 apples\", \"Add the 5 loose apples\"]\n```";
        } else if (role_prompt == kExecutorPrompt && last.role == "user") {
            // The step asks for a computation: call the calculator.
            const bool multiply = last.content.rfind("Multiply", 0) == 0;
            json arguments = json::object();
            arguments["expression"] = multiply ? "12 * 7" : last_result_ + " + 5";
            reply.tool_calls.push_back(
                ToolCall{"call-" + std::to_string(++calls_), "calculator", arguments.dump(0)});
        } else if (role_prompt == kExecutorPrompt) {
            // The calculator answered: report its result.
            last_result_ = last.content;
            reply.content = "The result is " + last_result_ + ".";
        } else {
            reply.content = "That makes " + last_result_ + " apples.";
        }
        return ChatCompletion{reply, 0, 0, 0};
    }
    std::string get_name() const override { return "scripted-planning-model"; }

  private:
    int calls_ = 0;
    std::string last_result_ = "0";
};

std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump(0);
}

}  // namespace

int main() {
    // The scripted model knows this one question only.
    const std::string question = "What do 12 boxes of 7 apples and 5 loose apples make?";
    try {
        std::vector<std::unique_ptr<Tool>> tools;
        tools.push_back(std::make_unique<calculator::CalculatorTool>());
        std::unique_ptr<GraphEngine> engine = create_plan_execute_graph(
            std::make_shared<ScriptedPlanningModel>(), std::move(tools), kPlannerPrompt,
            kExecutorPrompt, kResponderPrompt, "scripted", 3);

        json input = json::object();
        json message = json::object();
        message["role"] = "user";
        message["content"] = question;
        input["messages"] = json::array({message});
        RunConfig config;
        config.input = input;
        config.stream_mode = StreamMode::channel_writes;

        std::cout << "question: " << question << "\n"
                  << "(the model is scripted; the calculator is real)\n\n";
        const RunResult result = engine->run_stream(config, [](const GraphEvent& event) {
            if (event.type != GraphEventType::state_update) return;
            const std::string channel = event.data["channel"].get<std::string>();
            const json value = event.data["value"];
            if (channel == "plan" && event.node == "planner") {
                std::cout << "plan:\n";
                for (const json step : value) std::cout << "  - " << text_of(step) << "\n";
            } else if (channel == "past_steps") {
                for (const json record : value) {
                    std::cout << "done: " << text_of(record["step"]) << "\n  -> "
                              << text_of(record["result"]) << "\n";
                }
            }
        });
        std::cout << "\nanswer: " << text_of(result.output["final_response"]) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "plan_execute_agent: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
