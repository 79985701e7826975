#pragma once

#include <string>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/named_registry.hpp>
#include <kestrune/graph/reducer.hpp>

namespace kestrune::graph {

// The process-wide map from reducer name to reducer, holding the built-ins "overwrite" (the
// incoming value replaces the current one) and "append" (the incoming value, or each element
// of an incoming list, is appended to the current list). get(name) throws std::runtime_error
// "Unknown reducer: ..." for a name not registered; names() lists them sorted.
class KESTRUNE_API ReducerRegistry : public NamedRegistry<ReducerFn> {
  public:
    // Created on first use (from any thread) and kept until the process exits.
    static ReducerRegistry& instance();

    ReducerRegistry();

    // Adds the reducer, or replaces the one registered under that exact name.
    void register_reducer(const std::string& name, ReducerFn fn);
};

}  // namespace kestrune::graph
