#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <kestrune/graph/named_registry.hpp>

namespace kestrune::graph::detail {

// The keys of a map keyed by string, sorted ascending by byte-wise comparison.
template <class Map>
std::vector<std::string> sorted_keys(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Error texts echo names that come from outside (topologies, model output, stores); these
// bounds keep such a text small whatever it is given.
inline constexpr std::size_t kMaxEchoedNameBytes = 200;
inline constexpr std::size_t kMaxListedNames = 50;

// The name as an error text echoes it: unchanged up to kMaxEchoedNameBytes bytes; a longer
// one is cut at or before that many bytes, never inside a UTF-8 sequence, and followed by
// "...[N more bytes]".
std::string echoed_name(std::string_view name);

// The names joined with ", ", as listed in error messages, each as echoed_name gives it; past
// kMaxListedNames names the rest is summed up as ", and N more".
std::string join_names(const std::vector<std::string>& names);

// The text for a name that a registry does not hold, worded as RegistryWording shows;
// `after_name` follows the quoted name (the node that refers to a node type, for instance).
std::string unknown_name_message(const RegistryWording& wording, const std::string& name,
                                 const std::vector<std::string>& available,
                                 std::string_view after_name = {});

}  // namespace kestrune::graph::detail
