/*
 * Tests the name-list helpers used in error texts and the two process-wide registries of reducers
 * and conditions. join_names joins with ", " and stops after fifty names; echoed_name cuts a name
 * past 200 bytes without splitting a UTF-8 character. The reducer tests pin the built-in append
 * and overwrite results, show that results and inputs stay independent, and check the byte-wise
 * order of names(). They also check that registering again replaces an entry while copies already
 * handed out keep the old one, and check the exact unknown-name message. The condition tests check
 * has_tool_calls and route_channel through run_condition. Because every test shares the
 * registries, the tests register under kPrefix and put back any built-in they replace.
 */
#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/reducer_registry.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/graph_state.hpp>
#include "failure_text.hpp"

using kestrune::graph::detail::echoed_name;
using kestrune::graph::detail::join_names;

namespace kestrune::graph {
namespace {

// Names registered here carry this prefix so that they cannot collide with other tests of the
// process, which share the registries.
const std::string kPrefix = "registries_test.";

using failure_text::thrown_message;

// Empty entries are kept, so they leave a bare separator at the start or end.
TEST(NameListTest, JoinsWithACommaAndABlank) {
    struct Case {
        std::vector<std::string> names;
        const char* joined;
    };
    const std::vector<Case> cases = {
        {{}, ""},           {{"a"}, "a"},       {{"a", "b", "c"}, "a, b, c"},
        {{"", "a"}, ", a"}, {{"a", ""}, "a, "},
    };
    for (const auto& c : cases) EXPECT_EQ(join_names(c.names), c.joined);
}

// Worked cuts: 199 bytes followed by a two-byte character would split it at byte 200, so the cut
// falls back to 199 and 3 bytes are left over (2 for the character, 1 for z). A four-byte
// character after 198 bytes leaves 4 over. A two-byte character ending exactly at byte 200 is
// kept, and only the z is left over. Ten million bytes leave 10,000,000 − 200 = 9,999,800.
TEST(NameListTest, EchoedNamesAreCutPast200BytesOnACharacterBoundary) {
    const std::string a198(198, 'a');
    const std::string a199(199, 'a');
    const std::string a200(200, 'a');
    struct Case {
        std::string label;
        std::string name;
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"200 bytes stay whole", a200, a200},
        {"201 bytes", a200 + "b", a200 + "...[1 more bytes]"},
        {"a two-byte character across the cut", a199 + "\xC3\xA9z", a199 + "...[3 more bytes]"},
        {"a four-byte character across the cut", a198 + "\xF0\x9F\x98\x80",
         a198 + "...[4 more bytes]"},
        {"a two-byte character ending at the cut", a198 + "\xC3\xA9z",
         a198 + "\xC3\xA9...[1 more bytes]"},
        {"ten megabytes", std::string(10'000'000, 'a'), a200 + "...[9999800 more bytes]"},
        {"bytes that are no UTF-8 are cut where they stand", std::string(300, '\x80'),
         std::string(200, '\x80') + "...[100 more bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(echoed_name(c.name), c.echoed) << c.label;
}

// Names n0 to n49 are joined in full. A fifty-first name turns into ", and 1 more". After the
// resize there are 80,000 names, 79,950 of them past the first fifty. Each listed name is also cut
// the way echoed_name cuts it.
TEST(NameListTest, ListsStopAfter50NamesEachCut) {
    std::vector<std::string> names;
    std::string first_fifty;
    for (int i = 0; i < 50; ++i) {
        names.push_back("n" + std::to_string(i));
        first_fifty += (i > 0 ? ", " : "") + names.back();
    }
    EXPECT_EQ(join_names(names), first_fifty);
    names.push_back("n50");
    EXPECT_EQ(join_names(names), first_fifty + ", and 1 more");
    names.resize(80'000, "more");
    EXPECT_EQ(join_names(names), first_fifty + ", and 79950 more");
    EXPECT_EQ(join_names({std::string(300, 'x')}), std::string(200, 'x') + "...[100 more bytes]");
}

// The prefix is matched with rfind at position 0. The size bound shows the ten-million-byte name
// is not echoed whole.
TEST(ReducerRegistryTest, AnUnknownLongNameIsEchoedCut) {
    const std::string name(10'000'000, 'r');
    const std::string text = thrown_message([&] { ReducerRegistry::instance().get(name); });
    EXPECT_EQ(text.rfind("Unknown reducer: '" + echoed_name(name) + "'. Available: ", 0), 0u);
    EXPECT_LT(text.size(), 20'000u);
}

// Append treats a current value that is not an array as empty, so null, an object and a string all
// start from []. An incoming array is concatenated one level deep, so [[2]] adds the single
// element [2]. Any other incoming value, null included, is added as one element. Overwrite returns
// the incoming value, even null.
TEST(ReducerRegistryTest, AppendAndOverwriteMergeAsDocumented) {
    struct Case {
        const char* reducer;
        const char* current;
        const char* incoming;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"append", "null", "1", "[1]"},
        {"append", R"({"k":1})", "1", "[1]"},
        {"append", R"("text")", "[]", "[]"},
        {"append", "[1]", "[2,3]", "[1,2,3]"},
        {"append", "[1]", "[]", "[1]"},
        {"append", "[1]", "null", "[1,null]"},
        {"append", "[1]", R"({"a":[2]})", R"([1,{"a":[2]}])"},
        {"append", "[1]", "[[2]]", "[1,[2]]"},
        {"overwrite", "[1]", "null", "null"},
        {"overwrite", "null", R"({"a":[1,2]})", R"({"a":[1,2]})"},
        {"overwrite", R"({"a":1})", "\"x\"", "\"x\""},
    };
    for (const auto& c : cases) {
        const ReducerFn reducer = ReducerRegistry::instance().get(c.reducer);
        const json current = json::parse(c.current);
        const json incoming = json::parse(c.incoming);
        EXPECT_EQ(reducer(current, incoming).dump(-1), c.expected)
            << c.reducer << "(" << c.current << ", " << c.incoming << ")";
        // The reducers take both inputs as const; these lines show the values also read the same
        // afterwards.
        EXPECT_EQ(current.dump(-1), json::parse(c.current).dump(-1));
        EXPECT_EQ(incoming.dump(-1), json::parse(c.incoming).dump(-1));
    }
}

// For overwrite the result equals the incoming array, so changing its first element shows whether
// the result shares storage with incoming.
TEST(ReducerRegistryTest, BuiltInResultsAreIndependentOfTheirInputs) {
    const json current = json::array({1});
    const json incoming = json::array({json{{"k", 2}}});
    for (const char* name : {"append", "overwrite"}) {
        json merged = ReducerRegistry::instance().get(name)(current, incoming);
        merged[std::size_t{0}] = json("changed");
        EXPECT_EQ(current.dump(-1), "[1]") << name;
        EXPECT_EQ(incoming.dump(-1), R"([{"k":2}])") << name;
    }
}

// An empty ReducerFn is enough to put a name into the list. 'Append' differs from the built-in
// only in case, so lookups are case-sensitive. The message lists every name in sorted order.
TEST(ReducerRegistryTest, UnregisteredNameListsEveryRegisteredName) {
    ReducerRegistry& registry = ReducerRegistry::instance();
    registry.register_reducer(kPrefix + "listed", ReducerFn());
    const std::vector<std::string> names = registry.names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), kPrefix + "listed"), names.end());
    EXPECT_EQ(thrown_message([&] { registry.get("Append"); }),
              "Unknown reducer: 'Append'. Available: " + join_names(names) +
                  ". Register a custom reducer before compile via "
                  "ReducerRegistry::instance().register_reducer(name, fn). See "
                  "docs/troubleshooting.md \"Unknown reducer\".");
}

// An empty name is unknown too, and is echoed as ''.
TEST(ConditionRegistryTest, UnregisteredNameListsEveryRegisteredName) {
    ConditionRegistry& registry = ConditionRegistry::instance();
    registry.register_condition(kPrefix + "listed", ConditionFn());
    const std::vector<std::string> names = registry.names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), kPrefix + "listed"), names.end());
    EXPECT_EQ(thrown_message([&] { registry.get(""); }),
              "Unknown condition: ''. Available: " + join_names(names) +
                  ". Register a custom condition before compile via "
                  "ConditionRegistry::instance().register_condition(name, fn). See "
                  "docs/troubleshooting.md \"Unknown condition\".");
}

