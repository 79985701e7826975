/*
 * Checks how an OpenInference tracer session turns graph events into spans on a RecordingTracer.
 * The session has one root span named after the run, and one child span for each node attempt,
 * named with the prefix followed by the node. Each test builds a session with
 * openinference_tracer, feeds events to on_event and calls close. It then compares each recorded
 * span's name, status, end count, attributes, events and parent index. current_parent is checked
 * as the span a traced model call would nest under. Further tests cover throwing or declining
 * tracers, a close that races a node start, and moved sessions.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/event_data.hpp>
#include <kestrune/observability/openinference_tracer.hpp>

#include "graph/recording_tracer.hpp"

namespace {

using kestrune::json;
using kestrune::graph::Command;
using kestrune::graph::GraphEvent;
using kestrune::graph::GraphEventType;
using kestrune::graph::NodeResult;
using kestrune::observability::openinference_tracer;
using kestrune::observability::OpenInferenceTracerSession;
using kestrune::observability::Span;
using kestrune::observability::testing::RecordingTracer;
using kestrune::observability::testing::SpanRecord;

namespace events = kestrune::graph;

// The data defaults to json(), a null value; the first case shows that null start data still
// yields the input {"node":"a"}.
GraphEvent event(GraphEventType type, std::string node, json data = json()) {
    return GraphEvent{type, std::move(node), std::move(data)};
}
GraphEvent start(std::string node, json data = json()) {
    return event(GraphEventType::node_start, std::move(node), std::move(data));
}
GraphEvent end(std::string node, json data = json()) {
    return event(GraphEventType::node_end, std::move(node), std::move(data));
}

// Attributes every node span carries the same way; described once, in their own test.
bool routine(const std::string& key) {
    // These three keys are checked once in SpanKindAndMimeTypes, so describe_node_spans leaves
    // them out and each case line shows only the attributes that vary.
    return key == "openinference.span.kind" || key == "input.mime_type" ||
           key == "output.mime_type";
}

// The spans after the root, one line each: name, status, end count, the other attributes
// and the events.
std::string describe_node_spans(const RecordingTracer& tracer) {
    std::string text;
    const std::vector<SpanRecord> spans = tracer.spans();
    // Starting at 1 skips index 0, the root span, which the case loop checks on its own as "run"
    // with one end.
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const SpanRecord& s = spans[i];
        // An empty status prints "-", meaning neither ok nor error was set; the end count prints
        // "open" for 0, "ended" for 1, and otherwise the count with an x (2 gives "2x"), so a
        // double end is visible.
        text += s.name + " " + (s.status.empty() ? "-" : s.status) + " " +
                (s.ends == 0   ? "open"
                 : s.ends == 1 ? "ended"
                               : std::to_string(s.ends) + "x");
        // Attributes print in the order they were recorded, so the expected texts also fix the
        // order of the set_attribute calls, for example kestrune.node before input.value.
        for (const auto& [key, value] : s.attributes) {
            if (!routine(key)) text += " " + key + "=" + value;
        }
        // Events always print after all attributes, whenever they were recorded relative to them.
        for (const auto& [name, payload] : s.events) text += " event:" + name + "=" + payload;
        text += "\n";
    }
    return text;
}

TEST(OpenInferenceTracer, EventsBecomeOneSpanPerNodeAttempt) {
    struct Case {
        std::string label;
        std::vector<GraphEvent> events;
        std::string outcome;  // the node spans after close
    };
    // A result whose command jumps to "b"; ending a node with it adds kestrune.command_goto and
    // makes the output {"command_goto":"b"} instead of the node.
    NodeResult jump;
    jump.command = Command{"b", {}};
    json empty = json::object();
    json with_node = json::parse(R"({"node":"x","k":"v"})");
    // A NaN member cannot be written as JSON text, so the case expects an empty attribute value
    // and the bare node name as input.value.
    json nan_member = json::object();
    nan_member["x"] = std::numeric_limits<double>::quiet_NaN();
    // Bytes that are not valid UTF-8, to show the attribute keeps the string as given.
    json bad_utf8 = json::object();
    bad_utf8["k"] = std::string("\xff\xfe");
    // Example from the retry case: retry_error_event ends the first span with the retry record as
    // its error, then node_start_event("a", 1) opens a second span that end("a") finishes with ok.
    const std::vector<Case> cases = {
        {"first attempt: null data in and out",
         {start("a"), end("a")},
         "node:a ok ended kestrune.node=a input.value={\"node\":\"a\"} "
         "output.value={\"node\":\"a\"}\n"},
        {"empty objects: the node alone in, an empty object out",
         {start("a", empty), end("a", empty)},
         "node:a ok ended kestrune.node=a input.value={\"node\":\"a\"} output.value={}\n"},
        {"a retried attempt: its number as text and after the node in the input",
         {events::node_start_event("a", 2), end("a")},
         "node:a ok ended kestrune.node=a kestrune.retry_attempt=2 "
         "input.value={\"node\":\"a\",\"retry_attempt\":2} output.value={\"node\":\"a\"}\n"},
        {"a data member named node replaces the node in the input",
         {start("a", with_node), end("a")},
         "node:a ok ended kestrune.node=a kestrune.node=x kestrune.k=v "
         "input.value={\"node\":\"x\",\"k\":\"v\"} output.value={\"node\":\"a\"}\n"},
        {"a command jump is reported on the end",
         {start("a"), events::node_end_event("a", jump)},
         "node:a ok ended kestrune.node=a input.value={\"node\":\"a\"} kestrune.command_goto=b "
         "output.value={\"command_goto\":\"b\"}\n"},
        {"tokens become events of the node's newest span",
         {start("a"), events::token_event("a", "hel"), events::token_event("a", "lo"), end("a")},
         "node:a ok ended kestrune.node=a input.value={\"node\":\"a\"} "
         "output.value={\"node\":\"a\"} event:llm.token=hel event:llm.token=lo\n"},
        {"a final failure: the whole record as the error",
         {start("a"), events::final_error_event("a", 0, "boom")},
         "node:a error({\"error\":\"boom\",\"attempts\":1}) ended kestrune.node=a "
         "input.value={\"node\":\"a\"} kestrune.error={\"error\":\"boom\",\"attempts\":1}\n"},
        {"a retry notice ends the failed attempt; the retry gets its own span",
         {start("a"), events::retry_error_event("a", 0, 1, 100, "flaky"),
          events::node_start_event("a", 1), end("a")},
         "node:a error({\"retry\":1,\"max_retries\":1,\"delay_ms\":100,\"error\":\"flaky\"}) "
         "ended kestrune.node=a input.value={\"node\":\"a\"} "
         "kestrune.error={\"retry\":1,\"max_retries\":1,\"delay_ms\":100,\"error\":\"flaky\"}\n"
         "node:a ok ended kestrune.node=a kestrune.retry_attempt=1 "
         "input.value={\"node\":\"a\",\"retry_attempt\":1} output.value={\"node\":\"a\"}\n"},
        {"an attempt that failed silently stays open until close; the end is the newer one's",
         {start("a"), events::node_start_event("a", 1), end("a")},
         "node:a - ended kestrune.node=a input.value={\"node\":\"a\"}\n"
         "node:a ok ended kestrune.node=a kestrune.retry_attempt=1 "
         "input.value={\"node\":\"a\",\"retry_attempt\":1} output.value={\"node\":\"a\"}\n"},
        {"an interrupt ends the open span without a status",
         {start("a"), events::interrupt_event("a", "after", "cp-1")},
         "node:a - ended kestrune.node=a input.value={\"node\":\"a\"} "
         "kestrune.interrupted=bool:true\n"},
        {"the engine's notices start spans that only close ends",
         {events::routing_next_event({"a"}, 0), start("a"), end("a")},
         "node:__routing__ - ended kestrune.node=__routing__ kestrune.next_nodes=[\"a\"] "
         "kestrune.step=0 input.value={\"node\":\"__routing__\",\"next_nodes\":[\"a\"],"
         "\"step\":0}\n"
         "node:a ok ended kestrune.node=a input.value={\"node\":\"a\"} "
         "output.value={\"node\":\"a\"}\n"},
        {"events for nodes without an open span change nothing",
         {end("ghost"), events::token_event("ghost", "t"),
          events::interrupt_event("ghost", "before", "cp"),
          events::final_error_event("ghost", 0, "x")},
         ""},
        {"state updates and unknown types are ignored",
         {events::state_snapshot_event(json::object()),
          events::channel_write_event("a", {"messages", json(1)}),
          event(static_cast<GraphEventType>(9), "a")},
         ""},
        {"a value that cannot be written: empty attribute text, the node name as input",
         {start("a", nan_member), end("a")},
         "node:a ok ended kestrune.node=a kestrune.x= input.value=a "
         "output.value={\"node\":\"a\"}\n"},
        {"invalid UTF-8: the string as it is, the node name as input",
         {start("a", bad_utf8)},
         "node:a - ended kestrune.node=a kestrune.k=\xff\xfe input.value=a\n"},
    };
    // Each case gets a fresh tracer and session, so span indexes start at 0 again and the root is
    // always index 0.
    for (const Case& c : cases) {
        RecordingTracer tracer;
        {
            // The "node:" prefix makes node spans read "node:a", which keeps them apart from the
            // root "run".
            auto session = openinference_tracer(tracer, "run", "node:");
            for (const GraphEvent& e : c.events) session.on_event(e);
            // close ends every span still open and then the root, which is why an attempt left
            // open in a case still reads "ended" with status "-".
            session.close();
        }
        EXPECT_EQ(describe_node_spans(tracer), c.outcome) << c.label;
        const auto spans = tracer.spans();
        ASSERT_FALSE(spans.empty()) << c.label;
        // Joining name and status gives "run " only when the root's status is empty: the root
        // never gets ok or error.
        EXPECT_EQ(spans[0].name + " " + spans[0].status, "run ") << c.label;
        EXPECT_EQ(spans[0].ends, 1) << c.label;
        for (std::size_t i = 1; i < spans.size(); ++i) {
            // Every node span's parent is index 0, so node spans never nest inside each other,
            // even while several are open.
            EXPECT_EQ(spans[i].parent, 0) << c.label << ": span " << i;
            // No attribute or event may reach a span after its end.
            EXPECT_EQ(spans[i].calls_after_end, 0) << c.label << ": span " << i;
        }
    }
}

TEST(OpenInferenceTracer, SpanKindAndMimeTypes) {
    RecordingTracer tracer;
    // An empty prefix names each node span after its node alone, so tracer.span("a") finds it.
    auto session = openinference_tracer(tracer, "run", "");
    session.on_event(start("a"));
    session.on_event(end("a"));
    session.close();
    const SpanRecord root = tracer.span("run");
    EXPECT_EQ(root.attribute("openinference.span.kind"), "CHAIN");
    const SpanRecord node = tracer.span("a");  // an empty prefix names the span after its node
    // The span kind must be the first attribute set on a node span.
    EXPECT_EQ(node.attributes.front().first, "openinference.span.kind");
    EXPECT_EQ(node.attribute("openinference.span.kind"), "CHAIN");
    EXPECT_EQ(node.attribute("input.mime_type"), "application/json");
    EXPECT_EQ(node.attribute("output.mime_type"), "application/json");
}

TEST(OpenInferenceTracer, CloseEndsOpenSpansInNodeOrderNewestFirstThenTheRoot) {
    RecordingTracer tracer;
    auto session = openinference_tracer(tracer, "run", "");
    // Spans start in this order: b, a, a's retry, c; c is ended at once, so close has b and both a
    // spans left.
    session.on_event(start("b"));
    session.on_event(start("a"));
    session.on_event(events::node_start_event("a", 1));
    session.on_event(start("c"));
    session.on_event(end("c"));
    // b started first, yet close ends it after both a spans, and the retry of a before the first
    // a.
    session.close();
    // A second close adds no end; the log has a single "end run".
    session.close();
    // After close both events are ignored: no "late" span starts and a is not ended again.
    session.on_event(start("late"));
    session.on_event(end("a"));

    std::vector<std::string> ends;
    for (const std::string& entry : tracer.log()) {
        // The filter also keeps any start of "late", so a span opened after close would show up in
        // the compared list.
        if (entry.rfind("end ", 0) == 0 || entry.rfind("start_span late", 0) == 0) {
            ends.push_back(entry);
        }
    }
    // "a" holds two spans: the retry (started third) is ended first.
    EXPECT_EQ(ends, (std::vector<std::string>{"end c", "end a", "end a", "end b", "end run"}));
    const auto spans = tracer.spans();
    // Five spans: run, b, a, a's retry at index 3, and c.
    ASSERT_EQ(spans.size(), 5u);
    EXPECT_EQ(spans[3].attribute("kestrune.retry_attempt"), "1");
    EXPECT_EQ(spans[3].ends, 1);
    // The status stays empty because close ends the span without setting ok or error.
    EXPECT_EQ(spans[3].status, "");
    EXPECT_EQ(tracer.tree(), "run - ended\n  b - ended\n  a - ended\n  a - ended\n  c ok ended\n");
    // After close the session offers no parent, not even the ended root.
    EXPECT_EQ(session.current_parent(), nullptr);
}

// close ends the spans open when it runs. A node start already past the closed check when close
// runs still registers its span afterwards, and nothing ends that span: here close runs inside
// the node's start_span, as it could on another thread at that moment.
TEST(OpenInferenceTracer, ANodeStartRacingCloseRegistersASpanThatIsNeverEnded) {
    RecordingTracer tracer;
    OpenInferenceTracerSession* closing = nullptr;
    // The hook runs inside start_span for "late" and calls close there, imitating a close on
    // another thread between the session's closed check and its registration of the new span.
    tracer.fault = [&closing](std::string_view operation, std::string_view span) {
        if (operation == "start_span" && span == "late") closing->close();
    };
    {
        auto session = openinference_tracer(tracer, "run", "");
        // The pointer is set before any event, since the hook may only fire on the second start.
        closing = &session;
        session.on_event(start("a"));
        session.on_event(start("late"));
        EXPECT_EQ(session.current_parent(), nullptr);
        // Because close already ran, this end is dropped and "late" is never ended.
        session.on_event(end("late"));  // ignored: the session is closed
    }
    // "late" is recorded under the root but stays open: close had already run when it was
    // registered.
    EXPECT_EQ(tracer.tree(), "run - ended\n  a - ended\n  late - open\n");
    // The span object is still released when the session goes out of scope, though it was never
    // ended.
    EXPECT_TRUE(tracer.span("late").destroyed);
}

TEST(OpenInferenceTracer, CurrentParentIsTheLatestOpenNodeSpanElseTheRoot) {
    RecordingTracer tracer;
    auto session = openinference_tracer(tracer, "run", "");
    // Before any node starts, the root is the parent.
    Span* root = session.current_parent();
    ASSERT_NE(root, nullptr);

    struct Step {
        GraphEvent event;
        std::string parent;  // the span current_parent gives after the event
    };
    // Only the latest start counts: ending, failing or interrupting that node falls back to the
    // root, while ending an older node ("a" after "e" started) leaves the latest one current.
    const std::vector<Step> steps = {
        {start("a"), "a"}, {start("b"), "b"},
        {end("b"), "run"},  // "a" is still open, but only the latest start counts
        {start("c"), "c"}, {events::final_error_event("c", 0, "x"), "run"},
        {start("d"), "d"}, {events::interrupt_event("d", "after", "cp"), "run"},
        {start("e"), "e"}, {end("a"), "e"},
    };
    // The cast relies on RecordingTracer handing out RecordingSpan objects; index() is the span's
    // position in tracer.spans().
    auto name_of = [&tracer](Span* span) {
        if (span == nullptr) return std::string("(null)");
        return tracer
            .spans()[static_cast<std::size_t>(
                static_cast<kestrune::observability::testing::RecordingSpan*>(span)->index())]
            .name;
    };
    for (const Step& step : steps) {
        session.on_event(step.event);
        EXPECT_EQ(name_of(session.current_parent()), step.parent)
            << "after " << static_cast<int>(step.event.type) << " " << step.event.node;
    }
    session.close();
    EXPECT_EQ(session.current_parent(), nullptr);
}

TEST(OpenInferenceTracer, ATracerThatDeclinesSpansGetsNoFurtherCalls) {
    RecordingTracer tracer;
    // Every start_span is declined, the root included.
    tracer.decline = [](std::string_view) { return true; };
    {
        auto session = openinference_tracer(tracer, "run", "");
        // With the root declined there is no parent at all.
        EXPECT_EQ(session.current_parent(), nullptr);
        session.on_event(start("a"));
        session.on_event(events::token_event("a", "t"));
        EXPECT_EQ(session.current_parent(), nullptr);
        session.on_event(end("a"));
    }
    // Neither the log nor the span list records anything: no operation reaches the tracer for
    // spans it did not create.
    EXPECT_EQ(tracer.log(), std::vector<std::string>{});
    EXPECT_TRUE(tracer.spans().empty());
}

TEST(OpenInferenceTracer, WithoutARootSpanNodeSpansAreTopLevel) {
    RecordingTracer tracer;
    // Only the root is declined, so node spans still start but have no parent.
    tracer.decline = [](std::string_view name) { return name == "run"; };
    auto session = openinference_tracer(tracer, "run", "");
    EXPECT_EQ(session.current_parent(), nullptr);
    session.on_event(start("a"));
    EXPECT_NE(session.current_parent(), nullptr);
    session.on_event(end("a"));
    // Once the only node span ends, current_parent falls back to the missing root, which is null.
    EXPECT_EQ(session.current_parent(), nullptr);
    session.close();
    // No indentation: "a" is a top-level span, and close adds no root.
    EXPECT_EQ(tracer.tree(), "a ok ended\n");
}

TEST(OpenInferenceTracer, FailingSpanOperationsNeverEscapeAndNeverSkipTheEnd) {
    struct Case {
        std::string label;
        std::string failing;  // the operation that throws, on every span but the root
        std::string outcome;  // the tree after close, and whether "a" was current
    };
    const std::vector<Case> cases = {
        {"attributes throw: the span is still registered, current and ended", "set_attribute",
         "run - ended\n  a - ended\ncurrent"},
        {"set_ok throws: the span is still ended", "set_ok", "run - ended\n  a - ended\ncurrent"},
        {"add_event throws: the token is lost, nothing else", "add_event",
         "run - ended\n  a ok ended\ncurrent"},
        {"end throws: the span stops being current all the same", "end",
         "run - ended\n  a ok open\ncurrent"},
        {"start_span throws: the event is dropped", "start_span", "run - ended\nnot current"},
    };
    for (const Case& c : cases) {
        RecordingTracer tracer;
        auto session = openinference_tracer(tracer, "run", "");
        // Taken before the fault is installed, so the root's own start is not affected.
        Span* root = session.current_parent();
        tracer.fault = [&c](std::string_view operation, std::string_view span) {
            // The root is excluded by name so that only node spans fail; close can still end the
            // root.
            if (operation == c.failing && span != "run") throw std::runtime_error("back end");
        };
        EXPECT_NO_THROW(session.on_event(start("a"))) << c.label;
        // a counts as current if current_parent moved off the root after its start.
        const bool a_was_current = session.current_parent() != root;
        EXPECT_NO_THROW(session.on_event(events::token_event("a", "t"))) << c.label;
        EXPECT_NO_THROW(session.on_event(end("a"))) << c.label;
        // After the end, the root is current again in every case, even when end itself threw.
        EXPECT_EQ(session.current_parent(), root) << c.label;
        session.close();
        tracer.fault = nullptr;
        // For example, when set_attribute throws, the span is ended but its status stays unset ("a
        // - ended"). When end throws, the tracer never records an end ("a ok open").
        EXPECT_EQ(tracer.tree() + (a_was_current ? "current" : "not current"), c.outcome)
            << c.label;
    }
}

TEST(OpenInferenceTracer, ARootSpanFailureReachesTheCaller) {
    RecordingTracer tracer;
    tracer.fault = [](std::string_view operation, std::string_view) {
        if (operation == "start_span") throw std::runtime_error("no exporter");
    };
    // Unlike node span failures, a failure starting the root span is not swallowed:
    // openinference_tracer throws.
    EXPECT_THROW(openinference_tracer(tracer, "run", ""), std::runtime_error);
}

TEST(OpenInferenceTracer, MovesHandOverTheSpans) {
    RecordingTracer tracer;
    {
        // A default-constructed session has an empty on_event and no parent, and closing it does
        // nothing.
        OpenInferenceTracerSession idle;
        EXPECT_FALSE(idle.on_event);
        EXPECT_EQ(idle.current_parent(), nullptr);
        idle.close();

        auto first = openinference_tracer(tracer, "first", "");
        first.on_event(start("a"));
        // The move hands the root and a's open span to moved; first is left with an empty on_event
        // and no parent, so its close ends nothing.
        OpenInferenceTracerSession moved(std::move(first));
        EXPECT_EQ(first.current_parent(), nullptr);  // NOLINT(bugprone-use-after-move)
        EXPECT_FALSE(first.on_event);
        first.close();
        EXPECT_NE(moved.current_parent(), nullptr);
        // moved still ends the span that first opened.
        moved.on_event(end("a"));

        auto second = openinference_tracer(tracer, "second", "");
        second.on_event(start("b"));
        // Assigning over a session destroys its spans without ending them.
        second = std::move(moved);
        // c is recorded under "first", the root that came with the assigned session, and is ended
        // when that session is destroyed.
        second.on_event(start("c"));
    }
    EXPECT_EQ(tracer.tree(),
              "first - ended\n  a ok ended\n  c - ended\nsecond - open\n  b - open\n");
    // Every span object, ended or not, is released by the end of the scope.
    for (const SpanRecord& span : tracer.spans()) EXPECT_TRUE(span.destroyed) << span.name;
}

}  // namespace
