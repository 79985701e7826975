/*
 * Tests GraphState, a versioned store of named channels. Each write passes a channel's reducer the
 * current and incoming values and stamps the channel with the next global version. A write to an
 * undeclared name throws a fixed message and leaves the state as it was. Further cases check
 * snapshots made with serialize and take_serialized and read back with restore, and branches made
 * with share_from that share values until one side writes. They also check that a moved value is
 * taken only when no other handle shares its document, and that writers, readers and branchers on
 * several threads each see a consistent state.
 */
#include <kestrune/graph/graph_state.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include "failure_text.hpp"

namespace kestrune::graph {
namespace {

// Gets the built-in reducer by name from the process-wide registry. The cases below show what it
// does: overwrite replaces the value with the incoming one. append splices an incoming list one
// level deep, pushes any other value as one element, and treats a current value that is not a list
// as an empty list.
ReducerFn overwrite_reducer() {
    return ReducerRegistry::instance().get("overwrite");
}
ReducerFn append_reducer() {
    return ReducerRegistry::instance().get("append");
}

// Declares an overwrite channel. The default initial value is JSON null, which is what serialize
// shows for a channel declared without one.
void declare(GraphState& state, const std::string& name, const json& initial = json()) {
    state.init_channel(name, ReducerType::overwrite, overwrite_reducer(), initial);
}

// dump(-1) gives the single-line form with no spaces, so expectations can be written as exact
// strings such as [1,2,3].
std::string compact(const json& value) {
    return value.dump(-1);
}

using failure_text::thrown_message;

// Builds the exact message a write to an undeclared name must throw: the written name, then the
// declared names. The names are listed comma-separated in byte order, so uppercase comes before an
// underscore and lowercase (B, _x, b). When nothing is declared, a fixed note takes the list's
// place.
std::string unknown_channel_text(const std::string& name, const std::string& declared) {
    return "Write to unknown channel: '" + name + "'. Declared channels: " + declared +
           ". Channel names are case-sensitive; add it to the graph definition's \"channels\" "
           "block before writing. See docs/troubleshooting.md \"Write to unknown channel\".";
}

// Both parts of the message are capped. A million-byte name keeps its first 200 bytes and reports
// the 999800 bytes it cut. Of 80000 declared channels, only the first fifty in byte order are
// named, followed by an "and 79950 more" tail.
TEST(GraphStateTest, AWriteToAnUnknownLongNameAmongManyChannelsGivesAShortText) {
    GraphState state;
    std::string first_fifty;
    for (int i = 0; i < 80'000; ++i) {
        // The names are "c" plus six digits starting at 100000, so they all have the same length
        // and byte order matches declaration order.
        const std::string name = "c" + std::to_string(100'000 + i);
        declare(state, name);
        // Because of that, the first fifty declared are also the first fifty the message lists.
        if (i < 50) first_fifty += (i > 0 ? ", " : "") + name;
    }
    EXPECT_EQ(thrown_message([&] { state.write(std::string(1'000'000, 'w'), json(1)); }),
              unknown_channel_text(std::string(200, 'w') + "...[999800 more bytes]",
                                   first_fifty + ", and 79950 more"));
}

// Versions count writes across the whole state. A channel's version is the global version at its
// latest write, so b gets 3 after a's two writes, and a keeps 2.
TEST(GraphStateTest, EveryWriteTakesTheNextGlobalVersion) {
    GraphState state;
    declare(state, "a");
    declare(state, "b");
    state.write("a", json(1));
    state.write("a", json(2));
    EXPECT_EQ(state.channel_version("a"), 2u);
    EXPECT_EQ(state.global_version(), 2u);

    state.write("b", json(3));
    EXPECT_EQ(state.channel_version("b"), 3u);
    EXPECT_EQ(state.channel_version("a"), 2u);
    EXPECT_EQ(state.global_version(), 3u);
    EXPECT_EQ(compact(state.get("a")), "2");
}

// apply_writes runs its writes one by one in list order, each with its own version. After the
// setup write to x at 1, log is written at 2, x at 3 and log at 4. The append reducer merges a
// single value and a list alike, giving [1,2,3].
TEST(GraphStateTest, ApplyWritesMergesInOrderWithConsecutiveVersions) {
    GraphState state;
    state.init_channel("log", ReducerType::append, append_reducer(), json::array());
    declare(state, "x");
    state.write("x", json(0));
    state.apply_writes({{"log", json(1)}, {"x", json("last")}, {"log", json::array({2, 3})}});
    EXPECT_EQ(compact(state.get("log")), "[1,2,3]");
    EXPECT_EQ(state.channel_version("x"), 3u);
    EXPECT_EQ(state.channel_version("log"), 4u);
    EXPECT_EQ(state.global_version(), 4u);
}

// Declaring a name again discards the channel's value and version and swaps its reducer, but the
// global counter keeps counting. The next write therefore gets 3, not 1. The new append reducer
// treats the non-list "fresh" as empty, so the result is [7].
TEST(GraphStateTest, InitChannelReplacesTheChannelAndKeepsTheGlobalVersion) {
    GraphState state;
    declare(state, "a", json(1));
    state.write("a", json(5));
    state.write("a", json(6));

    state.init_channel("a", ReducerType::append, append_reducer(), json("fresh"));
    EXPECT_EQ(compact(state.get("a")), "\"fresh\"");
    EXPECT_EQ(state.channel_version("a"), 0u);
    EXPECT_EQ(state.global_version(), 2u);

    state.write("a", json(7));  // the new reducer now merges
    EXPECT_EQ(compact(state.get("a")), "[7]");
    EXPECT_EQ(state.channel_version("a"), 3u);
}

// The initial value, a value read with get and a serialize snapshot are all separate from the
// channel. Changing any of them later leaves the stored [1] as it was.
TEST(GraphStateTest, ValuesAreCopiedInAndOut) {
    json initial = json::array({1});
    GraphState state;
    state.init_channel("a", ReducerType::append, append_reducer(), initial);
    initial.push_back(json(2));
    EXPECT_EQ(compact(state.get("a")), "[1]");

    json read = state.get("a");
    read.push_back(json(3));
    EXPECT_EQ(compact(state.get("a")), "[1]");

    // The snapshot is changed through its non-const subscripts; the channel must still read [1].
    json snapshot = state.serialize();
    snapshot["channels"]["a"]["value"] = json("changed");
    EXPECT_EQ(compact(state.get("a")), "[1]");
}

// Appending must not write through to earlier reads, to snapshots, or to the caller's incoming
// list. After the write the caller pushes 4 onto its own list, yet the channel holds only 2 and 3
// from it.
TEST(GraphStateTest, AppendingLeavesEarlierCopiesAndTheWrittenListAlone) {
    GraphState state;
    state.init_channel("a", ReducerType::append, append_reducer(), json::array({1}));
    const json before = state.get("a");
    const json snapshot = state.serialize();
    json incoming = json::array({2, 3});
    state.write("a", incoming);
    // The incoming list gains 4 only after it was written, so the expected channel value [1,2,3,5]
    // has no 4.
    incoming.push_back(json(4));
    state.write("a", json(5));

    EXPECT_EQ(compact(state.get("a")), "[1,2,3,5]");
    EXPECT_EQ(compact(before), "[1]");
    EXPECT_EQ(compact(snapshot["channels"]["a"]["value"]), "[1]");
    EXPECT_EQ(compact(incoming), "[2,3,4]");
}

// read hands the callback the stored value, or JSON null for an undeclared name, instead of
// throwing.
TEST(GraphStateTest, ReadShowsTheValueOrNull) {
    GraphState state;
    declare(state, "a", json::array({1, 2}));
    std::string seen;
    state.read("a", [&seen](const json& value) { seen = compact(value); });
    EXPECT_EQ(seen, "[1,2]");
    state.read("missing", [&seen](const json& value) { seen = compact(value); });
    EXPECT_EQ(seen, "null");
}

// Lookups are case-sensitive, and an unknown name is no error for readers. get gives null,
// channel_version gives 0, and get_messages gives an empty list when no messages channel exists.
TEST(GraphStateTest, UndeclaredChannelsReadAsEmpty) {
    GraphState state;
    declare(state, "a", json(1));
    EXPECT_TRUE(state.get("A").is_null());
    EXPECT_EQ(state.channel_version("A"), 0u);
    EXPECT_TRUE(state.get_messages().empty());
}

// write and apply_writes both refuse an undeclared name with the same message. The serialized form
// and the channel count are compared before and after, which shows no channel was added or
// changed. The last case checks the note used when nothing is declared, even for the name
// messages.
TEST(GraphStateTest, WriteToUndeclaredChannelThrowsAndChangesNothing) {
    struct Case {
        std::vector<std::string> declared;
        std::string written;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {{"b", "a"}, "A", "a, b"},
        {{"_x", "b", "B"}, "c", "B, _x, b"},
        {{}, "messages", "(none \xE2\x80\x94 no channels declared in the graph definition)"},
    };
    for (const auto& c : cases) {
        GraphState state;
        for (const auto& name : c.declared) declare(state, name, json(0));
        // Taken before the failing writes, so the comparison below catches any partial change.
        const std::string before = compact(state.serialize());
        EXPECT_EQ(thrown_message([&] { state.write(c.written, json(1)); }),
                  unknown_channel_text(c.written, c.listed));
        EXPECT_EQ(thrown_message([&] {
                      state.apply_writes({{c.written, json(1)}});
                  }),
                  unknown_channel_text(c.written, c.listed));
        EXPECT_EQ(compact(state.serialize()), before);
        EXPECT_EQ(state.channel_names().size(), c.declared.size());
    }
}

// apply_writes is not all-or-nothing. The write to a, made before the unknown name, stays at
// version 1. The write to b after the unknown name is never reached.
TEST(GraphStateTest, ApplyWritesStopsAtTheFirstFailureAndKeepsEarlierWrites) {
    GraphState state;
    declare(state, "a");
    declare(state, "b");
    EXPECT_EQ(thrown_message([&] {
                  state.apply_writes({{"a", json(1)}, {"ghost", json(2)}, {"b", json(3)}});
              }),
              unknown_channel_text("ghost", "a, b"));
    EXPECT_EQ(compact(state.get("a")), "1");
    EXPECT_EQ(state.channel_version("a"), 1u);
    EXPECT_TRUE(state.get("b").is_null());
    EXPECT_EQ(state.channel_version("b"), 0u);
    EXPECT_EQ(state.global_version(), 1u);
}

// A reducer that throws leaves its channel's value and version, and the global version, unchanged.
// Only earlier writes in the same batch remain. The global version is therefore 2, from the two
// writes to a.
TEST(GraphStateTest, ReducerFailuresPropagateAndChangeNothing) {
    struct ReducerFailure : std::exception {};
    GraphState state;
    declare(state, "a", json("kept"));
    state.init_channel(
        "bad", ReducerType::custom,
        [](const json&, const json&) -> json { throw ReducerFailure(); }, json("kept"));
    // A default-constructed ReducerFn is empty, so calling it throws std::bad_function_call.
    state.init_channel("empty", ReducerType::custom, ReducerFn(), json("kept"));
    state.write("a", json(1));

    EXPECT_THROW(state.write("bad", json(2)), ReducerFailure);
    // The write to a comes first in the batch and is kept; the write to empty then throws.
    EXPECT_THROW(state.apply_writes({{"a", json(3)}, {"empty", json(4)}}), std::bad_function_call);

    EXPECT_EQ(compact(state.get("a")), "3");  // applied before the failing write
    EXPECT_EQ(compact(state.get("bad")), "\"kept\"");
    EXPECT_EQ(compact(state.get("empty")), "\"kept\"");
    EXPECT_EQ(state.channel_version("bad"), 0u);
    EXPECT_EQ(state.channel_version("empty"), 0u);
    EXPECT_EQ(state.global_version(), 2u);
}

// With no channel declared, the snapshot has only global_version. Otherwise channels is an object
// keyed in byte order (B, a, b), each entry holding value and version. global_version is stored as
// an unsigned number.
TEST(GraphStateTest, SerializeListsChannelsInByteOrderAndOmitsThemWhenNoneIsDeclared) {
    GraphState empty;
    EXPECT_EQ(compact(empty.serialize()), R"({"global_version":0})");

    GraphState state;
    declare(state, "b", json(1));
    declare(state, "a", json::array({true}));
    declare(state, "B");
    state.write("b", json("x"));
    EXPECT_EQ(compact(state.serialize()),
              R"({"channels":{"B":{"value":null,"version":0},"a":{"value":[true],"version":0},)"
              R"("b":{"value":"x","version":1}},"global_version":1})");
    EXPECT_TRUE(state.serialize()["global_version"].is_number_unsigned());
    // channel_names uses the same byte order as the snapshot's keys.
    EXPECT_EQ(state.channel_names(), (std::vector<std::string>{"B", "a", "b"}));
}

// A snapshot restored into a state with the same declarations reproduces it exactly, versions
// included: messages was last written at 3. Later writes continue from the restored global
// version, so plan's next write gets 4.
TEST(GraphStateTest, SerializeAndRestoreRoundTrip) {
    GraphState source;
    source.init_channel("messages", ReducerType::append, append_reducer(), json::array());
    declare(source, "plan");
    source.write("messages", json{{"role", "user"}, {"content", "hi"}});
    source.write("plan", json::array({"a", "b"}));
    source.write("messages", json{{"role", "assistant"}, {"content", "hello"}});
    const json saved = source.serialize();

    GraphState target;
    // restore only fills channels that are already declared, so the target declares the same names
    // with the same reducers.
    target.init_channel("messages", ReducerType::append, append_reducer(), json::array());
    declare(target, "plan");
    target.restore(saved);
    EXPECT_EQ(target.serialize(), saved);
    EXPECT_EQ(target.channel_version("messages"), 3u);
    EXPECT_EQ(target.global_version(), 3u);

    target.write("plan", json("next"));  // versions continue from the restored global version
    EXPECT_EQ(target.channel_version("plan"), 4u);
}

// restore keeps what it can use and ignores the rest. A channel entry that is not an object resets
// that channel to null at version 0. A version that is not a number gives 0, and a fractional one
// is cut to its integer part. A missing value gives null. Channels the snapshot does not mention
// keep their values and versions. global_version is always replaced, by 0 when it is missing, null
// or the snapshot is not an object.
TEST(GraphStateTest, RestoreIsLenient) {
    struct Case {
        const char* data;
        const char* expected;  // serialize() afterwards
    };
    // Before each restore: a = [1] at version 1, b = "b" at version 2, global version 2.
    const std::vector<Case> cases = {
        {R"({"channels":{"a":5},"global_version":9})",
         R"({"channels":{"a":{"value":null,"version":0},"b":{"value":"b","version":2}},)"
         R"("global_version":9})"},
        {R"({"channels":{"a":{"value":"v","version":"4"}},"global_version":3})",
         R"({"channels":{"a":{"value":"v","version":0},"b":{"value":"b","version":2}},)"
         R"("global_version":3})"},
        {R"({"channels":{"a":{"version":2.9}},"global_version":3})",
         R"({"channels":{"a":{"value":null,"version":2},"b":{"value":"b","version":2}},)"
         R"("global_version":3})"},
        {R"({"channels":{"b":{"version":5,"value":{"k":[]}}},"global_version":5})",
         R"({"channels":{"a":{"value":[1],"version":1},"b":{"value":{"k":[]},"version":5}},)"
         R"("global_version":5})"},
        {R"({"global_version":7})",
         R"({"channels":{"a":{"value":[1],"version":1},"b":{"value":"b","version":2}},)"
         R"("global_version":7})"},
        {R"({})", R"({"channels":{"a":{"value":[1],"version":1},"b":{"value":"b","version":2}},)"
                  R"("global_version":0})"},
        {R"({"channels":[{"value":1}],"global_version":null})",
         R"({"channels":{"a":{"value":[1],"version":1},"b":{"value":"b","version":2}},)"
         R"("global_version":0})"},
        {R"("not an object")",
         R"({"channels":{"a":{"value":[1],"version":1},"b":{"value":"b","version":2}},)"
         R"("global_version":0})"},
    };
    // Each case starts from a freshly written state, so one case cannot affect the next.
    for (const auto& c : cases) {
        GraphState state;
        state.init_channel("a", ReducerType::append, append_reducer(), json::array());
        declare(state, "b");
        state.write("a", json(1));
        state.write("b", json("b"));
        state.restore(json::parse(c.data));
        EXPECT_EQ(compact(state.serialize()), c.expected) << c.data;
    }
}

// A loaded checkpoint's values handed over to restore become the state's own: the state
// ends as a copying restore leaves it, and changing it afterwards reaches neither the store
// nor a handle that still shared the values when they were handed over.
TEST(GraphStateTest, RestoringHandedOverValuesLeavesThemTheStatesOwn) {
    // Source and restored state need identical declarations, since restore fills only declared
    // channels.
    const auto declared = [](GraphState& state) {
        state.init_channel("messages", ReducerType::append, append_reducer(), json::array());
        declare(state, "plan");
        declare(state, "step");
    };
    GraphState source;
    declared(source);
    source.write("messages", json::parse(R"([{"role":"user","content":"hi"}])"));
    source.write("plan", json::parse(R"({"steps":[1,2]})"));
    InMemoryCheckpointStore store;
    Checkpoint saved;
    saved.id = "c1";
    saved.thread_id = "t";
    saved.channel_values = source.serialize();
    store.save(saved);
    // Kept as text so the store's copy can be compared against it after the restored state is
    // written.
    const std::string stored = compact(store.load_latest("t")->channel_values);

    // In the shared case, a handle taken through a const subscript still refers to the loaded
    // channels when the document is moved into restore. The writes below must leave that handle
    // holding the stored values.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "values shared when handed over" : "values handed over alone");
        std::optional<Checkpoint> loaded = store.load_latest("t");
        const json sharing = shared ? std::as_const(loaded->channel_values)["channels"] : json();
        GraphState restored;
        declared(restored);
        restored.restore(std::move(loaded->channel_values));
        // Moving the document into restore leaves the checkpoint's member null.
        EXPECT_TRUE(loaded->channel_values.is_null());
        EXPECT_EQ(restored.serialize(), source.serialize());

        // These writes merge into values that came from the store; none of them may show in the
        // store or in sharing.
        restored.write("messages", json::parse(R"([{"role":"assistant","content":"hello"}])"));
        restored.write("plan", json("done"));
        restored.write("step", json(3));
        EXPECT_EQ(compact(restored.get("messages")),
                  R"([{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}])");
        // The store's copy must read as it did when saved.
        EXPECT_EQ(compact(store.load_latest("t")->channel_values), stored);
        if (shared) {
            EXPECT_EQ(compact(sharing), compact(json::parse(stored)["channels"]));
        }
    }
}

// Values changed in place before they are handed over to restore, a loaded checkpoint's or a
// state's taken ones: the state holds them as changed, whole after the values it was handed are
// gone, as a copying restore of the changed values leaves it.
TEST(GraphStateTest, ValuesChangedInPlaceBeforeTheyAreHandedOverAreKeptAsChanged) {
    // Each case changes the handed document in place, by changing it directly or through a copy or
    // view taken from it, and then moves it into restore. The result must equal a restore from a
    // const use of the same changed document.
    const auto declared = [](GraphState& state) {
        state.init_channel("messages", ReducerType::append, append_reducer(), json::array());
        declare(state, "note");
        declare(state, "plan");
    };
    // Returns the state through a unique_ptr so that, in the loop below, the state is destroyed at
    // the end of the statement that takes its serialized form.
    const auto written = [&declared] {
        auto state = std::make_unique<GraphState>();
        declared(*state);
        state->write("messages", json::parse(R"([{"role":"user","content":"hi"}])"));
        state->write("plan", json::parse(R"({"steps":[1,2]})"));
        return state;
    };
    InMemoryCheckpointStore store;
    Checkpoint saved;
    saved.id = "c1";
    saved.thread_id = "t";
    saved.channel_values = written()->serialize();
    store.save(saved);

    struct Case {
        std::string name;
        std::function<void(json& values)> change;
    };
    const std::vector<Case> cases = {
        {"an element appended to a list",
         [](json& values) {
             // Changes through the non-const subscripts, directly inside the document.
             values["channels"]["messages"]["value"].push_back(
                 json::parse(R"({"role":"assistant","content":"added"})"));
         }},
        {"a member added to an object",
         [](json& values) { values["channels"]["plan"]["value"]["owner"] = "someone"; }},
        {"a null made an object",
         [](json& values) { values["channels"]["note"]["value"]["text"] = "new"; }},
        {"an element appended to a list inside a value",
         [](json& values) { values["channels"]["plan"]["value"]["steps"].push_back(3); }},
        {"an element replaced",
         [](json& values) {
             values["channels"]["messages"]["value"].at(std::size_t{0}) = json("replaced");
         }},
        {"a message written over an element",
         [](json& values) {
             // The message is written into first, a handle made from the element, not into the
             // document by name.
             json first = values["channels"]["messages"]["value"][std::size_t{0}];
             message_to_json(first, ChatMessage{.role = "assistant", .content = "rewritten"});
         }},
        {"an element appended through a view dropped before the hand-over",
         [](json& values) {
             // The const subscript gives a view that goes out of scope when the lambda returns,
             // before the document is handed over.
             json view = std::as_const(values)["channels"]["messages"]["value"];
             view.push_back(json("through a view"));
         }},
    };
    for (const bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "a loaded checkpoint's values" : "a state's taken values");
        for (const Case& c : cases) {
            // A fresh document for each case, either loaded from the store or taken from a state
            // that does not outlive this statement.
            json values =
                loaded ? store.load_latest("t")->channel_values : written()->take_serialized();
            c.change(values);
            GraphState copied;
            declared(copied);
            // Restoring from a const document gives the reference result that the moved restore
            // below must match.
            copied.restore(std::as_const(values));
            const std::string expected = compact(copied.serialize());

            GraphState restored;
            declared(restored);
            // The moved document is the same one the copying restore read, so any difference comes
            // from taking versus copying.
            restored.restore(std::move(values));
            EXPECT_EQ(compact(restored.serialize()), expected) << c.name;
            EXPECT_NE(expected, "") << c.name;
        }
    }
}

// restore never creates channels. An unknown name in the snapshot is dropped, and a state with
// none declared stays without channels, though it still takes the snapshot's global version.
TEST(GraphStateTest, RestoreNeverDeclaresChannels) {
    GraphState state;
    declare(state, "a");
    state.restore(
        json::parse(R"({"channels":{"ghost":{"value":1,"version":1}},"global_version":1})"));
    EXPECT_EQ(state.channel_names(), std::vector<std::string>{"a"});
    EXPECT_TRUE(state.get("ghost").is_null());

    GraphState empty;
    empty.restore(json::parse(R"({"channels":{"a":{"value":1,"version":1}},"global_version":4})"));
    EXPECT_EQ(compact(empty.serialize()), R"({"global_version":4})");
}

// get_messages reads the messages channel only when it holds a list, turning each element into a
// ChatMessage. A value that is not a list gives none. Elements that are not message objects still
// count, as empty messages, so [1] gives one message.
TEST(GraphStateTest, GetMessagesReadsEveryElementOfAList) {
    struct Case {
        const char* messages;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {R"({"role":"user","content":"hi"})", 0},
        {R"("text")", 0},
        {R"(null)", 0},
        {R"([])", 0},
        {R"([1])", 1},
        {R"([{"role":"user","content":"hi"},"x",{"role":"assistant"}])", 3},
    };
    for (const auto& c : cases) {
        GraphState state;
        declare(state, "messages", json::parse(c.messages));
        EXPECT_EQ(state.get_messages().size(), c.count) << c.messages;
    }

    GraphState state;
    // The number 7 becomes a message whose fields are all empty. The object keeps its role, its
    // content and its one tool call.
    declare(state, "messages",
            json::parse(R"([7,{"role":"assistant","content":"ok","tool_calls":)"
                        R"([{"id":"c1","name":"search","arguments":"{}"}]}])"));
    const std::vector<ChatMessage> messages = state.get_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "");
    EXPECT_EQ(messages[0].content, "");
    EXPECT_TRUE(messages[0].tool_calls.empty());
    EXPECT_TRUE(messages[0].image_urls.empty());
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_EQ(messages[1].content, "ok");
    ASSERT_EQ(messages[1].tool_calls.size(), 1u);
    EXPECT_EQ(messages[1].tool_calls[0].name, "search");
}

