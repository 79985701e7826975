/*
 * Checks the text form of checkpoint phases, the shape of generated checkpoint ids, the default
 * checkpoint record, and the conversion between a NodeResult and a PendingWrite. A PendingWrite
 * stores a result as three JSON parts (writes, command, sends), and the tests compare their
 * compact dumps with expected text. Each result is then read back and compared with the original
 * through expect_same_result. Reading back is lenient: parts of the wrong kind become defaults and
 * never throw.
 */
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_phase.hpp>
#include <kestrune/graph/detail/wall_clock.hpp>
#include <kestrune/graph/pending_write.hpp>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint_fixtures.hpp"

using kestrune::graph::detail::wall_clock_ms;

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::expect_same_result;

// Each phase must keep its integer value, print as its name and parse back to itself. Integers
// outside 0 to 4, such as 5, 100 or -1, print as "unknown".
TEST(CheckpointPhaseTest, TextFormsRoundTrip) {
    struct Case {
        CheckpointPhase phase;
        int value;
        std::string text;
    };
    const std::vector<Case> phases = {
        {CheckpointPhase::before, 0, "before"},
        {CheckpointPhase::after, 1, "after"},
        {CheckpointPhase::completed, 2, "completed"},
        {CheckpointPhase::node_interrupt, 3, "node_interrupt"},
        {CheckpointPhase::updated, 4, "updated"},
    };
    // Pins the enum to the size of int, so casting 100 or -1 to it keeps the value rather than
    // truncating it.
    static_assert(sizeof(CheckpointPhase) == sizeof(int));
    for (const auto& [phase, value, text] : phases) {
        EXPECT_EQ(static_cast<int>(phase), value);
        EXPECT_EQ(std::string(to_string(phase)), text);
        EXPECT_EQ(parse_checkpoint_phase(text), phase) << text;
    }
    for (int value : {5, 100, -1}) {
        EXPECT_STREQ(to_string(static_cast<CheckpointPhase>(value)), "unknown") << value;
    }
}

// Parsing matches the exact name only, so case changes, surrounding spaces and near names fail.
// "unknown" is also rejected, even though to_string prints it. The error message must quote the
// rejected text inside a fixed prefix.
TEST(CheckpointPhaseTest, ParseRejectsAnyOtherText) {
    for (const std::string text : {"Completed", "", "unknown", " before", "after ", "update"}) {
        try {
            parse_checkpoint_phase(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "parse_checkpoint_phase: unknown phase '" + text + "'");
        }
    }
}

// Only lowercase hex passes, so an id with uppercase digits fails the test.
bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Checks the canonical 8-4-4-4-12 form: 36 characters with dashes at positions 8, 13, 18 and 23.
// Across 200 ids, set insertion must never report a repeat.
TEST(CheckpointIdTest, IdsAreVersion4ShapedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = Checkpoint::generate_id();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t pos = 0; pos < id.size(); ++pos) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                EXPECT_EQ(id[pos], '-') << id;
            } else {
                EXPECT_TRUE(is_lower_hex(id[pos])) << id;
            }
        }
        // This is the version digit.
        EXPECT_EQ(id[14], '4') << id;
        // This is the variant digit, which must be one of 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

// In a default record the JSON fields are null rather than empty objects, and the phase is
// completed.
TEST(CheckpointTest, DefaultRecord) {
    const Checkpoint checkpoint;
    EXPECT_EQ(checkpoint.phase, CheckpointPhase::completed);
    EXPECT_TRUE(checkpoint.channel_values.is_null());
    EXPECT_TRUE(checkpoint.metadata.is_null());
    EXPECT_TRUE(checkpoint.id.empty());
    EXPECT_TRUE(checkpoint.thread_id.empty());
    EXPECT_TRUE(checkpoint.parent_id.empty());
    EXPECT_TRUE(checkpoint.current_node.empty());
    EXPECT_TRUE(checkpoint.next_nodes.empty());
    EXPECT_TRUE(checkpoint.barrier_state.empty());
}

// Covers two sends to the same node, an update with an empty channel and a null value, and a
// nested array value, so duplicates and empty names survive the round trip.
NodeResult full_result() {
    NodeResult result;
    result.writes = {{"messages", json::array({json{{"role", "user"}}})}, {"count", json(2)}};
    result.command = Command{"next", {{"flag", json(true)}, {"", json()}}};
    result.sends = {{"worker", json{{"task", 1u}}}, {"worker", json(-3)}};
    return result;
}

