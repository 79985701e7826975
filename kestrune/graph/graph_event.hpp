#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::graph {

enum class GraphEventType : std::int32_t {
    node_start = 0,    // a node attempt starts; also the engine's routing and send notices
    node_end = 1,      // a node finished successfully
    token = 2,         // one streamed model token
    state_update = 3,  // a channel write, or a snapshot of the whole state
    interrupt = 4,     // the run paused before or after a node
    node_error = 5,    // a node attempt failed
};

// A bit set choosing which gated events a run delivers; combine bits with `|`. Token events
// are never gated, and the bits 0x02, 0x20, 0x40 and 0x80 select nothing.
enum class StreamMode : std::uint8_t {
    lifecycle = 0x01,        // node start and end, the final node error, interrupts
    state_snapshots = 0x04,  // the whole state after every super-step
    channel_writes = 0x08,   // one event per channel write of a node result
    debug = 0x10,            // routing and send notices, errors of attempts that will be retried
    all = 0xff,
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr StreamMode operator&(StreamMode a, StreamMode b) {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}

// True when `mode` holds the bit of `gate`.
constexpr bool selects(StreamMode mode, StreamMode gate) {
    return (mode & gate) != static_cast<StreamMode>(0);
}

// One event delivered to a run's callback. `node` is a node's name or one of the pseudo-node
// names of the engine's notices; the shape of `data` depends on the event (event_data.hpp).
struct KESTRUNE_API GraphEvent {
    GraphEventType type = GraphEventType::node_start;
    std::string node{};
    json data{};
};

// Called synchronously by the code that emits the event, without any lock; with a worker pool
// it is called from several threads at once. An exception it throws propagates to the emitter.
using GraphEventCallback = std::function<void(const GraphEvent&)>;

// Whether a run with `callback` (null or empty meaning none) and `mode` delivers an event
// behind `gate`.
inline bool delivers(const GraphEventCallback* callback, StreamMode mode, StreamMode gate) {
    return callback != nullptr && *callback && selects(mode, gate);
}

}  // namespace kestrune::graph
