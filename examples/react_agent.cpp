// The ReAct agent end to end, without network: the model asks for the calculator tool, the
// graph runs the tool calls, the model answers, and every event of the run is printed as it
// arrives.
//
// The model here is a SCRIPTED STAND-IN, not a language model: on the first turn it asks the
// calculator for each expression of the question, on the second it reports what the tool
// returned. A real application passes its own Provider (see http_provider_outline.cpp).
// The calculator is real: a small parser that evaluates the arithmetic and refuses anything
// else (calculator.hpp).
//
//   react_agent                      # asks about "(12 + 30) * 2" and "7 / (3 - 3)"
//   react_agent "2 * (3 + 4)" "1/3"  # asks about the given expressions

#include <cstddef>
#include <exception>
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
using kestrune::TokenCallback;
using kestrune::ToolCall;
using namespace kestrune::graph;

// The stand-in for a model. It reads the conversation it is sent, as a model would, but its
// replies follow a fixed script. Its replies are streamed word by word.
class ScriptedModel : public kestrune::Provider {
  public:
    explicit ScriptedModel(std::vector<std::string> expressions)
        : expressions_(std::move(expressions)) {}

    ChatCompletion complete(const CompletionParams& params) override {
        return complete_stream(params, TokenCallback());
    }

    ChatCompletion complete_stream(const CompletionParams& params,
                                   const TokenCallback& on_token) override {
        ChatCompletion reply;
        reply.message.role = "assistant";
        const bool tools_answered = !params.messages.empty() && params.messages.back().role == "tool";
        if (!tools_answered) {
            reply.message.content = "Let me use the calculator.";
            for (std::size_t i = 0; i < expressions_.size(); ++i) {
                json arguments = json::object();
                arguments["expression"] = expressions_[i];
                reply.message.tool_calls.push_back(
                    ToolCall{"call_" + std::to_string(i + 1), "calculator", arguments.dump(-1)});
            }
        } else {
            reply.message.content = summary(params.messages);
        }
        stream_words(reply.message.content, on_token);
        return reply;
    }

    std::string get_name() const override { return "scripted-model"; }

  private:
    // One sentence per tool answer of the latest turn, in call order.
    std::string summary(const std::vector<ChatMessage>& messages) const {
        std::size_t first = messages.size();
        while (first > 0 && messages[first - 1].role == "tool") --first;
        std::string text;
        for (std::size_t i = first; i < messages.size(); ++i) {
            const std::size_t index = i - first;
            const std::string asked = index < expressions_.size() ? expressions_[index] : "?";
            if (!text.empty()) text += " ";
            const std::string& content = messages[i].content;
            if (content.rfind("{\"error\"", 0) == 0) {
                const json error = json::parse(content);
                text += asked + " cannot be computed (" + error["error"].get<std::string>() + ").";
            } else {
                text += asked + " = " + content + ".";
            }
        }
        return text;
    }

    static void stream_words(const std::string& text, const TokenCallback& on_token) {
        if (!on_token) return;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(' ', start);
            end = end == std::string::npos ? text.size() : end + 1;
            on_token(text.substr(start, end - start));
            start = end;
        }
    }

    std::vector<std::string> expressions_;
};

// Prints events as they arrive; tokens go on one line per model turn.
class EventPrinter {
  public:
    void operator()(const GraphEvent& event) {
        switch (event.type) {
            case GraphEventType::token:
                if (!in_tokens_) std::cout << "  " << event.node << " says: ";
                in_tokens_ = true;
                std::cout << event.data.get<std::string>() << std::flush;
                return;
            case GraphEventType::node_start:
                end_tokens();
                if (event.node == routing_node_name) {
                    if (event.data.contains("next_nodes")) {
                        std::cout << "  route -> " << event.data["next_nodes"].dump(-1) << "\n";
                    }
                } else {
                    std::cout << "[" << event.node << "] starts\n";
                }
                return;
            case GraphEventType::state_update:
                end_tokens();
                std::cout << "  writes " << event.data["channel"].get<std::string>() << ": "
                          << shortened(event.data["value"].dump(-1)) << "\n";
                return;
            case GraphEventType::node_end:
                end_tokens();
                std::cout << "[" << event.node << "] ends\n";
                return;
            default:
                end_tokens();
                std::cout << "  event " << static_cast<int>(event.type) << " " << event.node
                          << " " << event.data.dump(-1) << "\n";
        }
    }

  private:
    void end_tokens() {
        if (in_tokens_) std::cout << "\n";
        in_tokens_ = false;
    }

    static std::string shortened(const std::string& text) {
        return text.size() <= 160 ? text : text.substr(0, 157) + "...";
    }

    bool in_tokens_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> expressions(argv + 1, argv + argc);
    if (expressions.empty()) expressions = {"(12 + 30) * 2", "7 / (3 - 3)"};
    std::string question = "What is";
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        question += (i == 0 ? " " : " and ") + expressions[i];
    }
    question += "?";

    try {
        std::vector<std::unique_ptr<kestrune::Tool>> tools;
        tools.push_back(std::make_unique<calculator::CalculatorTool>());
        auto agent = create_react_graph(std::make_shared<ScriptedModel>(expressions),
                                        std::move(tools), "You answer arithmetic questions.",
                                        "scripted-model");

        std::cout << "Model: a scripted stand-in, not a language model (no network).\n"
                  << "User: " << question << "\n\n";
        json user = json::object();
        user["role"] = "user";
        user["content"] = question;
        RunConfig config;
        config.input = json::object();
        config.input["messages"] = json::array({user});
        config.stream_mode = StreamMode::lifecycle | StreamMode::channel_writes | StreamMode::debug;

        EventPrinter printer;
        const RunResult result = agent->run_stream(config, std::ref(printer));
        std::cout << "\nFinal answer: " << result.output["final_response"].get<std::string>()
                  << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "react_agent: " << e.what() << "\n";
        return 1;
    }
}
