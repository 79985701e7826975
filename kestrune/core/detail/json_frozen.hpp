// A JSON value frozen into one block of memory, and the comparison of two values.
#pragma once

#include <cstddef>
#include <vector>

#include <kestrune/core/detail/yyjson.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::detail {

// An immutable deep copy of a value (kinds, bytes, member order and duplicate keys kept), laid
// out in one allocation: the values, then their strings. Nothing writes to it after it is made,
// so any number of threads may read it at once; it is read only through calls that change no
// value (copy it into a document to change it). Made without recursion, at any depth.
class frozen_json {
  public:
    // A copy of value, or of JSON null when value is NULL. Throws std::bad_alloc.
    explicit frozen_json(yyjson_mut_val* value);
    // A list of copies of the elements, in order (JSON null for NULL ones).
    explicit frozen_json(const std::vector<yyjson_mut_val*>& elements);
    ~frozen_json();
    frozen_json(const frozen_json&) = delete;
    frozen_json& operator=(const frozen_json&) = delete;

    // The frozen value; valid as long as this is.
    yyjson_mut_val* root() const { return root_; }
    // The bytes of the block.
    std::size_t size() const { return size_; }

  private:
    // Copies the source, or a list of `elements` when source is NULL.
    void freeze(yyjson_mut_val* source, const std::vector<yyjson_mut_val*>* elements);

    yyjson_mut_val* root_;
    std::size_t size_;
};

// A list, in a document of its own, of deep copies of the elements of the lists in order (lists
// that no call changes while this one runs): as fast as the copy of one list.
json joined_lists(const std::vector<yyjson_mut_val*>& lists);

// Whether a and b hold the same value: the same kinds (signed, unsigned and real numbers told
// apart, reals by their bits), the same string bytes, elements and members in the same order.
// NULL is the same only as NULL. Without recursion.
bool same_json(yyjson_mut_val* a, yyjson_mut_val* b);

// Whether the list begins with the elements of the lists, in order, each the same by same_json:
// one pass over those elements, at about the cost of copying them.
bool begins_with_lists(yyjson_mut_val* list, const std::vector<yyjson_mut_val*>& lists);

}  // namespace kestrune::detail
