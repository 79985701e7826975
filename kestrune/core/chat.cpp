#include <kestrune/core/chat.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune {

namespace {

using detail::json_internals;

// A member's text as the readers take it: "" for a member that is missing or no string.
std::string_view text_or_empty(yyjson_mut_val* member) {
    return json_internals::text_of(member).value_or(std::string_view(""));
}

void read_tool_call(yyjson_mut_val* stored, ToolCall& call) {
    static constexpr std::array<std::string_view, 3> names{"id", "name", "arguments"};
    const auto members = json_internals::first_members(stored, names);
    call.id = text_or_empty(members[0]);
    call.name = text_or_empty(members[1]);
    call.arguments = text_or_empty(members[2]);
}

// Fills an empty object with the members of call; none of them can be there already, so they
// are appended without a lookup each.
void append_tool_call_members(json& object, const ToolCall& call) {
    json_internals::append_new_member(object, "id", call.id);
    json_internals::append_new_member(object, "name", call.name);
    json_internals::append_new_member(object, "arguments", call.arguments);
}

// Fills an empty array with one object per call.
void append_tool_calls(json& array, const std::vector<ToolCall>& calls) {
    for (const ToolCall& call : calls) {
        json element = json_internals::append_element(array, json_internals::empty_object{});
        append_tool_call_members(element, call);
    }
}

// message_to_json for an out that holds JSON null (which turns into an object) or an empty
// object: the same members in the same order, appended without a lookup each.
void write_fresh_message(json& out, const ChatMessage& message) {
    json_internals::append_new_member(out, "role", message.role);
    json_internals::append_new_member(out, "content", message.content);
    if (!message.tool_calls.empty()) {
        json calls =
            json_internals::append_new_member(out, "tool_calls", json_internals::empty_array{});
        append_tool_calls(calls, message.tool_calls);
    }
    if (!message.tool_call_id.empty())
        json_internals::append_new_member(out, "tool_call_id", message.tool_call_id);
    if (!message.tool_name.empty())
        json_internals::append_new_member(out, "tool_name", message.tool_name);
    if (!message.image_urls.empty())
        json_internals::append_new_member(out, "image_urls", message.image_urls);
}

}  // namespace

void message_to_json(json& out, const ChatMessage& message) {
    if (json_internals::holds_null(out) || (out.is_object() && out.empty())) {
        write_fresh_message(out, message);
        return;
    }
    out["role"] = message.role;
    out["content"] = message.content;
    if (!message.tool_calls.empty()) {
        // One reference, kept: after the assignment it designates the stored array, so the
        // appends land there (and nowhere, without throwing, when out is no object).
        json calls = out["tool_calls"];
        calls = json::array();
        append_tool_calls(calls, message.tool_calls);
    }
    if (!message.tool_call_id.empty()) out["tool_call_id"] = message.tool_call_id;
    if (!message.tool_name.empty()) out["tool_name"] = message.tool_name;
    if (!message.image_urls.empty()) out["image_urls"] = message.image_urls;
}

void tool_call_to_json(json& out, const ToolCall& call) {
    out = json::object();
    // After the assignment out designates the new object, reachable or not.
    append_tool_call_members(out, call);
}

void message_from_json(const json& in, ChatMessage& message) {
    static constexpr std::array<std::string_view, 6> names{
        "role", "content", "tool_calls", "tool_call_id", "tool_name", "image_urls"};
    const auto members = json_internals::first_members(json_internals::value_of(in), names);
    message.role = text_or_empty(members[0]);
    message.content = text_or_empty(members[1]);
    if (const json calls = json_internals::borrowed(members[2]); calls.is_array())
        message.tool_calls.reserve(message.tool_calls.size() + calls.size());
    json_internals::for_each_element(members[2], [&message](yyjson_mut_val* element) {
        ToolCall call;
        read_tool_call(element, call);
        message.tool_calls.push_back(std::move(call));
    });
    message.tool_call_id = text_or_empty(members[3]);
    message.tool_name = text_or_empty(members[4]);
    const json urls = json_internals::borrowed(members[5]);
    if (urls.is_array()) message.image_urls = urls.get<std::vector<std::string>>();
}

void tool_call_from_json(const json& in, ToolCall& call) {
    read_tool_call(json_internals::value_of(in), call);
}

}  // namespace kestrune
