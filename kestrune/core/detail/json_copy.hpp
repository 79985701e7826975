// A deep copy of a yyjson value that works at any nesting depth.
#pragma once

#include <kestrune/core/detail/yyjson.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::detail {

// A deep copy of val (kinds, bytes, member order and duplicate keys kept) made in doc, or NULL
// when doc cannot grow. Uses only yyjson's value-by-value calls and a stack of its own: yyjson's
// own deep copy recurses once per nesting level, and a document read from outside may nest a
// million levels deep.
yyjson_mut_val* copy_without_recursion(yyjson_mut_doc* doc, yyjson_mut_val* val);

}  // namespace kestrune::detail
