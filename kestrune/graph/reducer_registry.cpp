/*
 * Defines the process-wide reducer registry on top of NamedRegistry, which is instantiated
 * explicitly for ReducerFn here. The registry is seeded with the built-in "overwrite" and "append"
 * reducers at construction.
 */
#include <kestrune/graph/reducer_registry.hpp>

#include <utility>

#include <kestrune/graph/detail/append_reducer.hpp>
#include <kestrune/graph/detail/named_registry_impl.hpp>
#include <kestrune/graph/detail/overwrite_reducer.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::append_reducer;

// Explicit instantiation compiles the template members from named_registry_impl once, in this
// file.
template class NamedRegistry<ReducerFn>;

namespace {

constexpr RegistryWording kWording{"reducer", "reducer",
                                   "ReducerRegistry::instance().register_reducer(name, fn)"};

}  // namespace

ReducerRegistry& ReducerRegistry::instance() {
    // A function-local static is constructed exactly once, even when the first calls come from
    // several threads.
    static ReducerRegistry registry;
    return registry;
}

ReducerRegistry::ReducerRegistry() : NamedRegistry(kWording) {
    // Registering here means the built-ins exist before instance() first returns.
    register_reducer("overwrite", overwrite_reducer);
    register_reducer("append", append_reducer);
}

void ReducerRegistry::register_reducer(const std::string& name, ReducerFn fn) {
    put(name, std::move(fn));
}

}  // namespace kestrune::graph