// A value handed over by move is taken only when no other handle shares its document: a
// moved view or reference of a caller's document is copied, and the caller's document and the
// channel stay apart afterwards.
TEST(GraphStateTest, MovedValuesSharedWithTheCallerAreCopiedNotTaken) {
    // For both reducers, a moved value that is only a view of, or a reference into, the caller's
    // holder is copied. The later push to holder must not reach the channel, and the channel's
    // next write must not reach holder. Append therefore ends at [1,3] and overwrite at [3], while
    // holder ends at [1,2].
    struct Case {
        const char* name;
        ReducerType type;
        bool as_reference;
    };
    const std::vector<Case> cases = {
        {"append, moved view", ReducerType::append, false},
        {"append, moved reference", ReducerType::append, true},
        {"overwrite, moved view", ReducerType::overwrite, false},
        {"overwrite, moved reference", ReducerType::overwrite, true},
    };
    for (const Case& c : cases) {
        GraphState state;
        state.init_channel("a", c.type,
                           c.type == ReducerType::append ? append_reducer() : overwrite_reducer(),
                           json::array());
        json holder = json::parse(R"({"list":[1]})");
        if (c.as_reference) {
            // What the non-const subscript returns is passed straight to write, so the value comes
            // from inside the caller's holder.
            state.write("a", holder["list"]);
        } else {
            // The const subscript gives a json that the test then moves, while holder still owns
            // the list.
            json view = std::as_const(holder)["list"];
            state.write("a", std::move(view));
        }
        holder["list"].push_back(json(2));
        // This write merges into the channel's value and must not change holder's list.
        state.write("a", json::array({3}));
        EXPECT_EQ(compact(holder), R"({"list":[1,2]})") << c.name;
        EXPECT_EQ(compact(state.get("a")), c.type == ReducerType::append ? "[1,3]" : "[3]")
            << c.name;
    }
}

