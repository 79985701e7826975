#pragma once

#include <kestrune/graph/checkpoint.hpp>

namespace kestrune::graph::detail {

// Throws std::runtime_error "Corrupt checkpoint '<id>': <field> is <problem>" when the
// checkpoint's channel_values cannot be the state it saved, since restoring it would start
// from a blank state and lose the thread's writes without a word:
// - channel_values null ("missing") or not an object;
// - "channels" missing, unless "global_version" is 0 (what a graph without channels saves),
//   or not an object;
// - "global_version" missing, or not a version ("not an unsigned integer");
// - a channel entry's "version", where present, not a version (the field names the channel).
// A version is an integer from 0 to 2^64 - 1, or a real with such a value (7.0 reads as 7).
// What the restore reads leniently still passes: "channels": {}, entries that are not
// objects or have no "version", channels the graph does not declare.
void check_stored_state(const Checkpoint& checkpoint);

}  // namespace kestrune::graph::detail
