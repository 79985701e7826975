// The layout of a read document, shared by the reader and the mutable copy.
//
// Values are laid out in document order in one block (a container comes right before its
// first child), and strings in one block sized from the input. Nothing is linked: a closed
// container's uni.ofs counts the values of its subtree, itself included, so its next sibling is
// that many values on, and its last child carries tag_last.
#ifndef KESTRUNE_COMPAT_YYJSON_DOC_HPP
#define KESTRUNE_COMPAT_YYJSON_DOC_HPP

#include "yyjson_internal.hpp"

// A read value: the tag and payload as in yyjson_mut_val, and no link.
struct yyjson_val {
    uint64_t tag;
    yyjson_val_uni uni;
};

struct yyjson_doc {
    yyjson_val *vals;  // the root, then every other value in document order
    size_t nvals;
    char *strs;  // every string, NUL-terminated, in document order
    size_t nstrs;
};

namespace yyjson_impl {

// Marks the last child of a container, outside the type and subtype bits.
constexpr uint8_t tag_last = 0x20;

}  // namespace yyjson_impl

#endif