// Whatever a reducer of the application's own returns, the channel keeps a value of its own: a
// view into the value written is copied, and so is a reference into a table the reducer
// shares, which a later write must not write through.
TEST(GraphStateTest, AReducersViewOrReferenceIsKeptAsAValueOfTheChannelsOwn) {
    // The inner reducer returns a subscript of the incoming document. The looked_up reducer
    // returns a subscript of a table that the lambda shares through a shared_ptr. Each result must
    // be stored as the channel's own value, so later changes to written or to the table do not
    // show in the channel.
    GraphState state;
    state.init_channel(
        "inner", ReducerType::custom,
        [](const json&, const json& incoming) { return incoming["value"]; }, json());
    auto table = std::make_shared<json>(json{{"k1", "one"}, {"k2", "two"}});
    state.init_channel(
        "looked_up", ReducerType::custom,
        [table](const json&, const json& incoming) {
            return (*table)[incoming.get<std::string>()];
        },
        json());

    json written = json{{"value", json{{"n", 1}}}};
    state.write("inner", written);
    // Changing the caller's document after the write must not change the stored {"n":1}.
    written["value"]["n"] = 2;
    EXPECT_EQ(compact(state.get("inner")), R"({"n":1})");

    GraphState branch;
    branch.share_from(state);  // the channel's value is shared: the write replaces it
    state.write("looked_up", json("k2"));
    state.write("looked_up", json("k1"));  // the value is the state's alone: replaced in place
    // The second write replaced the value in place, yet the table's k2 entry, which the first
    // lookup returned, still reads "two".
    EXPECT_EQ(compact(*table), R"({"k1":"one","k2":"two"})");
    (*table)["k1"] = "uno";
    // The channel keeps "one" after the table's k1 entry changes, so the second result is not tied
    // to the table either.
    EXPECT_EQ(compact(state.get("looked_up")), R"("one")");
    EXPECT_EQ(compact(*table), R"({"k1":"uno","k2":"two"})");
}