// Byte order puts "B" (0x42) before "_" (0x5F), then "a" and "ab", and last the two-byte
// character, whose lead byte is above 0x7F. Only names under this prefix are compared, because
// other tests add names of their own.
TEST(ReducerRegistryTest, NamesAreSortedByteWise) {
    ReducerRegistry& registry = ReducerRegistry::instance();
    const std::string prefix = kPrefix + "order.";
    for (const char* suffix : {"a", "_", "B", "\xC3\xA9", "ab"}) {
        registry.register_reducer(prefix + suffix, ReducerFn());
    }
    std::vector<std::string> ours;
    for (const auto& name : registry.names()) {
        if (name.rfind(prefix, 0) == 0) ours.push_back(name.substr(prefix.size()));
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"B", "_", "a", "ab", "\xC3\xA9"}));
}

// The stored lambda carries a mutable counter. Each get hands out a separate copy, so first counts
// 1 then 2 while second starts again at 1.
TEST(ReducerRegistryTest, RegisteringAgainReplacesAndLookupsHandOutCopies) {
    ReducerRegistry& registry = ReducerRegistry::instance();
    const std::string name = kPrefix + "counter";
    registry.register_reducer(
        name, [calls = 0](const json&, const json&) mutable { return json(++calls); });
    const ReducerFn first = registry.get(name);
    const ReducerFn second = registry.get(name);
    EXPECT_EQ(first(json(), json()).dump(-1), "1");
    EXPECT_EQ(first(json(), json()).dump(-1), "2");
    EXPECT_EQ(second(json(), json()).dump(-1), "1");  // its own copy of the counter

    registry.register_reducer(name, [](const json&, const json&) { return json("replaced"); });
    EXPECT_EQ(registry.get(name)(json(), json()).dump(-1), "\"replaced\"");
    EXPECT_EQ(first(json(), json()).dump(-1), "3");  // a copy taken before keeps the old one
    const std::vector<std::string> names = registry.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
}

