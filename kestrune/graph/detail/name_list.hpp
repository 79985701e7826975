#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <kestrune/graph/named_registry.hpp>

namespace kestrune::graph {

// The keys of a map keyed by string, sorted ascending by byte-wise comparison.
template <class Map>
std::vector<std::string> sorted_keys(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The names joined with ", ", as listed in error messages.
std::string join_names(const std::vector<std::string>& names);

// The text for a name that a registry does not hold, worded as RegistryWording shows;
// `after_name` follows the quoted name (the node that refers to a node type, for instance).
std::string unknown_name_message(const RegistryWording& wording, const std::string& name,
                                 const std::vector<std::string>& available,
                                 std::string_view after_name = {});

}  // namespace kestrune::graph