// Owners of their own document are taken; the results are those of copying writes.
TEST(GraphStateTest, MovedValuesMergeAsCopiedOnes) {
    // Moving a freshly parsed document into write must give the same result as passing a const
    // one, for append and overwrite alike. The cases cover splicing only one level deep ([1,[2]]
    // stays nested), a current value that is not a list being dropped, and null or {} pushed as
    // single elements.
    struct Case {
        const char* initial;
        const char* incoming;
        const char* appended;
    };
    const std::vector<Case> cases = {
        {"[]", "[1,[2]]", "[1,[2]]"}, {"null", "[1]", "[1]"},   {"\"x\"", "[1]", "[1]"},
        {"[0]", "[1]", "[0,1]"},      {"[]", "null", "[null]"}, {"[]", "{}", "[{}]"},
        {"[]", "[]", "[]"},
    };
    for (const Case& c : cases) {
        GraphState copied;
        GraphState moved;
        for (GraphState* state : {&copied, &moved}) {
            state->init_channel("a", ReducerType::append, append_reducer(), json::parse(c.initial));
            // o is an overwrite channel with the same initial value, so both reducers meet each
            // case.
            declare(*state, "o", json::parse(c.initial));
        }
        const json incoming = json::parse(c.incoming);
        copied.write("a", incoming);
        copied.write("o", incoming);
        moved.write("a", json::parse(c.incoming));
        moved.write("o", json::parse(c.incoming));
        EXPECT_EQ(compact(moved.get("a")), c.appended) << c.initial << " + " << c.incoming;
        EXPECT_EQ(moved.serialize(), copied.serialize()) << c.initial << " + " << c.incoming;
    }
}

