/*
 * Pins the numbering of GraphEventType and the underlying types of both enums, and checks the
 * stream gates: selects reports whether a mode carries a gate's bit, and delivers also requires a
 * callback that is neither null nor empty. Modes are plain bit sets, so unused bits and the | and
 * & operators are tried as well.
 */
#include <kestrune/graph/graph_event.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace kestrune::graph {
namespace {

static_assert(std::is_same_v<std::underlying_type_t<StreamMode>, std::uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<GraphEventType>, std::int32_t>);
static_assert(static_cast<int>(GraphEventType::node_start) == 0 &&
              static_cast<int>(GraphEventType::node_end) == 1 &&
              static_cast<int>(GraphEventType::token) == 2 &&
              static_cast<int>(GraphEventType::state_update) == 3 &&
              static_cast<int>(GraphEventType::interrupt) == 4 &&
              static_cast<int>(GraphEventType::node_error) == 5);

// Builds a mode from any raw bits, including bits no named mode uses.
StreamMode mode_of(unsigned bits) {
    return static_cast<StreamMode>(bits);
}

// Which of the four gates each stream mode opens, as the bits of the gates it opens.
TEST(StreamModeTest, GatesOpenOnlyForTheirOwnBits) {
    const std::vector<StreamMode> gates = {StreamMode::lifecycle, StreamMode::state_snapshots,
                                           StreamMode::channel_writes, StreamMode::debug};
    struct Case {
        StreamMode mode;
        unsigned open;
    };
    // For example, 0xe2 sets only unused bits and opens nothing, and StreamMode::all is 0xff yet
    // opens just the four gate bits, 0x1d.
    const std::vector<Case> cases = {
        {mode_of(0x00), 0x00},
        {mode_of(0x02), 0x00},  // the unused bits select nothing
        {mode_of(0xe2), 0x00},
        {StreamMode::lifecycle, 0x01},
        {StreamMode::state_snapshots, 0x04},
        {StreamMode::channel_writes, 0x08},
        {StreamMode::debug, 0x10},
        {StreamMode::lifecycle | StreamMode::debug, 0x11},
        {StreamMode::lifecycle | StreamMode::channel_writes, 0x09},
        {StreamMode::lifecycle | mode_of(0x02), 0x01},
        {StreamMode::all, 0x1d},
        {StreamMode::all & StreamMode::state_snapshots, 0x04},
        {(StreamMode::lifecycle | StreamMode::debug) & StreamMode::debug, 0x10},
    };
    const GraphEventCallback callback = [](const GraphEvent&) {};
    // A default-constructed callback holds no target, so delivers must refuse it just as it
    // refuses a null pointer.
    const GraphEventCallback empty;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.mode));
        for (StreamMode gate : gates) {
            const bool open = (c.open & static_cast<unsigned>(gate)) != 0;
            EXPECT_EQ(selects(c.mode, gate), open);
            EXPECT_EQ(delivers(&callback, c.mode, gate), open);
            EXPECT_FALSE(delivers(&empty, c.mode, gate));
            EXPECT_FALSE(delivers(nullptr, c.mode, gate));
        }
    }
}

TEST(StreamModeTest, CombinationsAreStreamModes) {
    constexpr StreamMode mode = StreamMode::lifecycle | StreamMode::debug;
    static_assert(std::is_same_v<decltype(mode), const StreamMode>);
    EXPECT_EQ(static_cast<unsigned>(mode), 0x11u);
    EXPECT_EQ(static_cast<unsigned>(StreamMode::all), 0xffu);
    // Two modes with no bit in common give mode 0 under &.
    EXPECT_EQ(mode & StreamMode::state_snapshots, mode_of(0));
}

}  // namespace
}  // namespace kestrune::graph
