#include <kestrune/graph/reducer_registry.hpp>

#include <stdexcept>
#include <utility>

#include <kestrune/graph/detail/name_list.hpp>

namespace kestrune::graph {

namespace {

json overwrite(const json& /*current*/, const json& incoming) {
    return json(incoming);
}

// A current value that is not a list is discarded; a list incoming is spliced in element by
// element, anything else (null included) is appended as one element.
json append(const json& current, const json& incoming) {
    json result = current.is_array() ? json(current) : json::array();
    if (incoming.is_array()) {
        for (const auto& element : incoming) result.push_back(element);
    } else {
        result.push_back(incoming);
    }
    return result;
}

}  // namespace

ReducerRegistry& ReducerRegistry::instance() {
    static ReducerRegistry registry;
    return registry;
}

ReducerRegistry::ReducerRegistry() {
    register_reducer("overwrite", overwrite);
    register_reducer("append", append);
}

void ReducerRegistry::register_reducer(const std::string& name, ReducerFn fn) {
    reducers_[name] = std::move(fn);
}

ReducerFn ReducerRegistry::get(const std::string& name) const {
    const auto it = reducers_.find(name);
    if (it == reducers_.end()) {
        throw std::runtime_error(
            "Unknown reducer: '" + name + "'. Available: " + join_names(names()) +
            ". Register a custom reducer before compile via "
            "ReducerRegistry::instance().register_reducer(name, fn). See docs/troubleshooting.md "
            "\"Unknown reducer\".");
    }
    return it->second;
}

std::vector<std::string> ReducerRegistry::names() const {
    return sorted_keys(reducers_);
}

}  // namespace kestrune::graph