// take_serialized gives what serialize gives; its values outlive the state and can be changed
// and copied like any other.
TEST(GraphStateTest, TakenSerializedFormIsTheSerializedOneAndOutlivesTheState) {
    // Both live outside the block, so they are used after the state has been destroyed.
    json taken;
    json copy;
    {
        GraphState state;
        state.init_channel("messages", ReducerType::append, append_reducer(), json::array());
        declare(state, "plan", json("p"));
        declare(state, "empty");
        state.write("messages", json::parse(R"([{"role":"user","content":"hi"}])"));
        state.write("plan", json::parse(R"({"steps":[1,2]})"));
        const json serialized = state.serialize();
        // Called after serialize on the same state, and must give the same document.
        taken = state.take_serialized();
        EXPECT_EQ(taken, serialized);
    }
    // The expected text below shows that pushing through list, made from taken's non-const
    // subscript, changes taken's messages value.
    json list = taken["channels"]["messages"]["value"];
    list.push_back(json::parse(R"({"role":"assistant","content":"hello"})"));
    taken["channels"]["plan"]["value"]["steps"].push_back(json(3));
    // copy is made before taken is cleared, and must still hold every change afterwards.
    copy = taken;
    taken = json();
    EXPECT_EQ(compact(copy),
              R"({"channels":{"empty":{"value":null,"version":0},"messages":{"value":)"
              R"([{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}],)"
              R"("version":1},"plan":{"value":{"steps":[1,2,3]},"version":2}},)"
              R"("global_version":2})");
}

