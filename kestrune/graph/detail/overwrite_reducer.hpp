#pragma once

#include <kestrune/core/json.hpp>
#include <kestrune/graph/reducer.hpp>

namespace kestrune::graph {

// The built-in "overwrite" reducer: a copy of the incoming value replaces the current one.
json overwrite_reducer(const json& current, const json& incoming);

// Whether fn is overwrite_reducer itself, and not a reducer registered under its name later.
bool is_overwrite_reducer(const ReducerFn& fn);

}  // namespace kestrune::graph
