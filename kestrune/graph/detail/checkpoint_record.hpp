#pragma once

#include <kestrune/core/json.hpp>
#include <kestrune/graph/checkpoint.hpp>

namespace kestrune::graph::detail {

// A copy of every member of `record` but channel_values, which is not copied: the checkpoint
// holds `channel_values` instead.
Checkpoint with_channel_values(const Checkpoint& record, json channel_values);

}  // namespace kestrune::graph::detail