// The state of the SharedValues tests below: an append list, an overwrite object and a
// custom channel keeping the larger number, each written once.
void declare_shared_kinds(GraphState& state) {
    // The batch stamps list with version 1, doc with 2 and max with 3. The max reducer keeps the
    // larger of the current and incoming numbers.
    state.init_channel("list", ReducerType::append, append_reducer(), json::array());
    declare(state, "doc");
    state.init_channel(
        "max", ReducerType::custom,
        [](const json& current, const json& incoming) {
            return current.get<int>() > incoming.get<int>() ? current : incoming;
        },
        json(0));
    state.apply_writes(
        {{"list", json::array({1, 2})}, {"doc", json{{"k", "v"}}}, {"max", json(5)}});
}

// Puts the channel's value handle into kept and returns the document behind it. kept keeps that
// document alive for the caller, so if two calls give the same address, the two states share one
// value.
const json& shared_document(const GraphState& state, const std::string& name,
                            detail::SharedValue& kept) {
    kept = detail::state_internals::shared_value(state, name).value;
    return *kept;
}

// A state made with share_from is what a state declared alike and restored from the source's
// snapshot is, and writes to either, by any form of write, never reach the other.
TEST(GraphStateSharedValues, WritesToOneOfTwoSharingStatesNeverReachTheOther) {
    using Write = std::function<void(GraphState&)>;
    struct Case {
        const char* name;
        Write write;
    };
    // Each case writes in one way: appending a single value or a list, overwriting through write
    // or through apply_writes, a custom reducer, restore, or take_serialized with its result
    // discarded.
    const std::vector<Case> cases = {
        {"append", [](GraphState& s) { s.write("list", json(3)); }},
        {"append moved", [](GraphState& s) { s.write("list", json::array({3})); }},
        {"overwrite",
         [](GraphState& s) {
             s.write("doc", json{{"k", "w"}});
         }},
        {"overwrite moved",
         [](GraphState& s) {
             s.apply_writes({{"doc", json(7)}});
         }},
        {"custom", [](GraphState& s) { s.write("max", json(9)); }},
        {"restore",
         [](GraphState& s) {
             s.restore(json::parse(R"({"channels":{"list":{"value":[0],"version":1}}})"));
         }},
        {"take_serialized", [](GraphState& s) { (void)s.take_serialized(); }},
    };
    for (const Case& c : cases) {
        // Both directions are tried: the source is written while the branch watches, and the
        // branch is written while the source watches.
        for (const bool source_writes : {false, true}) {
            GraphState source;
            declare_shared_kinds(source);
            GraphState branch;
            // share_from replaces this channel: afterwards the branch's names equal the source's.
            declare(branch, "only in the branch");
            branch.share_from(source);
            GraphState restored;
            declare_shared_kinds(restored);
            // restored holds its own copy of the same values and is the reference for how a state
            // of its own behaves.
            restored.restore(source.serialize());
            EXPECT_EQ(branch.serialize(), restored.serialize()) << c.name;
            EXPECT_EQ(branch.channel_names(), source.channel_names()) << c.name;

            const std::string before = compact(source.serialize());
            GraphState& written = source_writes ? source : branch;
            GraphState& other = source_writes ? branch : source;
            c.write(written);
            // The other state's serialized form must be exactly what it was before the write.
            EXPECT_EQ(compact(other.serialize()), before) << c.name << source_writes;
            // The one written merges as a state of its own would.
            c.write(restored);
            // The same write applied to restored must give the same result as on the written
            // state.
            EXPECT_EQ(written.serialize(), restored.serialize()) << c.name << source_writes;
        }
    }
}

