#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/node_result.hpp>

namespace kestrune::graph {

// The 64-bit FNV-1a hash of the value's compact JSON text, as 16 lowercase hexadecimal digits.
// A value that cannot be written as text (NaN, infinity, invalid UTF-8) hashes as the empty
// text does: "cbf29ce484222325".
KESTRUNE_API std::string hash_state_for_cache(const json& state);

// Remembers the result a node produced for a state, keyed by the node name and the state's
// hash (hash_state_for_cache of its JSON form). Caching is off for every node until enabled.
// Entries are kept until clear(); there is no size limit.
//
// The hash of the empty text is never looked up or stored: every state that cannot be written
// as text has it, so such states would share one entry and a node could be handed another
// state's result. A lookup with it counts as a miss.
//
// Thread-safe: one mutex guards everything, the counters and the size included.
class KESTRUNE_API NodeCache {
  public:
    // Adds the node to the enabled set or removes it; its entries stay either way.
    void set_enabled(const std::string& node, bool enabled);
    bool is_enabled(const std::string& node) const;

    // node + ":" + state_hash.
    static std::string make_key(const std::string& node, const std::string& state_hash);

    // For an enabled node, a copy of the entry (counted as a hit) or nothing (a miss); for any
    // other node nothing, and no counter changes.
    std::optional<NodeResult> lookup(const std::string& node, const std::string& state_hash) const;
    // For an enabled node, inserts the result or replaces the entry; otherwise does nothing.
    void store(const std::string& node, const std::string& state_hash, NodeResult result);
    // Removes every entry; the enabled set and the counters stay.
    void clear();

    std::size_t size() const;
    std::uint64_t hit_count() const;
    std::uint64_t miss_count() const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string> enabled_;
    // enabled_.size(), readable without the lock: a cache with no node enabled, as most are,
    // answers is_enabled without taking it.
    std::atomic<std::size_t> enabled_count_{0};
    std::unordered_map<std::string, NodeResult> entries_;
    mutable std::uint64_t hits_ = 0;
    mutable std::uint64_t misses_ = 0;
};

}  // namespace kestrune::graph
