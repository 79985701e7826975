// The mutable copy of a read document, in one sweep and without recursion.
#include "yyjson_doc.hpp"

extern "C" {

// One sweep over the values, in document order like the copy's own block.
// Each copy links to the value after its subtree, except the last child of a
// container, which closes the ring back to the first. `open` is the innermost
// container whose last child is still to come; while open, a copy's uni.ptr
// holds the container open before it.
yyjson_mut_doc *yyjson_doc_mut_copy(yyjson_doc *doc, const yyjson_alc *alc) {
    if (!doc) return nullptr;
    yyjson_mut_doc *dst = yyjson_mut_doc_new(alc);
    if (!dst) return nullptr;
    const size_t nvals = doc->nvals;
    const size_t nbytes = doc->nstrs;
    yyjson_mut_val *const dvals = yyjson_impl::new_vals(dst, nvals);
    char *const dstrs = nbytes ? (char *)dst->strs.alloc(nbytes) : nullptr;
    if (!dvals || (nbytes && !dstrs)) {
        yyjson_mut_doc_free(dst);
        return nullptr;
    }
    if (nbytes) std::memcpy(dstrs, doc->strs, nbytes);

    const yyjson_val *s = doc->vals;
    const yyjson_val *const send = s + nvals;
    // Strings keep their offsets in the copied block.
    const uint64_t str_shift = (uint64_t)(uintptr_t)dstrs - (uint64_t)(uintptr_t)doc->strs;
    yyjson_mut_val *d = dvals;
    yyjson_mut_val *open = nullptr;
    for (; s != send; ++s, ++d) {
        uint64_t tag = s->tag;
        uint64_t payload = s->uni.u64;
        yyjson_mut_val *next = d + 1;
        d->tag = tag & ~(uint64_t)yyjson_impl::tag_last;
        unsigned type = (unsigned)(tag & YYJSON_TYPE_MASK);
        if (type == YYJSON_TYPE_STR) payload += str_shift;
        bool opens = false;
        if (type >= YYJSON_TYPE_ARR) {
            next = d + payload;  // the subtree's size
            payload = 0;
            opens = (tag >> YYJSON_TAG_BIT) != 0;
        }
        if (tag & yyjson_impl::tag_last) {
            next = open + 1;
            yyjson_mut_val *outer = yyjson_impl::last_of(open);
            open->uni.ptr = yyjson_impl::type_of(open) == YYJSON_TYPE_OBJ ? d - 1 : d;
            open = outer;
        }
        d->next = next;
        if (opens) {
            d->uni.ptr = open;
            open = d;
        } else {
            d->uni.u64 = payload;
        }
    }
    dvals->next = nullptr;
    dst->root = dvals;
    return dst;
}

}  // extern "C"
