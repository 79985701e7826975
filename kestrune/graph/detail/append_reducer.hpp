#pragma once

#include <kestrune/core/json.hpp>
#include <kestrune/graph/reducer.hpp>

namespace kestrune::graph::detail {

// The built-in "append" reducer. A current value that is not a list is discarded; a list
// incoming is spliced in element by element, anything else (null included) is appended as one
// element.
json append_reducer(const json& current, const json& incoming);

// Makes `list` what append_reducer(list, incoming) returns, without copying what it holds.
void append_in_place(json& list, const json& incoming);

// Whether fn is append_reducer itself, and not a reducer registered under its name later.
bool is_append_reducer(const ReducerFn& fn);

}  // namespace kestrune::graph::detail
