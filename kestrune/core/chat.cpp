#include <kestrune/core/chat.hpp>

#include <utility>

namespace kestrune {

namespace {

// A missing member is looked up first: reading it would make a null document of its own.
std::string string_member(const json& in, const char* key) {
    if (!in.contains(key)) return std::string();
    return json_value_or(in, key, std::string());
}

}  // namespace

void message_to_json(json& out, const ChatMessage& message) {
    out["role"] = message.role;
    out["content"] = message.content;
    if (!message.tool_calls.empty()) {
        // One reference, kept: after the assignment it designates the stored array, so the
        // appends land there (and nowhere, without throwing, when out is no object).
        json calls = out["tool_calls"];
        calls = json::array();
        for (const ToolCall& call : message.tool_calls) {
            json element;
            tool_call_to_json(element, call);
            calls.push_back(std::move(element));
        }
    }
    if (!message.tool_call_id.empty()) out["tool_call_id"] = message.tool_call_id;
    if (!message.tool_name.empty()) out["tool_name"] = message.tool_name;
    if (!message.image_urls.empty()) out["image_urls"] = json(message.image_urls);
}

void tool_call_to_json(json& out, const ToolCall& call) {
    // Member by member: a list of pairs would make a document for every key, value and pair.
    out = json::object();
    out["id"] = call.id;
    out["name"] = call.name;
    out["arguments"] = call.arguments;
}

void message_from_json(const json& in, ChatMessage& message) {
    message.role = string_member(in, "role");
    message.content = string_member(in, "content");
    if (in.contains("tool_calls")) {
        const json calls = in["tool_calls"];
        if (calls.is_array()) {
            for (const json& element : calls) {
                ToolCall call;
                tool_call_from_json(element, call);
                message.tool_calls.push_back(std::move(call));
            }
        }
    }
    message.tool_call_id = string_member(in, "tool_call_id");
    message.tool_name = string_member(in, "tool_name");
    if (in.contains("image_urls")) {
        const json urls = in["image_urls"];
        if (urls.is_array()) message.image_urls = urls.get<std::vector<std::string>>();
    }
}

void tool_call_from_json(const json& in, ToolCall& call) {
    call.id = string_member(in, "id");
    call.name = string_member(in, "name");
    call.arguments = string_member(in, "arguments");
}

}  // namespace kestrune
