// Layout shared by the reader, the mutable API and the writer.
#ifndef KESTRUNE_COMPAT_YYJSON_INTERNAL_HPP
#define KESTRUNE_COMPAT_YYJSON_INTERNAL_HPP

#include "yyjson.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// yyjson_mut_val itself is laid out in yyjson.h, for the inline queries.

namespace yyjson_impl {

constexpr unsigned tag_bits = YYJSON_TAG_BIT;

// The powers of ten that doubles hold exactly.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline uint8_t type_of(const yyjson_mut_val *v) { return (uint8_t)(v->tag & YYJSON_TYPE_MASK); }
inline uint8_t tag_of(const yyjson_mut_val *v) { return (uint8_t)(v->tag & 0xFF); }
inline size_t len_of(const yyjson_mut_val *v) { return (size_t)(v->tag >> tag_bits); }
// The ring's last item of a container: its last element, or its last key.
inline yyjson_mut_val *last_of(const yyjson_mut_val *v) { return (yyjson_mut_val *)v->uni.ptr; }
inline void set_tag(yyjson_mut_val *v, uint8_t tag, size_t len) {
    v->tag = ((uint64_t)len << tag_bits) | tag;
}
inline void set_len(yyjson_mut_val *v, size_t len) {
    v->tag = ((uint64_t)len << tag_bits) | (v->tag & 0xFF);
}

// Bump allocator over a chain of malloc'ed chunks; nothing is freed singly.
struct chunk {
    chunk *prev;
};

struct pool {
    chunk *chunks = nullptr;
    char *cur = nullptr;
    char *end = nullptr;
    size_t next_size = 0;

    // Returns size bytes aligned for yyjson_mut_val, or NULL when out of memory.
    void *alloc(size_t size) {
        size = (size + alignof(yyjson_mut_val) - 1) & ~(alignof(yyjson_mut_val) - 1);
        if ((size_t)(end - cur) < size && !grow(size)) return nullptr;
        void *p = cur;
        cur += size;
        return p;
    }

    // Makes at least size bytes available in one piece.
    bool grow(size_t size);
    void release();
};

}  // namespace yyjson_impl

struct yyjson_mut_doc {
    yyjson_mut_val *root;
    yyjson_impl::pool vals;
    yyjson_impl::pool strs;
};

namespace yyjson_impl {

inline yyjson_mut_val *new_vals(yyjson_mut_doc *doc, size_t n) {
    return (yyjson_mut_val *)doc->vals.alloc(n * sizeof(yyjson_mut_val));
}

// Copies len bytes into the document, NUL-terminated.
inline char *new_str(yyjson_mut_doc *doc, const char *s, size_t len) {
    char *p = (char *)doc->strs.alloc(len + 1);
    if (!p) return nullptr;
    if (len) std::memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

// Deep copy without recursion (shared by yyjson_mut_val_mut_copy and yyjson_doc_mut_copy).
yyjson_mut_val *deep_copy(yyjson_mut_doc *dst, const yyjson_mut_val *src);

}  // namespace yyjson_impl

#endif
