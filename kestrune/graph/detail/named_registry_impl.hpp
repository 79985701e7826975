/*
 * Lookup returns the stored function by value, listing sorts the keys, and insertion overwrites,
 * all over the one entries_ map.
 */
#pragma once

// The members of NamedRegistry, for the source files that instantiate it explicitly.

#include <stdexcept>
#include <utility>

#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/named_registry.hpp>

namespace kestrune::graph {

template <class Fn>
Fn NamedRegistry<Fn>::get(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) {
        // The message lists the registered names, sorted and capped by join_names, so the caller
        // sees what was available.
        throw std::runtime_error(detail::unknown_name_message(wording_, name, names()));
    }
    return it->second;
}

template <class Fn>
std::vector<std::string> NamedRegistry<Fn>::names() const {
    return detail::sorted_keys(entries_);
}

template <class Fn>
void NamedRegistry<Fn>::put(const std::string& name, Fn fn) {
    // operator[] replaces an entry already under that name.
    entries_[name] = std::move(fn);
}

}  // namespace kestrune::graph
