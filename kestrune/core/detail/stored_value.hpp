// A value as a checkpoint store keeps it, and the reads of a checkpoint's values that keeping
// them takes, without copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <kestrune/core/detail/json_frozen.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::detail {

// A stored value, immutable once made, so that any number of threads may read it and any number
// of checkpoints share it: a whole value, or a list kept as the stored list it was appended to
// (its base) followed by the elements appended. So that a long chain of small appends stays
// quick to read back, at most kRun links of one append each come in a row: the next append
// copies them and its own elements into one link instead (the links it replaces stay with the
// checkpoints that hold them). A save thus copies at most kRun appends.
class StoredValue {
  public:
    using Ptr = std::shared_ptr<const StoredValue>;
    static constexpr std::size_t kRun = 32;

    // A copy of the value (JSON null for a handle that holds none).
    static Ptr copy_of(const json& value);
    // The list `base` followed by copies of the elements.
    static Ptr followed_by(const Ptr& base, const std::vector<json>& elements);
    // For a list that begins with the elements of `base` (begins(list)): base followed by copies
    // of the list's other elements; base itself when there are none.
    static Ptr with_rest_of(const Ptr& base, const json& list);

    ~StoredValue();
    StoredValue(const StoredValue&) = delete;
    StoredValue& operator=(const StoredValue&) = delete;

    bool is_list() const;
    // The list's length, its base's included; 0 for a value that is no list.
    std::size_t length() const { return length_; }

    // A deep copy, in a document of its own: a chain is joined in one pass over its links.
    json value() const;
    // Whether the value holds what this holds: the same kinds, bytes and order.
    bool holds(const json& value) const;
    // Whether the list begins with the elements of this list.
    bool begins(const json& list) const;

    // Made only by the factories above (public for make_shared).
    explicit StoredValue(yyjson_mut_val* value);
    StoredValue(Ptr base, const std::vector<yyjson_mut_val*>& appended, std::size_t run);

  private:
    static Ptr linked(const Ptr& base, const std::vector<yyjson_mut_val*>& appended);
    // This and its bases, from this to the whole value at the root.
    std::vector<const StoredValue*> chain() const;

    frozen_json frozen_;  // the value, or the elements appended to the base
    std::size_t length_;
    std::size_t run_ = 0;  // the single appends in a row that this link ends
    // Cleared only by the destructor of a link that nothing else holds.
    mutable Ptr base_;
};

// A member of an object, as members_of finds it: the value is a view, for reading only, valid
// while the object is.
struct MemberView {
    std::string_view name;
    json value;
};

// The members of an object in order, duplicate names included; none for anything else.
std::vector<MemberView> members_of(const json& object);
// The first member named key, as a view valid while object is; a handle holding no value when
// there is none or object is no object.
json member_view(const json& object, std::string_view key);
// A view of the value the handle holds, for reading only, valid while that value is.
json view_of(const json& handle);
// Whether the handle holds a value (JSON null included).
bool has_value(const json& handle);

}  // namespace kestrune::detail
