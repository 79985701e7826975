#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/store.hpp>

namespace kestrune::graph {

// A Store held in process memory behind one mutex that every operation takes for its whole
// length. Items are kept, and returned by search, in the byte order of their joined key
// (make_key), ties between addresses with the same joined text broken by the parts and then
// the key. Results are deep copies.
class KESTRUNE_API InMemoryStore : public Store {
  public:
    void put(const std::vector<std::string>& ns, const std::string& key,
             const json& value) override;
    std::optional<StoreItem> get(const std::vector<std::string>& ns,
                                 const std::string& key) const override;
    // Checks the limit after each match is appended, so a limit of 0 or less returns the first
    // match.
    std::vector<StoreItem> search(const std::vector<std::string>& prefix, int limit) const override;
    void delete_item(const std::vector<std::string>& ns, const std::string& key) override;
    // In the order of each namespace's first item.
    std::vector<std::vector<std::string>> list_namespaces(
        const std::vector<std::string>& prefix) const override;

    // The number of items held.
    std::size_t size() const;

    // Display forms. The parts are joined with "/" unescaped, so different addresses may share
    // a text: [] and [""] both give "", and [a] with key "b/c" gives the same key as [a, b]
    // with key "c".
    static std::string ns_to_string(const std::vector<std::string>& ns);
    static std::string make_key(const std::vector<std::string>& ns, const std::string& key);

    // True when `ns` begins with exactly the parts of `prefix`, compared whole: [a, bc] begins
    // with [a] but not with [a, b]. Every namespace begins with the empty prefix.
    static bool starts_with(const std::vector<std::string>& ns,
                            const std::vector<std::string>& prefix);

  private:
    // Joined key first for the order, then the parts and the key for identity.
    using Address = std::tuple<std::string, std::vector<std::string>, std::string>;

    static Address address_of(const std::vector<std::string>& ns, const std::string& key);

    mutable std::mutex mutex_;
    std::map<Address, StoreItem> items_;
};

}  // namespace kestrune::graph
