/*
 * Implements the append reducer, which builds a new list from the current one through the in-place
 * form. is_append_reducer recognizes the built-in function inside a ReducerFn.
 */
#include <kestrune/graph/detail/append_reducer.hpp>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph::detail {

json append_reducer(const json& current, const json& incoming) {
    // E.g. current 5 and incoming [1,2] give [1,2].
    json result = current.is_array() ? json(current) : json::array();
    append_in_place(result, incoming);
    return result;
}

void append_in_place(json& list, const json& incoming) {
    using kestrune::detail::json_internals;
    if (!list.is_array()) list = json::array();
    if (incoming.is_array()) {
        // The walk covers the elements there when it starts, also when incoming is list itself;
        // incoming keeps their document alive.
        json_internals::for_each_element(json_internals::value_of(incoming),
                                         [&list](yyjson_mut_val* element) {
                                             list.push_back(json_internals::borrowed(element));
                                         });
    } else {
        // E.g. [1] and incoming 3 give [1,3].
        list.push_back(incoming);
    }
}

bool is_append_reducer(const ReducerFn& fn) {
    using Function = json (*)(const json&, const json&);
    // target yields null when fn holds a lambda or any other callable, so only this plain function
    // pointer matches.
    const Function* target = fn.target<Function>();
    return target != nullptr && *target == &append_reducer;
}

}  // namespace kestrune::graph::detail
