#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <kestrune/graph/reducer.hpp>

namespace kestrune::graph {

// The process-wide map from reducer name to reducer, holding the built-ins "overwrite" (the
// incoming value replaces the current one) and "append" (the incoming value, or each element
// of an incoming list, is appended to the current list).
//
// Takes no lock: registration must be finished before any lookup that needs the name and
// must not overlap lookups; lookups alone may run concurrently.
class ReducerRegistry {
  public:
    // Created on first use (from any thread) and kept until the process exits.
    static ReducerRegistry& instance();

    ReducerRegistry();

    // Adds the reducer, or replaces the one registered under that exact name.
    void register_reducer(const std::string& name, ReducerFn fn);

    // A copy of the registered reducer. Throws std::runtime_error listing the available
    // names when none is registered under name.
    ReducerFn get(const std::string& name) const;

    // Every registered name, sorted ascending byte-wise.
    std::vector<std::string> names() const;

  private:
    std::unordered_map<std::string, ReducerFn> reducers_;
};

}  // namespace kestrune::graph
