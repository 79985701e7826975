#pragma once

// What the deep-research tests share: a thread-safe scripted model, a fake tool, and a state
// with the agent's channels on which a single node is run directly.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/prebuilt/deep_research_node_types.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include <kestrune/graph/run_config.hpp>

#include "../failure_text.hpp"
#include "../test_tools.hpp"

namespace kestrune::graph::deep_research_test {

// A model whose replies a function computes from the request, so that replies follow the
// request's content rather than the order of calls. Safe to call from several threads.
class ScriptedModel : public Provider {
  public:
    using Script = std::function<ChatCompletion(const CompletionParams&)>;

    explicit ScriptedModel(Script script) : script_(std::move(script)) {}

    ChatCompletion complete(const CompletionParams& params) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(params);
        }
        return script_(params);
    }

    std::string get_name() const override { return "scripted"; }

    std::vector<CompletionParams> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<CompletionParams> requests_;
};

inline ChatCompletion text_reply(const std::string& content) {
    ChatCompletion reply;
    reply.message.role = "assistant";
    reply.message.content = content;
    return reply;
}

inline ChatCompletion calls_reply(std::vector<ToolCall> calls, const std::string& content = "") {
    ChatCompletion reply = text_reply(content);
    reply.message.tool_calls = std::move(calls);
    return reply;
}

// The content of the request's first system message and of its last user message.
inline std::string system_text(const CompletionParams& params) {
    return params.messages.empty() ? std::string() : params.messages.front().content;
}
inline std::string last_user_text(const CompletionParams& params) {
    for (auto it = params.messages.rbegin(); it != params.messages.rend(); ++it) {
        if (it->role == "user") return it->content;
    }
    return {};
}

// A test tool that answers through a function and counts its calls; safe to call
// concurrently when the function is.
class FakeTool : public scripted::FunctionTool {
  public:
    using FunctionTool::FunctionTool;

    int calls() const { return static_cast<int>(call_arguments().size()); }
};

inline std::unique_ptr<GraphNode> make_node(const std::string& type, const std::string& name,
                                            const json& config, std::shared_ptr<Provider> provider,
                                            std::vector<Tool*> tools = {}) {
    deep_research::register_node_types_once();
    NodeContext context;
    context.provider = std::move(provider);
    context.tools = std::move(tools);
    context.model = "test-model";
    return NodeFactory::instance().create(type, name, config, context);
}

// The agent's channels with their reducers, on which one node runs at a time.
class NodeHarness {
  public:
    NodeHarness() {
        for (const char* name : {"user_query", "research_brief", "supervisor_iterations",
                                 "current_topic", "current_call_id", "final_report", "messages"}) {
            put(name, json());
        }
        for (const char* name : {"supervisor_messages", "raw_notes"}) put(name, json::array());
    }
    NodeHarness(const NodeHarness&) = delete;  // the inputs handed out point into it
    NodeHarness& operator=(const NodeHarness&) = delete;

    // Gives the channel this value, whatever its reducer.
    void put(const std::string& channel, const json& value) {
        const bool appends = channel == "supervisor_messages" || channel == "raw_notes";
        state.init_channel(channel, appends ? ReducerType::append : ReducerType::overwrite,
                           ReducerRegistry::instance().get(appends ? "append" : "overwrite"),
                           value);
    }

    NodeResult run(GraphNode& node) {
        NodeInput input{&state, &context, nullptr};
        return run_sync(node.run(input));
    }

    GraphState state;
    RunContext context;
};

// One line per write, command update and send, in result order.
inline std::string describe(const NodeResult& result) {
    std::string out;
    for (const ChannelWrite& write : result.writes) {
        out += write.channel + "=" + write.value.dump(-1) + "\n";
    }
    if (result.command) {
        out += "goto " + result.command->goto_node + "\n";
        for (const ChannelWrite& update : result.command->updates) {
            out += "  " + update.channel + "=" + update.value.dump(-1) + "\n";
        }
    }
    for (const Send& send : result.sends) {
        out += "send " + send.target_node + " " + send.input.dump(-1) + "\n";
    }
    return out.empty() ? "(no effect)" : out;
}

// The result described, or the failure: "NodeInterrupt: text" for a pause.
inline std::string outcome_of(const std::function<NodeResult()>& run) {
    try {
        return describe(run());
    } catch (const NodeInterrupt& pause) {
        return "NodeInterrupt: " + pause.reason;
    } catch (...) {
        return failure_text::failure_of(std::current_exception());
    }
}

inline ToolCall call(const std::string& id, const std::string& name, const std::string& arguments) {
    return ToolCall{id, name, arguments};
}

// The stored form of a message, as the channels hold it.
inline json stored(const ChatMessage& message) {
    json out = json::object();
    message_to_json(out, message);
    return out;
}

}  // namespace kestrune::graph::deep_research_test
