#include <kestrune/graph/detail/append_reducer.hpp>

namespace kestrune::graph {

json append_reducer(const json& current, const json& incoming) {
    json result = current.is_array() ? json(current) : json::array();
    append_in_place(result, incoming);
    return result;
}

void append_in_place(json& list, const json& incoming) {
    if (!list.is_array()) list = json::array();
    if (incoming.is_array()) {
        for (const auto& element : incoming) list.push_back(element);
    } else {
        list.push_back(incoming);
    }
}

bool is_append_reducer(const ReducerFn& fn) {
    using Function = json (*)(const json&, const json&);
    const Function* target = fn.target<Function>();
    return target != nullptr && *target == &append_reducer;
}

}  // namespace kestrune::graph
