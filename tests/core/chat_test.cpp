/*
 * Checks how chat messages and tool calls are written to and read from JSON, and the defaults and
 * copying of the request and reply records. stored_text and read_text wrap message_to_json and
 * message_from_json as compact text, so each case is one input and one exact expected string.
 * Write tests fix the member order and which members are left out when empty. They also cover what
 * happens to the output's existing members, to handles onto container slots and to outputs that
 * are not objects. Read tests fix the lenient rules: wrong-typed members read as defaults, tool
 * calls are appended to what the message held, and image urls are replaced only when present.
 */
#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/chat.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kestrune::ChatCompletion;
using kestrune::ChatMessage;
using kestrune::CompletionParams;
using kestrune::json;
using kestrune::ToolCall;
using kestrune::ToolDefinition;

// A default json starts as null, and dump(-1) prints with no indentation or spaces, which is the
// form every expected string here is written in.
std::string stored_text(const ChatMessage& message) {
    json out;
    kestrune::message_to_json(out, message);
    return out.dump(-1);
}

// Reading into a freshly built message matters because message_from_json appends tool calls to
// those already held, so a reused message would carry leftovers into the result.
ChatMessage read_text(const std::string& text) {
    ChatMessage message;
    kestrune::message_from_json(json::parse(text), message);
    return message;
}

// The size is asserted first so the loop never indexes past the shorter list; each mismatch names
// the index of the call that differs.
void expect_same_calls(const std::vector<ToolCall>& actual, const std::vector<ToolCall>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].id, expected[i].id) << "call " << i;
        EXPECT_EQ(actual[i].name, expected[i].name) << "call " << i;
        EXPECT_EQ(actual[i].arguments, expected[i].arguments) << "call " << i;
    }
}

// Compares member by member rather than as a whole, so a failure reports which member differs.
void expect_same(const ChatMessage& actual, const ChatMessage& expected) {
    EXPECT_EQ(actual.role, expected.role);
    EXPECT_EQ(actual.content, expected.content);
    expect_same_calls(actual.tool_calls, expected.tool_calls);
    EXPECT_EQ(actual.tool_call_id, expected.tool_call_id);
    EXPECT_EQ(actual.tool_name, expected.tool_name);
    EXPECT_EQ(actual.image_urls, expected.image_urls);
}

// Every member is set and non-empty. The content holds a quote and a newline to exercise escaping,
// and the arguments "1+" are not valid JSON, showing that arguments are carried as opaque text.
ChatMessage full_message() {
    return ChatMessage{"assistant",
                       "let me look \"that\" up\n",
                       {{"c1", "search", R"({"q":"kestrels"})"}, {"c2", "calc", "1+"}},
                       "c0",
                       "previous",
                       {"https://a.example/1.png", "data:image/png;base64,AA=="}};
}

// ChatMessage fields in order: role, content, tool_calls, tool_call_id, tool_name, image_urls.

struct WriteCase {
    const char* name;
    ChatMessage message;
    // The exact compact text message_to_json must give, byte for byte, member order included.
    const char* stored;
};

// The designated-initialiser form names only some members: each has a default, so the
// missing-initialiser warning (an error here, whatever the build's flags) has nothing to say.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
TEST(ChatRecords, DesignatedInitialisersLeaveTheOtherMembersAtTheirDefaults) {
    const kestrune::ToolCall call{.name = "add"};
    EXPECT_EQ(call.arguments, "");
    const kestrune::ChatMessage message{.role = "user", .content = "hi"};
    EXPECT_TRUE(message.tool_calls.empty());
    EXPECT_TRUE(message.image_urls.empty());
    const kestrune::ToolDefinition definition{.name = "add"};
    EXPECT_TRUE(definition.parameters.is_null());
    // Designated initialisers must name members in declaration order, so model is declared before
    // max_tokens; cancel_token and extra, left out, keep their defaults.
    const kestrune::CompletionParams params{.model = "m", .max_tokens = 10};
    EXPECT_EQ(params.cancel_token, nullptr);
    EXPECT_TRUE(params.extra.is_null());
    const kestrune::ChatCompletion completion{.total_tokens = 3};
    EXPECT_EQ(completion.message.role, "");
}
#pragma GCC diagnostic pop