TEST(PendingWriteTest, ShapesOfTheJsonParts) {
    struct Case {
        const char* name;
        NodeResult result;
        std::string writes;
        std::string command;
        std::string sends;
    };
    // A command that is present but empty dumps as an object with an empty goto and no updates. A
    // missing command dumps as null, so the two stay distinguishable.
    NodeResult empty_jump;
    empty_jump.command = Command{};
    const std::vector<Case> cases = {
        {"empty result", NodeResult{}, "[]", "null", "[]"},
        {"command with empty goto and no updates", empty_jump, "[]",
         R"({"goto_node":"","updates":[]})", "[]"},
        {"everything", full_result(),
         R"([{"channel":"messages","value":[{"role":"user"}]},{"channel":"count","value":2}])",
         R"({"goto_node":"next","updates":[{"channel":"flag","value":true},{"channel":"","value":null}]})",
         R"([{"target_node":"worker","input":{"task":1}},{"target_node":"worker","input":-3}])"},
    };
    for (const Case& c : cases) {
        // dump(-1) gives compact output with no whitespace, matching the expected strings exactly.
        const PendingWrite write = pending_write_from_result("s1:a", "ref", "a", c.result, 1);
        EXPECT_EQ(write.writes.dump(-1), c.writes) << c.name;
        EXPECT_EQ(write.command.dump(-1), c.command) << c.name;
        EXPECT_EQ(write.sends.dump(-1), c.sends) << c.name;
        expect_same_result(result_from_pending_write(write), c.result);
    }
}

TEST(PendingWriteTest, CopiesIdentityStepTimeAndValues) {
    NodeResult result = full_result();
    const std::int64_t before = wall_clock_ms();
    const PendingWrite write = pending_write_from_result("s7:llm", "task-ref", "llm", result, 7);
    const std::int64_t after = wall_clock_ms();
    EXPECT_EQ(write.task_id, "s7:llm");
    EXPECT_EQ(write.task_ref, "task-ref");
    EXPECT_EQ(write.node, "llm");
    EXPECT_EQ(write.step, 7);
    EXPECT_GE(write.timestamp_ms, before);
    EXPECT_LE(write.timestamp_ms, after);

    // The record holds copies: later changes to the result do not reach it, nor the reverse.
    result.writes[1].value = json(99);
    NodeResult read_back = result_from_pending_write(write);
    expect_same_result(read_back, full_result());
    // Editing a read-back copy must not alter the record either, so a second read still equals the
    // original.
    read_back.sends[0].input["task"] = 5;
    expect_same_result(result_from_pending_write(write), full_result());
}

// Malformed parts decay to defaults. For example, the element 3 and the element with channel 7
// become writes with an empty channel and null value. An element missing its value gets null, and
// a send "x" becomes an empty target with null input. A command that is a string means no command,
// while any object gives a present command with fields defaulted. A non-string goto stays empty,
// yet its well-formed updates are kept.
TEST(PendingWriteTest, LenientReadBack) {
    struct Case {
        const char* name;
        const char* writes;
        const char* command;
        const char* sends;
        NodeResult expected;
    };
    NodeResult one_nameless_write;
    one_nameless_write.writes = {{"", json(1u)}};
    NodeResult malformed_elements;
    malformed_elements.writes = {{"", json()}, {"", json()}, {"c", json()}};
    malformed_elements.sends = {{"", json()}, {"", json(2u)}};
    NodeResult engaged_empty;
    engaged_empty.command = Command{};
    NodeResult command_lenient;
    command_lenient.command = Command{"", {{"x", json(1u)}}};
    const std::vector<Case> cases = {
        {"command is a string", "[]", R"("goto")", "[]", NodeResult{}},
        {"writes stored as an object", R"({"channel":"a","value":1})", "null", "[]", NodeResult{}},
        {"only a value", R"([{"value":1}])", "null", "[]", one_nameless_write},
        {"elements of the wrong kind", R"([3,{"channel":7,"value":null},{"channel":"c"}])", "null",
         R"(["x",{"target_node":false,"input":2}])", malformed_elements},
        {"empty command object", "[]", "{}", "{}", engaged_empty},
        {"null updates", "[]", R"({"goto_node":null,"updates":null})", "null", engaged_empty},
        {"updates not a list", "[]", R"({"updates":{"channel":"x"}})", "[]", engaged_empty},
        {"goto of the wrong kind", "[]", R"({"goto_node":1,"updates":[{"channel":"x","value":1}]})",
         "[]", command_lenient},
        {"parts not lists", "null", "[]", "5", NodeResult{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the three JSON parts are set, so read-back depends on nothing else in the record.
        PendingWrite write;
        write.writes = json::parse(c.writes);
        write.command = json::parse(c.command);
        write.sends = json::parse(c.sends);
        expect_same_result(result_from_pending_write(write), c.expected);
    }
}

}  // namespace
}  // namespace kestrune::graph
