#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kestrune/core/export.hpp>

namespace kestrune::graph {

// How a registry words the std::runtime_error for a name it does not hold:
//   "Unknown <kind>: '<name>'. Available: <names>. Register a custom <noun> before compile via
//   <register_call>. See docs/troubleshooting.md \"Unknown <kind>\"."
struct KESTRUNE_API RegistryWording {
    std::string_view kind;  // e.g. "reducer"; also the troubleshooting section's title
    std::string_view noun;  // e.g. "reducer"
    std::string_view
        register_call;  // e.g. "ReducerRegistry::instance().register_reducer(name, fn)"
};

// A map from exact name (case-sensitive, byte for byte) to a callable, the common part of the
// process-wide registries. Nothing is ever removed; lookups hand out copies, so a callable
// with state of its own keeps it per copy.
//
// Takes no lock: registration must be finished before any lookup that needs the name and must
// not overlap lookups; lookups alone may run concurrently.
//
// The library instantiates it for ReducerFn and ConditionFn, the callables of its two
// registries; get and names are defined there only.
template <class Fn>
class KESTRUNE_API NamedRegistry {
  public:
    // A copy of the callable registered under the name. Throws std::runtime_error listing the
    // available names when none is.
    Fn get(const std::string& name) const;

    // Every registered name, sorted ascending byte-wise.
    std::vector<std::string> names() const;

  protected:
    explicit NamedRegistry(RegistryWording wording) : wording_(wording) {}
    ~NamedRegistry() = default;

    // Adds the callable, or replaces the one registered under that exact name.
    void put(const std::string& name, Fn fn);

  private:
    RegistryWording wording_;
    std::unordered_map<std::string, Fn> entries_;
};

}  // namespace kestrune::graph
