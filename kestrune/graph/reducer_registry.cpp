#include <kestrune/graph/reducer_registry.hpp>

#include <utility>

#include <kestrune/graph/detail/named_registry_impl.hpp>

namespace kestrune::graph {

template class NamedRegistry<ReducerFn>;

namespace {

constexpr RegistryWording kWording{"reducer", "reducer",
                                   "ReducerRegistry::instance().register_reducer(name, fn)"};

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

ReducerRegistry::ReducerRegistry() : NamedRegistry(kWording) {
    register_reducer("overwrite", overwrite);
    register_reducer("append", append);
}

void ReducerRegistry::register_reducer(const std::string& name, ReducerFn fn) {
    put(name, std::move(fn));
}

}  // namespace kestrune::graph