// Role and content are always written, even when empty, while tool_calls, tool_call_id, tool_name
// and image_urls are each written only when non-empty and independently of one another, as the
// "only tool name" case shows.
TEST(MessageToJson, WritesTheStoredFormInOrder) {
    const std::vector<WriteCase> cases = {
        {"empty", {}, R"({"role":"","content":""})"},
        {"assistant call",
         {"assistant", "", {{"c1", "search", R"({"q":"x"})"}}, "", "", {}},
         R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"search","arguments":"{\"q\":\"x\"}"}]})"},
        {"tool answer",
         {"tool", "42", {}, "c1", "calc", {}},
         R"({"role":"tool","content":"42","tool_call_id":"c1","tool_name":"calc"})"},
        {"only tool name",
         {"tool", "", {}, "", "calc", {}},
         R"({"role":"tool","content":"","tool_name":"calc"})"},
        {"images",
         {"user", "look", {}, "", "", {"a", "b"}},
         R"({"role":"user","content":"look","image_urls":["a","b"]})"},
        {"everything", full_message(),
         R"({"role":"assistant","content":"let me look \"that\" up\n","tool_calls":[)"
         R"({"id":"c1","name":"search","arguments":"{\"q\":\"kestrels\"}"},)"
         R"({"id":"c2","name":"calc","arguments":"1+"}],"tool_call_id":"c0","tool_name":"previous",)"
         R"("image_urls":["https://a.example/1.png","data:image/png;base64,AA=="]})"},
    };
    // Each case is written three ways: into a null value, into an empty object and through a
    // handle onto an array slot, and all three must give the same text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stored_text(c.message), c.stored);
        // The members are appended at once into null, and looked up one by one otherwise.
        json object = json::object();
        kestrune::message_to_json(object, c.message);
        EXPECT_EQ(object.dump(-1), c.stored);
        json list = json::parse("[null,0]");
        // The test expects writes through slot to land in list, so indexing gives a handle onto
        // the element, not a detached copy.
        json slot = list[std::size_t{0}];
        kestrune::message_to_json(slot, c.message);
        // The trailing 0 checks that the write reached only the slot and left its neighbour alone.
        EXPECT_EQ(list.dump(-1), std::string("[") + c.stored + ",0]");
        EXPECT_EQ(slot.dump(-1), c.stored);
    }
}

// Members already present are overwritten where they stand, so content keeps first place and the 7
// in tool_calls becomes the call array in third place. The unknown x survives, and role, absent
// before, is appended at the end.
TEST(MessageToJson, ReplacesMembersInPlaceAndKeepsTheOthers) {
    json out = json::parse(R"({"content":"old","x":1,"tool_calls":7})");
    kestrune::message_to_json(out, {"user", "new", {{"i", "n", "a"}}, "", "", {}});
    EXPECT_EQ(out.dump(-1),
              R"({"content":"new","x":1,"tool_calls":[{"id":"i","name":"n","arguments":"a"}],)"
              R"("role":"user"})");
}

// The message lands two levels down, inside the messages array of history, written through the
// handle slot alone.
TEST(MessageToJson, WritesThroughAReferenceIntoItsContainer) {
    json history = json::parse(R"({"messages":[null]})");
    json slot = history["messages"][std::size_t{0}];
    kestrune::message_to_json(slot, {"user", "hi", {}, "", "", {}});
    EXPECT_EQ(history.dump(-1), R"({"messages":[{"role":"user","content":"hi"}]})");
}