// A write copies a value only while another holder shares it: once the sharing state is gone,
// writes change the value in place again, and a document handed out stays as it was.
TEST(GraphStateSharedValues, AWriteCopiesAValueOnlyWhileItIsShared) {
    GraphState source;
    declare_shared_kinds(source);
    detail::SharedValue list;
    detail::SharedValue doc;
    {
        GraphState branch;
        branch.share_from(source);
        detail::SharedValue branch_list;
        // Right after share_from, both states point to the same document.
        EXPECT_EQ(&shared_document(branch, "list", branch_list),
                  &shared_document(source, "list", list));
        branch.write("list", json(3));
        // The branch's write gives it a new document, while list still holds the old one,
        // unchanged.
        EXPECT_NE(&shared_document(branch, "list", branch_list), list.get());
        EXPECT_EQ(compact(*list), "[1,2]");
    }
    // Once the branch is gone, source and the handle hold the document; dropping the handle leaves
    // source alone with it.
    const json* const before = &shared_document(source, "list", list);
    list = detail::SharedValue();
    source.write("list", json(4));
    EXPECT_EQ(&shared_document(source, "list", list), before);  // in place: nobody shares it
    // The call above took the handle again, so list shows the in-place append.
    EXPECT_EQ(compact(*list), "[1,2,4]");

    // A handed-out document is kept as it was while it is held.
    const std::uint64_t version = detail::state_internals::shared_value(source, "doc").version;
    // While doc holds its document, and list holds the one taken above, writes to both channels
    // must give the state new documents and leave the held ones as they were.
    shared_document(source, "doc", doc);
    source.write("doc", json{{"k", "w"}});
    source.write("list", json(5));
    EXPECT_EQ(compact(*doc), R"({"k":"v"})");
    EXPECT_EQ(compact(*list), "[1,2,4]");
    // doc got version 2 from the batch in declare_shared_kinds.
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(compact(source.get("list")), "[1,2,4,5]");
    // An undeclared name gives an empty handle.
    EXPECT_EQ(detail::state_internals::shared_value(source, "missing").value.get(), nullptr);
    source.share_from(source);  // nothing to do
    EXPECT_EQ(compact(source.get("doc")), R"({"k":"w"})");
}

