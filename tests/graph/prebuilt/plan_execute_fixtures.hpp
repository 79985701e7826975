#pragma once

// A scripted model and simple tools for the plan-and-execute tests, and a state declared with
// the agent's channels.

#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/reducer_registry.hpp>

namespace kestrune::graph::plan_execute_fixtures {

inline ChatMessage assistant(std::string content, std::vector<ToolCall> calls = {}) {
    return ChatMessage{"assistant", std::move(content), std::move(calls), {}, {}, {}};
}

inline ChatMessage message(std::string role, std::string content) {
    return ChatMessage{std::move(role), std::move(content), {}, {}, {}, {}};
}

// Answers each request with the next scripted reply (or failure) and keeps a copy of every
// request. Running out of replies fails the call, so a test never waits for a model.
class ScriptedProvider : public Provider {
  public:
    using Step = std::function<ChatMessage(const CompletionParams&)>;

    explicit ScriptedProvider(std::vector<Step> script) : script_(std::move(script)) {}

    static Step says(ChatMessage reply) {
        return [reply = std::move(reply)](const CompletionParams&) { return reply; };
    }
    static Step fails(std::string what) {
        return [what = std::move(what)](const CompletionParams&) -> ChatMessage {
            throw std::runtime_error(what);
        };
    }

    ChatCompletion complete(const CompletionParams& params) override {
        Step step;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(params);
            if (next_ == script_.size()) throw std::runtime_error("scripted provider: no reply left");
            step = script_[next_++];
        }
        return ChatCompletion{step(params), 0, 0, 0};
    }

    std::string get_name() const override { return "scripted"; }

    std::vector<CompletionParams> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Step> script_;
    std::size_t next_ = 0;
    std::vector<CompletionParams> requests_;
};

// One line per message: "role: content", then " [calls: name(args) ...]", " [answers id as
// name]" when set; then "tools: a, b" when tools were offered.
inline std::string describe(const CompletionParams& params) {
    std::string text;
    for (const ChatMessage& m : params.messages) {
        text += m.role + ": " + m.content;
        if (!m.tool_calls.empty()) {
            text += " [calls:";
            for (const ToolCall& c : m.tool_calls) text += " " + c.id + "=" + c.name + "(" + c.arguments + ")";
            text += "]";
        }
        if (!m.tool_call_id.empty() || !m.tool_name.empty()) {
            text += " [answers " + m.tool_call_id + " as " + m.tool_name + "]";
        }
        text += "\n";
    }
    if (!params.tools.empty()) {
        text += "tools:";
        for (const ToolDefinition& t : params.tools) text += " " + t.name;
        text += "\n";
    }
    return text;
}

// A tool that answers through a function and counts its calls.
class FunctionTool : public Tool {
  public:
    FunctionTool(std::string name, std::function<std::string(const json&)> body)
        : name_(std::move(name)), body_(std::move(body)) {}

    ToolDefinition get_definition() const override {
        return ToolDefinition{name_, "test tool " + name_, json::object()};
    }
    std::string execute(const json& arguments) override {
        ++calls;
        return body_(arguments);
    }
    std::string get_name() const override { return name_; }

    int calls = 0;

  private:
    std::string name_;
    std::function<std::string(const json&)> body_;
};

// A state declared as the agent declares it: "messages" and "past_steps" append, the others
// overwrite.
inline void declare_plan_execute_channels(GraphState& state) {
    ReducerRegistry& reducers = ReducerRegistry::instance();
    const json empty_list = json::array();
    state.init_channel("messages", ReducerType::append, reducers.get("append"), empty_list);
    state.init_channel("plan", ReducerType::overwrite, reducers.get("overwrite"), json());
    state.init_channel("past_steps", ReducerType::append, reducers.get("append"), empty_list);
    state.init_channel("objective", ReducerType::overwrite, reducers.get("overwrite"), json());
    state.init_channel("final_response", ReducerType::overwrite, reducers.get("overwrite"),
                       json());
}

}  // namespace kestrune::graph::plan_execute_fixtures
