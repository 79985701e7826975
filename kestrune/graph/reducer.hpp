#pragma once

#include <cstdint>
#include <functional>

#include <kestrune/core/json.hpp>

namespace kestrune::graph {

// The kind of a channel's reducer, derived from its name. Kept with the channel for
// information only: the reducer function alone decides how a write merges.
enum class ReducerType : std::int32_t {
    overwrite = 0,  // the reducer name is "overwrite"
    append = 1,     // the reducer name is "append"
    custom = 2,     // any other reducer name
};

// Merges one write into a channel: called as reducer(current, incoming), its result becomes
// the channel's value. Empty when default-constructed. Copies of a registered reducer are
// called from several runs and, with a worker pool, from several pool threads at once, so
// state that the copies share must be safe for that.
using ReducerFn = std::function<json(const json& current, const json& incoming)>;

}  // namespace kestrune::graph