// Numbers, strings, arrays and booleans are neither replaced nor written into, and no exception
// escapes; only null and objects take a message.
TEST(MessageToJson, LeavesAnOutputThatIsNoObjectAloneWithoutThrowing) {
    for (const char* text : {"5", R"("s")", "[1]", "true"}) {
        json out = json::parse(text);
        EXPECT_NO_THROW(kestrune::message_to_json(out, full_message())) << text;
        EXPECT_EQ(out.dump(-1), text);
    }
}

// Unlike message_to_json, tool_call_to_json replaces the whole output, so the stale member is
// gone; the arguments stay a JSON string even when their text looks like an array.
TEST(ToolCallToJson, MakesTheOutputTheCallObject) {
    json out = json::parse(R"({"stale":true})");
    kestrune::tool_call_to_json(out, {"c9", "lookup", R"([1, 2])"});
    EXPECT_EQ(out.dump(-1), R"({"id":"c9","name":"lookup","arguments":"[1, 2]"})");
    EXPECT_TRUE(out["arguments"].is_string());

    // A default call still writes all three members as empty strings, unlike the optional members
    // of a message.
    json calls = json::parse("[null]");
    json element = calls[std::size_t{0}];
    kestrune::tool_call_to_json(element, {});
    EXPECT_EQ(calls.dump(-1), R"([{"id":"","name":"","arguments":""}])");
}

struct ReadCase {
    const char* stored;
    ChatMessage expected;
};

// The cases fix each rule. A member of the wrong type reads as empty, input that is not an object
// reads as a default message, and with duplicate keys the first wins. Unknown members are ignored,
// and tool_calls or image_urls that are not arrays are ignored. A call element that is not an
// object still counts, as an empty call. Arguments read as empty unless they are a string.
// Non-string image urls are skipped rather than kept as empty.
TEST(MessageFromJson, ReadsEveryMemberLeniently) {
    const std::vector<ReadCase> cases = {
        {R"({"role":5,"content":"x"})", {"", "x", {}, "", "", {}}},
        {R"({"role":null,"content":["x"],"tool_call_id":{},"tool_name":true})", {}},
        {R"("just text")", {}},
        {R"([{"role":"user"}])", {}},
        {"null", {}},
        {R"({"role":"a","role":"b"})", {"a", "", {}, "", "", {}}},
        {R"({"role":"user","name":"someone","extra":[1]})", {"user", "", {}, "", "", {}}},
        {R"({"tool_calls":{"id":"c1"}})", {}},
        {R"({"tool_calls":null,"image_urls":"a"})", {}},
        {R"({"tool_calls":[{"id":"c1","name":"f","arguments":{"q":1}}]})",
         {"", "", {{"c1", "f", ""}}, "", "", {}}},
        {R"({"tool_calls":[5,{"id":7,"name":"g"},[]]})",
         {"", "", {{"", "", ""}, {"", "g", ""}, {"", "", ""}}, "", "", {}}},
        {R"({"image_urls":["a",3,null,"b"]})", {"", "", {}, "", "", {"a", "b"}}},
        {R"({"role":"tool","content":"42","tool_call_id":"c1","tool_name":"calc"})",
         {"tool", "42", {}, "c1", "calc", {}}},
    };
    // Tracing the stored text makes a failure show which input was being read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        expect_same(read_text(c.stored), c.expected);
    }
}

// Over a filled message, role and tool_call_id absent from the input are reset to empty, the new
// call is appended after the old one, and image_urls stays as it was because the input has none.
TEST(MessageFromJson, AppendsCallsButReplacesImageUrlsOnlyWhenPresent) {
    ChatMessage message{"old", "", {{"k", "kept", ""}}, "old", "", {"kept.png"}};
    kestrune::message_from_json(json::parse(R"({"tool_calls":[{"id":"n"}]})"), message);
    expect_same_calls(message.tool_calls, {{"k", "kept", ""}, {"n", "", ""}});
    EXPECT_EQ(message.image_urls, std::vector<std::string>{"kept.png"});
    EXPECT_EQ(message.role, "");
    EXPECT_EQ(message.tool_call_id, "");

    // A present but empty image_urls does replace, clearing the list.
    kestrune::message_from_json(json::parse(R"({"image_urls":[]})"), message);
    EXPECT_TRUE(message.image_urls.empty());
}

