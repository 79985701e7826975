/*
 * Implements the overwrite reducer, which ignores the current value, and a check that recognizes
 * it inside a ReducerFn.
 */
#include <kestrune/graph/detail/overwrite_reducer.hpp>

namespace kestrune::graph {

json overwrite_reducer(const json& /*current*/, const json& incoming) {
    return json(incoming);
}

bool is_overwrite_reducer(const ReducerFn& fn) {
    using Function = json (*)(const json&, const json&);
    // Only a plain function pointer to overwrite_reducer matches; a lambda or other callable
    // yields null here.
    const Function* target = fn.target<Function>();
    return target != nullptr && *target == &overwrite_reducer;
}

}  // namespace kestrune::graph