// Four writers each apply 200 two-write batches while a reader takes snapshots. Each batch appends
// one element to log and then writes last. A consistent snapshot therefore has a global version
// twice the log length, and log's version one below it. A snapshot taken between the two writes of
// a batch would fail this check.
TEST(GraphStateConcurrency, ConcurrentWritersAndReadersSeeConsistentVersions) {
    constexpr int kWriters = 4;
    constexpr int kWritesEach = 200;
    GraphState state;
    state.init_channel("log", ReducerType::append, append_reducer(), json::array());
    declare(state, "last");

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&state, w] {
            for (int i = 0; i < kWritesEach; ++i) {
                state.apply_writes({{"log", json(w)}, {"last", json(i)}});
            }
        });
    }
    std::vector<std::string> failures;
    threads.emplace_back([&state, &failures] {
        for (int i = 0; i < 200; ++i) {
            const json snapshot = state.serialize();
            const std::uint64_t global =
                json_value_or<std::uint64_t>(snapshot, "global_version", 0);
            const json channels = snapshot["channels"];
            const std::uint64_t log_version =
                json_value_or<std::uint64_t>(channels["log"], "version", 0);
            const std::size_t log_size = channels["log"]["value"].size();
            // Each batch appends one element and then writes "last".
            if (global != 2 * log_size || (log_size > 0 && log_version != global - 1)) {
                failures.push_back(snapshot.dump(-1).substr(0, 200));
            }
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(state.get("log").size(), static_cast<std::size_t>(kWriters * kWritesEach));
    // Two writes per batch, so the global version is 1600, and last was written by the final
    // write.
    EXPECT_EQ(state.global_version(), static_cast<std::uint64_t>(2 * kWriters * kWritesEach));
    EXPECT_EQ(state.channel_version("last"), state.global_version());
}

// An owner that writes its channels in place while another thread branches it, reads the
// branch and drops it, then waits for two more writes without touching the owner: each
// in-place write comes after the branch's reads of the document (which a thread sanitizer
// checks), and every branch sees a state the owner had.
TEST(GraphStateConcurrency, AnOwnerWritesInPlaceWhileAnotherThreadBranchesAndDropsIt) {
    constexpr int kWrites = 500;
    GraphState owner;
    owner.init_channel("list", ReducerType::append, append_reducer(), json::array());
    declare(owner, "last", json(-1));
    // Each written by one thread and read by the other: relaxed, so that they order nothing.
    std::atomic<int> written{0};
    std::atomic<int> branched{0};
    std::vector<std::string> failures;
    // Loops until all writes are done. Each round makes a branch and checks that its list reads
    // 0,1,2 in order. last must equal the list's final number, or the one before it, because the
    // owner writes list before last. With an empty list, the initial -1 matches the first case.
    std::thread brancher([&owner, &written, &branched, &failures] {
        while (written.load(std::memory_order_relaxed) < kWrites) {
            {
                GraphState branch;
                branch.share_from(owner);
                int expected = 0;
                bool in_order = true;
                branch.read("list", [&](const json& list) {
                    for (const json& element : list) {
                        in_order = in_order && element == json(expected++);
                    }
                });
                const int last = branch.get("last").get<int>();
                // "list" is written before "last", with the same number.
                if (!in_order || (last != expected - 1 && last != expected - 2)) {
                    failures.push_back(compact(branch.serialize()).substr(0, 200));
                }
            }
            // Read before the owner may go on, so that the two more writes always come.
            const int seen = written.load(std::memory_order_relaxed);
            branched.fetch_add(1, std::memory_order_relaxed);
            // Waits for two more writes, capped at kWrites so the loop ends after the last write.
            while (written.load(std::memory_order_relaxed) <
                   (seen + 2 < kWrites ? seen + 2 : kWrites)) {
                std::this_thread::yield();
            }
        }
    });
    // The owner writes each number to list and then to last, and only then publishes the count of
    // finished writes.
    for (int i = 0; i < kWrites; ++i) {
        // Every tenth write waits for one more branch, so that branches and writes interleave.
        while (i % 10 == 0 && branched.load(std::memory_order_relaxed) <= i / 10) {
            std::this_thread::yield();
        }
        owner.write("list", json(i));
        owner.write("last", json(i));
        written.store(i + 1, std::memory_order_relaxed);
    }
    brancher.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(owner.get("list").size(), static_cast<std::size_t>(kWrites));
}

// Branches of one state, made, read and written on several threads at once, each see the
// source's values and their own writes only; the source is unchanged.
TEST(GraphStateConcurrency, BranchesOfOneStateOnSeveralThreadsStayApart) {
    constexpr int kThreads = 8;
    GraphState source;
    declare_shared_kinds(source);
    const std::string before = compact(source.serialize());
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread makes 50 branches. Every branch must see the source's [1,2] and {"k":"v"},
        // and after its own writes see [1,2,t] and t, whatever other threads do to their branches.
        threads.emplace_back([&source, &results, t] {
            std::string out;
            for (int round = 0; round < 50; ++round) {
                GraphState branch;
                branch.share_from(source);
                std::string seen;
                branch.read("list", [&seen](const json& list) {
                    for (const json& element : list) seen += compact(element);
                });
                const json copy = branch.get("doc");
                branch.write("list", json(t));
                branch.write("doc", json(t));
                out = seen + compact(copy) + compact(branch.get("list")) +
                      compact(branch.serialize()["channels"]["doc"]["value"]);
            }
            results[static_cast<std::size_t>(t)] = std::move(out);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        // Only the last round's string is kept: the list elements seen, the doc copy, the list
        // after the append, and doc after the overwrite.
        EXPECT_EQ(results[static_cast<std::size_t>(t)], "12" + std::string(R"({"k":"v"})") +
                                                            "[1,2," + std::to_string(t) + "]" +
                                                            std::to_string(t));
    }
    // No branch's write may have reached the source.
    EXPECT_EQ(compact(source.serialize()), before);
}

}  // namespace
}  // namespace kestrune::graph
