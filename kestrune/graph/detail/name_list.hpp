#pragma once

#include <algorithm>
#include <string>
#include <vector>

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

}  // namespace kestrune::graph
