#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::graph {

// One value kept in a Store, addressed by a namespace (a list of text parts) and a key.
struct KESTRUNE_API StoreItem {
    std::vector<std::string> ns{};
    std::string key{};
    json value{};
    // Wall-clock milliseconds since the Unix epoch of the first and of the latest put.
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// A namespaced key-value store that nodes share across runs and threads.
//
// An item's identity is its namespace parts and its key: parts and keys may hold any text,
// "/" included, and never alias another address. Implementations must be safe to call from
// several threads at once. A missing item is never an error.
class KESTRUNE_API Store {
  public:
    virtual ~Store() = default;

    // Stores a copy of `value`, creating the item or replacing its value.
    virtual void put(const std::vector<std::string>& ns, const std::string& key,
                     const json& value) = 0;

    // A copy of the item, or empty when there is none.
    virtual std::optional<StoreItem> get(const std::vector<std::string>& ns,
                                         const std::string& key) const = 0;

    // Copies of the items whose namespace begins with the parts of `prefix` (whole parts; the
    // empty prefix matches every item), at most `limit` of them for a limit of 1 or more.
    virtual std::vector<StoreItem> search(const std::vector<std::string>& prefix,
                                          int limit) const = 0;

    // Removes the item; does nothing when there is none.
    virtual void delete_item(const std::vector<std::string>& ns, const std::string& key) = 0;

    // The distinct namespaces that hold items and begin with the parts of `prefix`.
    virtual std::vector<std::vector<std::string>> list_namespaces(
        const std::vector<std::string>& prefix) const = 0;
};

}  // namespace kestrune::graph
