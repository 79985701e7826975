// Mutable documents: the pools, creating values, container edits and the iterative deep copy.
#include "yyjson_internal.hpp"

#include <new>
#include <utility>
#include <vector>

namespace yyjson_impl {

namespace {

// The header is rounded up to the value alignment, so the bytes that follow it in a chunk are
// aligned for yyjson_mut_val as alloc requires.
constexpr size_t chunk_header =
    (sizeof(chunk) + alignof(yyjson_mut_val) - 1) & ~(alignof(yyjson_mut_val) - 1);
// Small documents stay small; big ones double their chunks up to a step cap.
constexpr size_t first_chunk_size = 256 - chunk_header;
// Chunk sizes stop doubling at 16 MiB, so a large document grows by at most that much per chunk
// unless one request needs more.
constexpr size_t max_chunk_step = (size_t)16 << 20;

}  // namespace

// Any bytes left in the current chunk are abandoned. A request larger than the step gets a chunk
// of exactly its size, but the step still doubles. For example, the first grow for 40 bytes takes
// first_chunk_size and sets next_size to twice that.
bool pool::grow(size_t size) {
    size_t step = next_size ? next_size : first_chunk_size;
    size_t want = step < size ? size : step;
    // Keeps chunk_header + want from wrapping around in the malloc size.
    if (want > SIZE_MAX - chunk_header) return false;
    chunk *c = (chunk *)std::malloc(chunk_header + want);
    if (!c) return false;
    c->prev = chunks;
    chunks = c;
    cur = (char *)c + chunk_header;
    end = cur + want;
    next_size = step < max_chunk_step / 2 ? step * 2 : max_chunk_step;
    return true;
}

// Chunks are freed newest first through their prev links. The reset fields let the pool be reused,
// starting again from first_chunk_size.
void pool::release() {
    while (chunks) {
        chunk *prev = chunks->prev;
        std::free(chunks);
        chunks = prev;
    }
    cur = end = nullptr;
    next_size = 0;
}

namespace {

inline bool is_container(const yyjson_mut_val *v) {
    uint8_t t = type_of(v);
    return t == YYJSON_TYPE_ARR || t == YYJSON_TYPE_OBJ;
}

// Copies src's tag and payload into dst; a container's children are linked
// later, strings get their own bytes in doc.
inline bool copy_node(yyjson_mut_doc *doc, yyjson_mut_val *dst, const yyjson_mut_val *src) {
    // The tag is copied whole, so the length bits come with it; strings get len bytes plus a NUL
    // of their own in doc. A container's uni.ptr stays NULL until deep_copy links its children.
    // Returns false only when a string allocation fails.
    dst->tag = src->tag;
    if (type_of(src) == YYJSON_TYPE_STR) {
        dst->uni.str = new_str(doc, src->uni.str, len_of(src));
        return dst->uni.str != nullptr;
    }
    if (is_container(src)) {
        dst->uni.ptr = nullptr;
    } else {
        dst->uni = src->uni;
    }
    return true;
}

// The first element of an array, or the first key of an object (len > 0).
inline yyjson_mut_val *first_item(const yyjson_mut_val *container) {
    yyjson_mut_val *last = last_of(container);
    // In an object the ring runs key, value, key and so on, so the last key's value links on to
    // the first key.
    return type_of(container) == YYJSON_TYPE_OBJ ? last->next->next : last->next;
}

}  // namespace

// Works without recursion using an explicit stack. Each container's children are copied into one
// contiguous block and linked as a ring, and every non-empty child container is pushed to be
// filled later. Values already allocated before a failure stay in dst's pools until the document
// is freed.
yyjson_mut_val *deep_copy(yyjson_mut_doc *dst, const yyjson_mut_val *src) {
    if (!dst || !src) return nullptr;
    yyjson_mut_val *root = new_vals(dst, 1);
    if (!root || !copy_node(dst, root, src)) return nullptr;
    // The root belongs to no ring.
    root->next = nullptr;
    // Scalars and empty containers are finished; an empty container keeps the NULL uni.ptr set by
    // copy_node.
    if (!is_container(src) || len_of(src) == 0) return root;

    // Containers whose children still have to be copied: (copy, source).
    std::vector<std::pair<yyjson_mut_val *, const yyjson_mut_val *>> pending;
    try {
        pending.emplace_back(root, src);
        while (!pending.empty()) {
            auto [copy, source] = pending.back();
            pending.pop_back();
            bool obj = type_of(source) == YYJSON_TYPE_OBJ;
            // Keys and values are counted alike, so an object of 3 members needs 6 values.
            size_t count = obj ? len_of(source) * 2 : len_of(source);
            // All children in one block, linked as the ring the layout asks for.
            yyjson_mut_val *kids = new_vals(dst, count);
            if (!kids) return nullptr;
            const yyjson_mut_val *s = first_item(source);
            for (size_t i = 0; i < count; ++i, s = s->next) {
                if (!copy_node(dst, &kids[i], s)) return nullptr;
                // The last child links back to kids[0] to close the ring.
                kids[i].next = i + 1 < count ? &kids[i + 1] : &kids[0];
                if (is_container(s) && len_of(s) != 0) pending.emplace_back(&kids[i], s);
            }
            // For an object with count 6, kids[4] is the last key and kids[5] is its value.
            copy->uni.ptr = &kids[obj ? count - 2 : count - 1];
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return root;
}

}  // namespace yyjson_impl

using namespace yyjson_impl;

namespace {

inline bool key_equals(const yyjson_mut_val *key, const char *str, size_t len) {
    // A zero length skips memcmp, so an empty key matches without reading its string pointer.
    return len_of(key) == len && (len == 0 || std::memcmp(key->uni.str, str, len) == 0);
}

// The value has length 0 and a zeroed payload, so containers made here start empty with a NULL
// last item.
yyjson_mut_val *new_scalar(yyjson_mut_doc *doc, uint8_t tag) {
    if (!doc) return nullptr;
    yyjson_mut_val *v = new_vals(doc, 1);
    if (!v) return nullptr;
    set_tag(v, tag, 0);
    v->uni.u64 = 0;
    v->next = nullptr;
    return v;
}

// Appends (key, val) to the object's ring.
void link_member(yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val) {
    // Duplicate keys are not checked. Adding b to {a:1} turns the ring a→1→a into a→1→b→2→a, and b
    // becomes the last key.
    key->next = val;
    if (len_of(obj) == 0) {
        val->next = key;
    } else {
        yyjson_mut_val *last_val = last_of(obj)->next;
        val->next = last_val->next;
        last_val->next = key;
    }
    obj->uni.ptr = key;
    set_len(obj, len_of(obj) + 1);
}

// Walks the members whose key equals (str, len): the first one gets
// replacement as its value when replacement is set, every other one is
// unlinked. Returns the first match's old value, or NULL when none matched.
// Unlinked values keep their tag and payload, so they read as before.
yyjson_mut_val *unlink_matches(yyjson_mut_val *obj, const char *str, size_t len,
                               yyjson_mut_val *replacement) {
    // Exactly count members are visited, starting at the first key. pre_key and pre_val always
    // hold the last member kept so far, so removing a member only needs pre_val->next to skip to
    // next_key. For example, removing a from {a:1,b:2,a:3} leaves the ring b→2→b with b as the
    // last key.
    size_t count = len_of(obj);
    if (count == 0) return nullptr;
    yyjson_mut_val *first_match = nullptr;
    yyjson_mut_val *pre_key = last_of(obj);
    yyjson_mut_val *pre_val = pre_key->next;
    yyjson_mut_val *key = pre_val->next;
    size_t kept = count;
    for (size_t i = 0; i < count; ++i) {
        yyjson_mut_val *val = key->next;
        yyjson_mut_val *next_key = val->next;
        if (!key_equals(key, str, len)) {
            pre_key = key;
            pre_val = val;
        } else if (!first_match && replacement) {
            first_match = val;
            key->next = replacement;
            replacement->next = next_key;
            pre_key = key;
            pre_val = replacement;
        } else {
            if (!first_match) first_match = val;
            pre_val->next = next_key;
            // Keeps last_of pointing at a key that is still in the ring.
            if (key == last_of(obj)) obj->uni.ptr = pre_key;
            --kept;
        }
        key = next_key;
    }
    set_len(obj, kept);
    if (kept == 0) obj->uni.ptr = nullptr;
    return first_match;
}

}  // namespace

extern "C" {

// ------------------------------------------------------ documents, copies

yyjson_mut_doc *yyjson_mut_doc_new(const yyjson_alc *) {
    yyjson_mut_doc *doc = (yyjson_mut_doc *)std::malloc(sizeof(yyjson_mut_doc));
    if (!doc) return nullptr;
    // Placement new runs the pools' member initialisers on the malloc'ed block; the allocator
    // argument is ignored.
    return new (doc) yyjson_mut_doc{nullptr, {}, {}};
}

void yyjson_mut_doc_free(yyjson_mut_doc *doc) {
    if (!doc) return;
    // Releasing the pools frees every value and string made in this document, copies included.
    doc->vals.release();
    doc->strs.release();
    std::free(doc);
}

yyjson_mut_val *yyjson_mut_doc_get_root(yyjson_mut_doc *doc) { return doc ? doc->root : nullptr; }

void yyjson_mut_doc_set_root(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    if (doc) doc->root = root;
}

// Strings are copied again, so val may come from another document.
yyjson_mut_val *yyjson_mut_val_mut_copy(yyjson_mut_doc *doc, yyjson_mut_val *val) {
    return deep_copy(doc, val);
}

// ---------------------------------------------------------------- values

yyjson_mut_val *yyjson_mut_null(yyjson_mut_doc *doc) { return new_scalar(doc, YYJSON_TYPE_NULL); }

yyjson_mut_val *yyjson_mut_true(yyjson_mut_doc *doc) {
    return new_scalar(doc, YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE);
}

yyjson_mut_val *yyjson_mut_false(yyjson_mut_doc *doc) {
    return new_scalar(doc, YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE);
}

yyjson_mut_val *yyjson_mut_bool(yyjson_mut_doc *doc, bool val) {
    return val ? yyjson_mut_true(doc) : yyjson_mut_false(doc);
}

yyjson_mut_val *yyjson_mut_uint(yyjson_mut_doc *doc, uint64_t num) {
    yyjson_mut_val *v = new_scalar(doc, YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT);
    if (v) v->uni.u64 = num;
    return v;
}

yyjson_mut_val *yyjson_mut_sint(yyjson_mut_doc *doc, int64_t num) {
    yyjson_mut_val *v = new_scalar(doc, YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT);
    if (v) v->uni.i64 = num;
    return v;
}

// The tag and payload are overwritten in place while next is left alone, so the value keeps its
// position in any ring.
bool yyjson_mut_set_sint(yyjson_mut_val *val, int64_t num) {
    if (!val) return false;
    set_tag(val, YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT, 0);
    val->uni.i64 = num;
    return true;
}

yyjson_mut_val *yyjson_mut_real(yyjson_mut_doc *doc, double num) {
    yyjson_mut_val *v = new_scalar(doc, YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL);
    if (v) v->uni.f64 = num;
    return v;
}

// All len bytes are copied, embedded NULs included; the length lives in the tag.
yyjson_mut_val *yyjson_mut_strncpy(yyjson_mut_doc *doc, const char *str, size_t len) {
    if (!str) return nullptr;
    yyjson_mut_val *v = new_scalar(doc, YYJSON_TYPE_STR);
    if (!v) return nullptr;
    v->uni.str = new_str(doc, str, len);
    if (!v->uni.str) return nullptr;
    set_len(v, len);
    return v;
}

yyjson_mut_val *yyjson_mut_arr(yyjson_mut_doc *doc) { return new_scalar(doc, YYJSON_TYPE_ARR); }

yyjson_mut_val *yyjson_mut_obj(yyjson_mut_doc *doc) { return new_scalar(doc, YYJSON_TYPE_OBJ); }

// ---------------------------------------------------- changing containers

bool yyjson_mut_arr_append(yyjson_mut_val *arr, yyjson_mut_val *val) {
    if (!yyjson_mut_is_arr(arr) || !val) return false;
    // The first element is a ring of one. Later elements go between the last and the first, then
    // become the last.
    if (len_of(arr) == 0) {
        val->next = val;
    } else {
        yyjson_mut_val *last = last_of(arr);
        val->next = last->next;
        last->next = val;
    }
    arr->uni.ptr = val;
    set_len(arr, len_of(arr) + 1);
    return true;
}

yyjson_mut_val *yyjson_mut_arr_replace(yyjson_mut_val *arr, size_t idx, yyjson_mut_val *val) {
    if (!yyjson_mut_is_arr(arr) || !val || idx >= len_of(arr)) return nullptr;
    yyjson_mut_val *last = last_of(arr);
    yyjson_mut_val *pre = last;
    // After idx steps from the last element, pre is the element before idx; for idx 0 it is the
    // last element itself.
    for (size_t i = 0; i < idx; ++i) pre = pre->next;
    yyjson_mut_val *old = pre->next;
    // pre and old are the same only when the array has one element.
    if (old == pre) {  // the only element
        val->next = val;
    } else {
        val->next = old->next;
        pre->next = val;
    }
    if (old == last) arr->uni.ptr = val;
    return old;
}

bool yyjson_mut_obj_add(yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val) {
    if (!yyjson_mut_is_obj(obj) || !yyjson_mut_is_str(key) || !val) return false;
    link_member(obj, key, val);
    return true;
}

bool yyjson_mut_obj_put(yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val) {
    if (!yyjson_mut_is_obj(obj) || !yyjson_mut_is_str(key)) return false;
    // A NULL val removes every member with this key. Otherwise the first match takes val and the
    // other matches are dropped. Only when nothing matched are key and val appended.
    if (!unlink_matches(obj, key->uni.str, len_of(key), val) && val) link_member(obj, key, val);
    return true;
}

bool yyjson_mut_obj_replace(yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val) {
    if (!yyjson_mut_is_str(key) || !val) return false;
    yyjson_mut_val *slot = yyjson_mut_obj_getn(obj, key->uni.str, len_of(key));
    if (!slot) return false;
    // The existing slot takes val's tag and payload and keeps its place in the ring; for a
    // container the slot then reaches val's children through the same uni.ptr.
    slot->tag = val->tag;
    slot->uni = val->uni;
    return true;
}

yyjson_mut_val *yyjson_mut_obj_remove_keyn(yyjson_mut_val *obj, const char *key, size_t key_len) {
    if (!yyjson_mut_is_obj(obj) || !key) return nullptr;
    // Every member with this key is removed; the first removed value is returned and still reads
    // as before.
    return unlink_matches(obj, key, key_len, nullptr);
}

}  // extern "C"
