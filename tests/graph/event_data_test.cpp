/*
 * Checks the event builders against the shapes their listeners read. Compile-time asserts pin the
 * stream mode that gates each event kind. A table test builds one event per case and compares its
 * type, node and compact data text. A second test checks that an event and its caller share no
 * values, and a third covers `exception_text` for standard, foreign and null exceptions.
 */
#include <kestrune/graph/event_data.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::graph {
namespace {

// Retries, send notices and routing are gated by debug mode, while node start, node end, final
// errors and interrupts are gated by lifecycle mode.
static_assert(node_start_gate == StreamMode::lifecycle);
static_assert(channel_write_gate == StreamMode::channel_writes);
static_assert(node_end_gate == StreamMode::lifecycle);
static_assert(retry_error_gate == StreamMode::debug);
static_assert(final_error_gate == StreamMode::lifecycle);
static_assert(send_notice_gate == StreamMode::debug);
static_assert(state_snapshot_gate == StreamMode::state_snapshots);
static_assert(interrupt_gate == StreamMode::lifecycle);
static_assert(routing_gate == StreamMode::debug);

// A result with a write, the command `goto_node` unless it is null, and `sends` sends.
NodeResult result_with(const char* goto_node, int sends) {
    NodeResult result;
    result.writes.push_back({"ignored", json(1)});
    // A null pointer means no command at all, but an empty string still makes one, which is why
    // "end with empty command" expects {"command_goto":""}.
    if (goto_node) result.command = Command{goto_node, {{"also_ignored", json(2)}}};
    for (int i = 0; i < sends; ++i) result.sends.push_back({"t", json(i)});
    return result;
}

// Every builder's type, node and data text; the texts pin member order and integer kinds.
TEST(EventDataTest, BuildersGiveTheTableShapes) {
    struct Case {
        const char* name;
        GraphEvent event;
        GraphEventType type;
        std::string node;
        std::string data;
    };
    // Attempt numbers shift between input and output: node_start_event with attempt 0 gives null
    // data and attempt 2 gives retry_attempt 2; retry_error_event with attempt 0 of 2 reports
    // "retry":1; final_error_event with attempt 2 reports "attempts":3.
    const std::vector<Case> cases = {
        {"first attempt", node_start_event("n", 0), GraphEventType::node_start, "n", "null"},
        {"retry attempt", node_start_event("n", 2), GraphEventType::node_start, "n",
         R"({"retry_attempt":2})"},
        {"token", token_event("llm", "Hel\"lo"), GraphEventType::token, "llm", R"("Hel\"lo")"},
        {"channel write",
         channel_write_event("n", {"messages", json::parse(R"([{"role":"user"}])")}),
         GraphEventType::state_update, "n", R"({"channel":"messages","value":[{"role":"user"}]})"},
        {"write of null", channel_write_event("n", {"c", json()}), GraphEventType::state_update,
         "n", R"({"channel":"c","value":null})"},
        {"plain end", node_end_event("n", result_with(nullptr, 0)), GraphEventType::node_end, "n",
         "null"},
        {"end with command", node_end_event("n", result_with("x", 0)), GraphEventType::node_end,
         "n", R"({"command_goto":"x"})"},
        {"end with empty command", node_end_event("n", result_with("", 0)),
         GraphEventType::node_end, "n", R"({"command_goto":""})"},
        {"end with sends", node_end_event("n", result_with(nullptr, 2)), GraphEventType::node_end,
         "n", R"({"sends":2})"},
        {"end with both", node_end_event("n", result_with("x", 3)), GraphEventType::node_end, "n",
         R"({"command_goto":"x","sends":3})"},
        {"retried error", retry_error_event("n", 0, 2, 100, "boom"), GraphEventType::node_error,
         "n", R"({"retry":1,"max_retries":2,"delay_ms":100,"error":"boom"})"},
        {"final error", final_error_event("n", 2, "boom"), GraphEventType::node_error, "n",
         R"({"error":"boom","attempts":3})"},
        {"send notice", send_notice_event({{"a", json::parse(R"({"x":1})")}, {"b", json()}}),
         GraphEventType::node_start, "__send__",
         R"({"sends":[{"target":"a","input":{"x":1}},{"target":"b","input":null}]})"},
        {"state snapshot", state_snapshot_event(json::parse(R"({"global_version":0})")),
         GraphEventType::state_update, "__state__", R"({"global_version":0})"},
        {"pause", interrupt_event("p", "after", "cp-1"), GraphEventType::interrupt, "p",
         R"({"phase":"after","checkpoint_id":"cp-1"})"},
        {"routing jump", routing_goto_event("x"), GraphEventType::node_start, "__routing__",
         R"({"command_goto":"x"})"},
        {"routing next", routing_next_event({"a", "b"}, 3), GraphEventType::node_start,
         "__routing__", R"({"next_nodes":["a","b"],"step":3})"},
    };
    for (const Case& c : cases) {
        // Each case's name appears in any failure message, so a failing row can be identified in
        // the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event.type, c.type);
        EXPECT_EQ(c.event.node, c.node);
        // dump(-1) gives text with no whitespace, so a change in member order or from an integer
        // to a float (3 to 3.0) fails the comparison.
        EXPECT_EQ(c.event.data.dump(-1), c.data);
    }
}

// Events carry copies: neither the emitter's values nor the listener's edits reach the other.
TEST(EventDataTest, EventsHoldCopiesOfTheirValues) {
    ChannelWrite write{"c", json::parse(R"({"n":1})")};
    GraphEvent written = channel_write_event("n", write);
    // The write is changed after the event is built, yet the event still holds {"n":1}.
    write.value["n"] = 2;
    EXPECT_EQ(written.data.dump(-1), R"({"channel":"c","value":{"n":1}})");

    std::vector<Send> sends = {{"a", json::parse(R"({"n":1})")}};
    GraphEvent notice = send_notice_event(sends);
    sends[0].input["n"] = 2;
    EXPECT_EQ(notice.data.dump(-1), R"({"sends":[{"target":"a","input":{"n":1}}]})");

    json state = json::parse(R"({"n":1})");
    GraphEvent snapshot = state_snapshot_event(state);
    // Here the edit goes the other way: changing the event's data leaves the caller's state at
    // {"n":1}.
    snapshot.data["n"] = 2;
    EXPECT_EQ(state.dump(-1), R"({"n":1})");
}

// Anything derived from std::exception, including the json library's type_error, gives its what()
// text, while a thrown int or a null exception_ptr gives "unknown".
TEST(EventDataTest, ExceptionTextIsWhatOrUnknown) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"runtime error", std::make_exception_ptr(std::runtime_error("boom")), "boom"},
        {"logic error", std::make_exception_ptr(std::invalid_argument("bad")), "bad"},
        {"json error", std::make_exception_ptr(json::type_error("json::x")), "json::x"},
        {"not a std::exception", std::make_exception_ptr(42), "unknown"},
        {"no exception", nullptr, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exception_text(c.error), c.text);
    }
}

}  // namespace
}  // namespace kestrune::graph