// A channel keeps the reducer it was given at init_channel. So the state below still merges with
// the replaced function, while the registry already returns the built-in again.
TEST(ReducerRegistryTest, ReplacingABuiltInChangesLaterLookups) {
    ReducerRegistry& registry = ReducerRegistry::instance();
    const ReducerFn original = registry.get("overwrite");
    registry.register_reducer("overwrite", [](const json&, const json&) { return json("mine"); });

    GraphState state;
    state.init_channel("a", ReducerType::overwrite, registry.get("overwrite"), json());
    registry.register_reducer("overwrite", original);  // restore before anything can fail

    state.write("a", json(1));
    EXPECT_EQ(state.get("a").dump(-1), "\"mine\"");
    EXPECT_EQ(registry.get("overwrite")(json(), json(1)).dump(-1), "1");
}

// A null channel leaves the state empty. Otherwise value is parsed as JSON and stored through the
// overwrite reducer.
std::string run_condition(const char* name, const char* channel, const char* value) {
    GraphState state;
    if (channel != nullptr) {
        state.init_channel(channel, ReducerType::overwrite,
                           ReducerRegistry::instance().get("overwrite"), json::parse(value));
    }
    return ConditionRegistry::instance().get(name)(state);
}

// The last message whose role is exactly "assistant" decides; user or tool messages after it are
// skipped. The result is true only when that message's tool_calls is a non-empty array; the [1]
// case shows its elements are not checked. Anything that is not an array of messages, a role that
// is not a string, or a missing channel gives false. For the cases that repeat a key, the expected
// results match the first tool_calls given.
TEST(ConditionRegistryTest, HasToolCallsLooksAtTheLastAssistantMessage) {
    struct Case {
        const char* messages;
        const char* expected;
    };
    const char* call = R"([{"id":"c1","name":"search","arguments":"{}"}])";
    const std::vector<Case> cases = {
        {R"([{"role":"user"},{"role":"assistant","tool_calls":CALL},{"role":"tool"}])", "true"},
        {R"([{"role":"user"},{"role":"assistant","content":"done"}])", "false"},
        {R"([{"role":"user","tool_calls":CALL}])", "false"},
        {R"([])", "false"},
        {R"([{"role":"assistant","tool_calls":CALL},{"role":"assistant"}])", "false"},
        {R"([{"role":"assistant"},{"role":"assistant","tool_calls":CALL},{"role":"user"}])",
         "true"},
        {R"([{"role":"Assistant","tool_calls":CALL}])", "false"},
        {R"([{"role":"assistant","tool_calls":[1]}])", "true"},
        {R"([{"role":"assistant","tool_calls":{"id":"c1"}}])", "false"},
        {R"({"role":"assistant","tool_calls":CALL})", "false"},
        {R"([{"role":"assistant","tool_calls":[],"tool_calls":CALL}])", "false"},
        {R"([{"role":"assistant","tool_calls":CALL,"tool_calls":[]}])", "true"},
        {R"([{"role":5,"tool_calls":CALL}])", "false"},
    };
    for (const auto& c : cases) {
        std::string messages = c.messages;
        // Each CALL placeholder is replaced with the call array before the text is parsed.
        for (std::size_t at; (at = messages.find("CALL")) != std::string::npos;) {
            messages.replace(at, 4, call);
        }
        EXPECT_EQ(run_condition("has_tool_calls", "messages", messages.c_str()), c.expected)
            << messages;
    }
    EXPECT_EQ(run_condition("has_tool_calls", nullptr, nullptr), "false");
}

// The condition reads only the "__route__" channel. A string is returned as it is, even when
// empty; a value that is not a string, a missing channel, or one named "route" gives "default".
TEST(ConditionRegistryTest, RouteChannelReturnsAStringRouteOrDefault) {
    struct Case {
        const char* channel;
        const char* value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"__route__", R"("billing")", "billing"},
        {"__route__", R"("")", ""},
        {"__route__", "3", "default"},
        {"__route__", "null", "default"},
        {"__route__", R"(["billing"])", "default"},
        {"route", R"("billing")", "default"},
        {nullptr, nullptr, "default"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_condition("route_channel", c.channel, c.value), c.expected)
            << (c.value ? c.value : "(no channel)");
    }
}

// before is a copy taken earlier, so it still returns "first" after the entry is replaced.
TEST(ConditionRegistryTest, RegisteringAgainReplacesTheCondition) {
    ConditionRegistry& registry = ConditionRegistry::instance();
    const std::string name = kPrefix + "route";
    registry.register_condition(name, [](const GraphState&) { return std::string("first"); });
    const ConditionFn before = registry.get(name);
    registry.register_condition(name, [](const GraphState&) { return std::string("second"); });

    GraphState state;
    EXPECT_EQ(registry.get(name)(state), "second");
    EXPECT_EQ(before(state), "first");
}

}  // namespace
}  // namespace kestrune::graph
