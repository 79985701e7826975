#pragma once

// A model for tests: a Provider whose replies are scripted, clearly not a real model.

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/provider.hpp>

namespace kestrune::graph::scripted {

// One scripted answer of the model.
struct ScriptedReply {
    ChatMessage message;
    // The pieces a streaming call hands out, in order; when empty, a streaming call hands out
    // the whole content as one piece (nothing for an empty content).
    std::vector<std::string> tokens;
    // Thrown instead of answering, when set.
    std::exception_ptr failure;
};

// An assistant answer with text only; it streams word by word (spaces kept with the words).
inline ScriptedReply says(const std::string& text) {
    ScriptedReply reply;
    reply.message.role = "assistant";
    reply.message.content = text;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        end = end == std::string::npos ? text.size() : end + 1;
        reply.tokens.push_back(text.substr(start, end - start));
        start = end;
    }
    return reply;
}

// An assistant answer that asks for tool calls.
inline ScriptedReply calls(std::vector<ToolCall> tool_calls, const std::string& text = "") {
    ScriptedReply reply = says(text);
    reply.message.tool_calls = std::move(tool_calls);
    return reply;
}

// A model call that fails with `failure`.
template <class Exception>
ScriptedReply fails(Exception failure) {
    ScriptedReply reply;
    reply.failure = std::make_exception_ptr(std::move(failure));
    return reply;
}

// A conversation in one line: "role:content" per message joined by " | ", each tool call as
// "[name#id args]" after the content, a tool message's answered id as "(id)" after its role.
inline std::string describe_messages(const std::vector<ChatMessage>& messages) {
    std::string text;
    for (const ChatMessage& message : messages) {
        if (!text.empty()) text += " | ";
        text += message.role;
        if (!message.tool_call_id.empty()) text += "(" + message.tool_call_id + ")";
        text += ":" + message.content;
        for (const ToolCall& call : message.tool_calls) {
            text += "[" + call.name + "#" + call.id + " " + call.arguments + "]";
        }
    }
    return text;
}

// The parts of a request that the graph decides, in one line.
inline std::string describe_request(const CompletionParams& params) {
    std::string tools;
    for (const ToolDefinition& tool : params.tools) {
        if (!tools.empty()) tools += ",";
        tools += tool.name;
    }
    return "model=" + params.model + " tools=" + tools + " temperature=" +
           std::to_string(params.temperature) + " max_tokens=" +
           std::to_string(params.max_tokens) + " extra=" + params.extra.dump(-1) +
           " messages=" + describe_messages(params.messages);
}

// What one model call received.
struct RecordedRequest {
    CompletionParams params;
    bool streamed = false;  // the call came with a token callback
    std::thread::id thread;
};

// Answers request n with the n-th reply of its script, or asks a responder function for each
// reply. Overrides only `complete` and `complete_stream`, so the calls go through the library's
// own defaults (`invoke` streams through `complete_stream_async`'s worker thread). Thread-safe;
// records every request. A request beyond the script fails with
// "scripted provider: no reply left for request <n>" (n counted from 0).
class ScriptedProvider : public Provider {
  public:
    using Responder = std::function<ScriptedReply(const CompletionParams&, std::size_t index)>;

    explicit ScriptedProvider(std::vector<ScriptedReply> script)
        : responder_([script = std::move(script)](const CompletionParams&, std::size_t index) {
              if (index >= script.size()) {
                  throw std::runtime_error("scripted provider: no reply left for request " +
                                           std::to_string(index));
              }
              return script[index];
          }) {}

    explicit ScriptedProvider(Responder responder) : responder_(std::move(responder)) {}

    ChatCompletion complete(const CompletionParams& params) override {
        return answer(params, false).first;
    }

    ChatCompletion complete_stream(const CompletionParams& params,
                                   const TokenCallback& on_token) override {
        auto [completion, tokens] = answer(params, true);
        if (on_token) {
            for (const std::string& token : tokens) on_token(token);
        }
        return completion;
    }

    std::string get_name() const override { return "scripted"; }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    std::size_t request_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }

  private:
    std::pair<ChatCompletion, std::vector<std::string>> answer(const CompletionParams& params,
                                                               bool streamed) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = requests_.size();
            requests_.push_back(RecordedRequest{params, streamed, std::this_thread::get_id()});
        }
        ScriptedReply reply = responder_(params, index);
        if (reply.failure) std::rethrow_exception(reply.failure);
        if (reply.tokens.empty() && !reply.message.content.empty()) {
            reply.tokens.push_back(reply.message.content);
        }
        ChatCompletion completion;
        completion.message = std::move(reply.message);
        completion.prompt_tokens = static_cast<int>(params.messages.size());
        completion.completion_tokens = static_cast<int>(reply.tokens.size());
        completion.total_tokens = completion.prompt_tokens + completion.completion_tokens;
        return {std::move(completion), std::move(reply.tokens)};
    }

    Responder responder_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;  // guarded by mutex_
};

}  // namespace kestrune::graph::scripted
