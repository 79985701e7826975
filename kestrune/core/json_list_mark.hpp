// A mark of a list: where a list ended when the mark was made, so that the elements appended to
// it since can be found without walking the list. Made and read only by the library
// (detail::json_internals); to anyone else it is an opaque value.
#pragma once

#include <cstddef>

#include <kestrune/core/json.hpp>

namespace kestrune::detail {

class list_mark {
  private:
    friend struct json_internals;

    const yyjson_mut_val* list_ = nullptr;  // the list marked; null when no list was
    std::size_t length_ = 0;                // its length then
    yyjson_mut_val* last_ = nullptr;        // its last element then; null when it was empty
};

}  // namespace kestrune::detail
