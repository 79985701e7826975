/*
 * Items live in one ordered map keyed by an address tuple. put, get and delete_item build the
 * address before taking the lock, then make a single map lookup under it. search and
 * list_namespaces walk the whole map in address order, filtering each item by namespace prefix.
 */
#include <kestrune/graph/in_memory_store.hpp>

#include <algorithm>
#include <set>

#include <kestrune/graph/detail/wall_clock.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::wall_clock_ms;

InMemoryStore::Address InMemoryStore::address_of(const std::vector<std::string>& ns,
                                                 const std::string& key) {
    return Address{make_key(ns, key), ns, key};
}

void InMemoryStore::put(const std::vector<std::string>& ns, const std::string& key,
                        const json& value) {
    // Read before the lock, so a put that waits stamps the time it was called, and two racing puts
    // may be stored opposite to their stamps.
    const std::int64_t now = wall_clock_ms();
    Address address = address_of(ns, key);
    std::lock_guard lock(mutex_);
    // Find then emplace rather than insert_or_assign, so an existing item keeps its first stamp
    // and only its value and updated_at change.
    auto it = items_.find(address);
    if (it == items_.end()) {
        items_.emplace(std::move(address), StoreItem{ns, key, json(value), now, now});
        return;
    }
    it->second.value = value;
    it->second.updated_at = now;
}

std::optional<StoreItem> InMemoryStore::get(const std::vector<std::string>& ns,
                                            const std::string& key) const {
    const Address address = address_of(ns, key);
    std::lock_guard lock(mutex_);
    auto it = items_.find(address);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::vector<StoreItem> InMemoryStore::search(const std::vector<std::string>& prefix,
                                             int limit) const {
    std::vector<StoreItem> result;
    std::lock_guard lock(mutex_);
    for (const auto& [address, item] : items_) {
        if (!starts_with(item.ns, prefix)) continue;
        result.push_back(item);
        if (static_cast<int>(result.size()) >= limit) break;
    }
    return result;
}

void InMemoryStore::delete_item(const std::vector<std::string>& ns, const std::string& key) {
    const Address address = address_of(ns, key);
    std::lock_guard lock(mutex_);
    items_.erase(address);
}

std::vector<std::vector<std::string>> InMemoryStore::list_namespaces(
    const std::vector<std::string>& prefix) const {
    std::vector<std::vector<std::string>> result;
    std::set<std::vector<std::string>> seen;
    std::lock_guard lock(mutex_);
    for (const auto& [address, item] : items_) {
        if (!starts_with(item.ns, prefix)) continue;
        // The set is needed because one namespace's items need not be adjacent in joined-key
        // order. [a] with key "a" gives "a/a", [a, b] with key "c" gives "a/b/c", and [a] with key
        // "z" gives "a/z", so [a] is met, then [a, b], then [a] again.
        if (seen.insert(item.ns).second) result.push_back(item.ns);
    }
    return result;
}

std::size_t InMemoryStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::string InMemoryStore::ns_to_string(const std::vector<std::string>& ns) {
    std::string joined;
    for (std::size_t i = 0; i < ns.size(); ++i) {
        if (i > 0) joined += '/';
        joined += ns[i];
    }
    return joined;
}

std::string InMemoryStore::make_key(const std::vector<std::string>& ns, const std::string& key) {
    return ns_to_string(ns) + "/" + key;
}

bool InMemoryStore::starts_with(const std::vector<std::string>& ns,
                                const std::vector<std::string>& prefix) {
    // Comparing sizes first keeps std::equal from reading past the end of ns: [a] against prefix
    // [a, b] is false at once.
    return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace kestrune::graph
