#pragma once

#include <kestrune/graph/checkpoint.hpp>

namespace kestrune::graph {

// Throws std::runtime_error naming the checkpoint id and the field when the checkpoint's
// channel_values cannot be the state it saved: neither null nor an object, a "channels" that
// is not an object, or a "global_version" that is neither null nor an unsigned integer.
// Restoring such a record would start from a blank state and lose the thread's writes without
// a word. What the restore reads leniently passes: null (a record saved without a state),
// absent members and odd channel entries.
void check_stored_state(const Checkpoint& checkpoint);

}  // namespace kestrune::graph
