// The records through which the library talks to language models, and the stored JSON form of
// a message that graph channels and checkpoints keep.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune {

namespace graph {
class CancelToken;
}  // namespace graph

// A tool call that an assistant message asks for.
struct KESTRUNE_API ToolCall {
    std::string id{};         // echoed by the answering "tool" message
    std::string name{};       // the tool to call
    std::string arguments{};  // the arguments as JSON text, unparsed
};

struct KESTRUNE_API ChatMessage {
    std::string role{};  // "system", "user", "assistant" or "tool"; any text is accepted
    std::string content{};
    std::vector<ToolCall> tool_calls{};  // asked for by an "assistant" message, in order
    std::string tool_call_id{};          // in a "tool" message: the ToolCall::id it answers
    std::string tool_name{};             // in a "tool" message: the tool that produced it
    std::vector<std::string> image_urls{};
};

// A tool as offered to the model.
struct KESTRUNE_API ToolDefinition {
    std::string name{};
    std::string description{};
    json parameters{};  // JSON Schema of the arguments
};

// One request to a Provider. A copy shares the cancel token and deep-copies the JSON values.
struct KESTRUNE_API CompletionParams {
    std::string model{};  // passed through unchanged; what "" selects is the provider's choice
    std::vector<ChatMessage> messages{};
    std::vector<ToolDefinition> tools{};
    float temperature = 0.7f;
    int max_tokens = -1;  // -1: not set
    std::shared_ptr<graph::CancelToken> cancel_token{};
    json extra{};  // carried with the request; the library never reads it
};

// One reply of a Provider.
struct KESTRUNE_API ChatCompletion {
    ChatMessage message{};  // normally with role "assistant"
    int prompt_tokens = 0;
    int completion_tokens = 0;
    int total_tokens = 0;
};

// Writes the stored form of message into out: "role" and "content" always, then "tool_calls",
// "tool_call_id", "tool_name" and "image_urls" when non-empty. Writes go through out's
// non-const operator[], so members out already holds are replaced in place and others kept.
KESTRUNE_API void message_to_json(json& out, const ChatMessage& message);

// Makes out the object {"id", "name", "arguments"} of call; the arguments stay a string.
KESTRUNE_API void tool_call_to_json(json& out, const ToolCall& call);

// Reads the stored form leniently: a member that is missing, null or no string reads as "";
// "tool_calls" (appended to the message's calls) and "image_urls" (replacing its URLs, string
// elements only) are read only when they are arrays; other members are ignored. Never throws
// for any JSON input.
KESTRUNE_API void message_from_json(const json& in, ChatMessage& message);

// Reads one element of "tool_calls" as message_from_json reads its members.
KESTRUNE_API void tool_call_from_json(const json& in, ToolCall& call);

}  // namespace kestrune