// Each message is written and read back into a fresh message, since reading appends calls; the
// third case checks that tool_call_id survives without tool_name.
TEST(MessageFromJson, ReadingAWrittenMessageGivesItBack) {
    for (const ChatMessage& original :
         {ChatMessage{}, full_message(), ChatMessage{"tool", "", {}, "x", "", {}}}) {
        // Starts as null, which message_to_json turns into an object.
        json stored;
        kestrune::message_to_json(stored, original);
        ChatMessage back;
        kestrune::message_from_json(stored, back);
        expect_same(back, original);
    }
}

// Reads straight from an element reached by indexing a const document.
TEST(MessageFromJson, ReadsAViewOfANestedMessage) {
    const json state = json::parse(R"({"messages":[{"role":"user","content":"hi"}]})");
    ChatMessage message;
    kestrune::message_from_json(state["messages"][std::size_t{0}], message);
    expect_same(message, {"user", "hi", {}, "", "", {}});
}

// Input that is not an object clears all three members, overwriting the stale values; a single
// call is replaced, not extended.
TEST(ToolCallFromJson, GivesEmptyStringsForAnythingButStringMembers) {
    ToolCall call{"stale", "stale", "stale"};
    kestrune::tool_call_from_json(json::parse("[1,2,3]"), call);
    expect_same_calls({call}, {{"", "", ""}});
    kestrune::tool_call_from_json(json::parse(R"({"id":"c","name":"n","arguments":"{}"})"), call);
    expect_same_calls({call}, {{"c", "n", "{}"}});
}

// Pins the defaults: temperature 0.7, max_tokens -1, no cancel token and null extra.
TEST(CompletionParams, DefaultsAndCopies) {
    const CompletionParams defaults;
    EXPECT_EQ(defaults.model, "");
    EXPECT_TRUE(defaults.messages.empty());
    EXPECT_TRUE(defaults.tools.empty());
    EXPECT_EQ(defaults.temperature, 0.7f);
    EXPECT_EQ(defaults.max_tokens, -1);
    EXPECT_EQ(defaults.cancel_token, nullptr);
    EXPECT_TRUE(defaults.extra.is_null());

    CompletionParams original;
    original.cancel_token = std::make_shared<kestrune::graph::CancelToken>();
    original.extra = json::parse(R"({"seed":1})");
    original.tools.push_back(
        ToolDefinition{"search", "finds things", json::parse(R"({"type":"object"})")});

    CompletionParams copy = original;
    // Cancelling through the copy is seen by the original, because the shared_ptr copy points at
    // the one token.
    copy.cancel_token->cancel();
    EXPECT_TRUE(original.cancel_token->is_cancelled());

    // Changing the copy's JSON leaves the original's text as it was, so extra and the tool
    // parameters are copied by value, unlike the token.
    copy.extra["seed"] = 2;
    copy.tools[0].parameters["type"] = "array";
    EXPECT_EQ(original.extra.dump(-1), R"({"seed":1})");
    EXPECT_EQ(original.tools[0].parameters.dump(-1), R"({"type":"object"})");
}

// A default reply has zero for all three token counts and an empty message.
TEST(ChatCompletion, CountsStartAtZero) {
    const ChatCompletion reply;
    EXPECT_EQ(reply.prompt_tokens, 0);
    EXPECT_EQ(reply.completion_tokens, 0);
    EXPECT_EQ(reply.total_tokens, 0);
    EXPECT_EQ(reply.message.role, "");
}

}  // namespace
