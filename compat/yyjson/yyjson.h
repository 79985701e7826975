/*
 * A self-contained implementation of the part of yyjson 0.12's C API that
 * kestrune uses: strict reading, mutable documents, deep copies and
 * compact or pretty writing. Names, signatures and observable behaviour
 * follow yyjson 0.12, so kestrune builds unchanged against a real yyjson.
 *
 * Every function accepts NULL pointers and then does nothing or returns the
 * empty answer. Values live until their document is freed; documents only
 * grow. Reading, writing and copying never recurse, so depth is unbounded.
 *
 * The symbols stay private to the library that embeds this copy (unless
 * yyjson_api is defined beforehand); the queries and iterators are static
 * inline and have no symbols. The include guard is yyjson's own, so a
 * translation unit that includes another yyjson.h first never sees these.
 */
#ifndef YYJSON_H
#define YYJSON_H

/* Tells this subset apart from any other yyjson.h; an installed yyjson defines no such name. */
#define KESTRUNE_YYJSON_SUBSET 1

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifndef yyjson_api
#if defined(__GNUC__)
#define yyjson_api __attribute__((visibility("hidden")))
#else
#define yyjson_api
#endif
#endif

#ifndef yyjson_api_inline
#define yyjson_api_inline static inline
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define YYJSON_VERSION_MAJOR 0
#define YYJSON_VERSION_MINOR 12
#define YYJSON_VERSION_PATCH 0
#define YYJSON_VERSION_HEX 0x000C00
#define YYJSON_VERSION_STRING "0.12.0"

typedef struct yyjson_doc yyjson_doc;
typedef struct yyjson_val yyjson_val;
typedef struct yyjson_mut_doc yyjson_mut_doc;
typedef struct yyjson_mut_val yyjson_mut_val;

typedef struct yyjson_alc {
    void *(*malloc)(void *ctx, size_t size);
    void *(*realloc)(void *ctx, void *ptr, size_t old_size, size_t size);
    void (*free)(void *ctx, void *ptr);
    void *ctx;
} yyjson_alc;

typedef uint8_t yyjson_type;
#define YYJSON_TYPE_NONE ((uint8_t)0)
#define YYJSON_TYPE_RAW ((uint8_t)1)
#define YYJSON_TYPE_NULL ((uint8_t)2)
#define YYJSON_TYPE_BOOL ((uint8_t)3)
#define YYJSON_TYPE_NUM ((uint8_t)4)
#define YYJSON_TYPE_STR ((uint8_t)5)
#define YYJSON_TYPE_ARR ((uint8_t)6)
#define YYJSON_TYPE_OBJ ((uint8_t)7)

typedef uint8_t yyjson_subtype;
#define YYJSON_SUBTYPE_NONE ((uint8_t)(0 << 3))
#define YYJSON_SUBTYPE_FALSE ((uint8_t)(0 << 3))
#define YYJSON_SUBTYPE_TRUE ((uint8_t)(1 << 3))
#define YYJSON_SUBTYPE_UINT ((uint8_t)(0 << 3))
#define YYJSON_SUBTYPE_SINT ((uint8_t)(1 << 3))
#define YYJSON_SUBTYPE_REAL ((uint8_t)(2 << 3))
#define YYJSON_SUBTYPE_NOESC ((uint8_t)(1 << 3))
#define YYJSON_TYPE_MASK ((uint8_t)0x07)
#define YYJSON_SUBTYPE_MASK ((uint8_t)0x18)

/* ----------------------------------------------------------------- reader */

typedef uint32_t yyjson_read_flag;
static const yyjson_read_flag YYJSON_READ_NOFLAG = 0;

typedef uint32_t yyjson_read_code;
static const yyjson_read_code YYJSON_READ_SUCCESS = 0;
static const yyjson_read_code YYJSON_READ_ERROR_INVALID_PARAMETER = 1;
static const yyjson_read_code YYJSON_READ_ERROR_MEMORY_ALLOCATION = 2;
static const yyjson_read_code YYJSON_READ_ERROR_EMPTY_CONTENT = 3;
static const yyjson_read_code YYJSON_READ_ERROR_UNEXPECTED_CONTENT = 4;
static const yyjson_read_code YYJSON_READ_ERROR_UNEXPECTED_END = 5;
static const yyjson_read_code YYJSON_READ_ERROR_UNEXPECTED_CHARACTER = 6;
static const yyjson_read_code YYJSON_READ_ERROR_JSON_STRUCTURE = 7;
static const yyjson_read_code YYJSON_READ_ERROR_INVALID_COMMENT = 8;
static const yyjson_read_code YYJSON_READ_ERROR_INVALID_NUMBER = 9;
static const yyjson_read_code YYJSON_READ_ERROR_INVALID_STRING = 10;
static const yyjson_read_code YYJSON_READ_ERROR_LITERAL = 11;
static const yyjson_read_code YYJSON_READ_ERROR_FILE_OPEN = 12;
static const yyjson_read_code YYJSON_READ_ERROR_FILE_READ = 13;
static const yyjson_read_code YYJSON_READ_ERROR_MORE = 14;

typedef struct yyjson_read_err {
    yyjson_read_code code; /* 0 on success */
    const char *msg;       /* static text; NULL on success */
    size_t pos;            /* byte offset of the error; 0 on success */
} yyjson_read_err;

/* ----------------------------------------------------------------- writer */

typedef uint32_t yyjson_write_flag;
static const yyjson_write_flag YYJSON_WRITE_NOFLAG = 0;
static const yyjson_write_flag YYJSON_WRITE_PRETTY = 1 << 0;

typedef uint32_t yyjson_write_code;
static const yyjson_write_code YYJSON_WRITE_SUCCESS = 0;
static const yyjson_write_code YYJSON_WRITE_ERROR_INVALID_PARAMETER = 1;
static const yyjson_write_code YYJSON_WRITE_ERROR_MEMORY_ALLOCATION = 2;
static const yyjson_write_code YYJSON_WRITE_ERROR_INVALID_VALUE_TYPE = 3;
static const yyjson_write_code YYJSON_WRITE_ERROR_NAN_OR_INF = 4;
static const yyjson_write_code YYJSON_WRITE_ERROR_FILE_OPEN = 5;
static const yyjson_write_code YYJSON_WRITE_ERROR_FILE_WRITE = 6;
static const yyjson_write_code YYJSON_WRITE_ERROR_INVALID_STRING = 7;

typedef struct yyjson_write_err {
    yyjson_write_code code; /* 0 on success */
    const char *msg;        /* static text; NULL on success */
} yyjson_write_err;

/* -------------------------------------------------------------- iterators */

typedef struct yyjson_mut_arr_iter {
    size_t idx;
    size_t max;
    yyjson_mut_val *cur;
    yyjson_mut_val *pre;
    yyjson_mut_val *arr;
} yyjson_mut_arr_iter;

typedef struct yyjson_mut_obj_iter {
    size_t idx;
    size_t max;
    yyjson_mut_val *cur;
    yyjson_mut_val *pre;
    yyjson_mut_val *obj;
} yyjson_mut_obj_iter;

/* ------------------------------------------------------ documents, copies */

yyjson_api yyjson_mut_doc *yyjson_mut_doc_new(const yyjson_alc *alc);
yyjson_api void yyjson_mut_doc_free(yyjson_mut_doc *doc);
yyjson_api yyjson_mut_val *yyjson_mut_doc_get_root(yyjson_mut_doc *doc);
yyjson_api void yyjson_mut_doc_set_root(yyjson_mut_doc *doc, yyjson_mut_val *root);
yyjson_api yyjson_mut_val *yyjson_mut_val_mut_copy(yyjson_mut_doc *doc, yyjson_mut_val *val);

/* Reads exactly len bytes; dat need not be NUL-terminated and is not changed. */
yyjson_api yyjson_doc *yyjson_read_opts(char *dat, size_t len, yyjson_read_flag flg,
                                        const yyjson_alc *alc, yyjson_read_err *err);
yyjson_api yyjson_mut_doc *yyjson_doc_mut_copy(yyjson_doc *doc, const yyjson_alc *alc);
yyjson_api void yyjson_doc_free(yyjson_doc *doc);

/* Returns a malloc'ed NUL-terminated text that the caller releases with free(). */
yyjson_api char *yyjson_mut_val_write_opts(const yyjson_mut_val *val, yyjson_write_flag flg,
                                           const yyjson_alc *alc, size_t *len,
                                           yyjson_write_err *err);

/* ---------------------------------------------------------------- values */

yyjson_api yyjson_mut_val *yyjson_mut_null(yyjson_mut_doc *doc);
yyjson_api yyjson_mut_val *yyjson_mut_true(yyjson_mut_doc *doc);
yyjson_api yyjson_mut_val *yyjson_mut_false(yyjson_mut_doc *doc);
yyjson_api yyjson_mut_val *yyjson_mut_bool(yyjson_mut_doc *doc, bool val);
yyjson_api yyjson_mut_val *yyjson_mut_uint(yyjson_mut_doc *doc, uint64_t num);
yyjson_api yyjson_mut_val *yyjson_mut_sint(yyjson_mut_doc *doc, int64_t num);
yyjson_api yyjson_mut_val *yyjson_mut_real(yyjson_mut_doc *doc, double num);
yyjson_api yyjson_mut_val *yyjson_mut_strncpy(yyjson_mut_doc *doc, const char *str, size_t len);
yyjson_api yyjson_mut_val *yyjson_mut_arr(yyjson_mut_doc *doc);
yyjson_api yyjson_mut_val *yyjson_mut_obj(yyjson_mut_doc *doc);

/* --------------------------------------------------------------- queries */

/* The payload of a value. Untyped, so a container's uni.ptr is cast to the
 * yyjson_mut_val it points at; ofs serves read documents. */
typedef union yyjson_val_uni {
    uint64_t u64;
    int64_t i64;
    double f64;
    const char *str;
    void *ptr;
    size_t ofs;
} yyjson_val_uni;

/* One value: the tag holds type | subtype in its low 8 bits and, for strings,
 * arrays and objects, the length in the upper 56 bits.
 *
 * Containers are circular singly linked lists. An array's uni.ptr is its last
 * element and each element's next is the following one (the last points back
 * to the first). An object stores key, value, key, value ... in the same ring:
 * uni.ptr is the last key, key->next is its value, value->next the next key. */
struct yyjson_mut_val {
    uint64_t tag;
    yyjson_val_uni uni;
    yyjson_mut_val *next;
};

#define YYJSON_TAG_BIT ((uint8_t)8)

/* Helpers of the functions below (the trailing _ marks them as no API). */
yyjson_api_inline yyjson_mut_val *yyjson_mut_last_of_(const yyjson_mut_val *container) {
    return (yyjson_mut_val *)container->uni.ptr;
}

yyjson_api_inline uint8_t yyjson_mut_tag_of_(const yyjson_mut_val *val) {
    return (uint8_t)(val->tag & 0xFF);
}

yyjson_api_inline size_t yyjson_mut_len_of_(const yyjson_mut_val *val) {
    return (size_t)(val->tag >> YYJSON_TAG_BIT);
}

yyjson_api_inline bool yyjson_mut_has_type_(const yyjson_mut_val *val, uint8_t type) {
    return val && (uint8_t)(val->tag & YYJSON_TYPE_MASK) == type;
}

yyjson_api_inline yyjson_type yyjson_mut_get_type(yyjson_mut_val *val) {
    return val ? (uint8_t)(val->tag & YYJSON_TYPE_MASK) : 0;
}

yyjson_api_inline yyjson_subtype yyjson_mut_get_subtype(yyjson_mut_val *val) {
    return val ? (uint8_t)(yyjson_mut_tag_of_(val) & YYJSON_SUBTYPE_MASK) : 0;
}

yyjson_api_inline bool yyjson_mut_is_null(yyjson_mut_val *val) {
    return yyjson_mut_has_type_(val, YYJSON_TYPE_NULL);
}

yyjson_api_inline bool yyjson_mut_is_bool(yyjson_mut_val *val) {
    return yyjson_mut_has_type_(val, YYJSON_TYPE_BOOL);
}

yyjson_api_inline bool yyjson_mut_is_num(yyjson_mut_val *val) {
    return yyjson_mut_has_type_(val, YYJSON_TYPE_NUM);
}

yyjson_api_inline bool yyjson_mut_is_uint(yyjson_mut_val *val) {
    return val && yyjson_mut_tag_of_(val) == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT);
}

yyjson_api_inline bool yyjson_mut_is_sint(yyjson_mut_val *val) {
    return val && yyjson_mut_tag_of_(val) == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT);
}

yyjson_api_inline bool yyjson_mut_is_int(yyjson_mut_val *val) {
    return yyjson_mut_is_uint(val) || yyjson_mut_is_sint(val);
}

yyjson_api_inline bool yyjson_mut_is_real(yyjson_mut_val *val) {
    return val && yyjson_mut_tag_of_(val) == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL);
}

yyjson_api_inline bool yyjson_mut_is_str(yyjson_mut_val *val) {
    return yyjson_mut_has_type_(val, YYJSON_TYPE_STR);
}

yyjson_api_inline bool yyjson_mut_is_arr(yyjson_mut_val *val) {
    return yyjson_mut_has_type_(val, YYJSON_TYPE_ARR);
}

yyjson_api_inline bool yyjson_mut_is_obj(yyjson_mut_val *val) {
    return yyjson_mut_has_type_(val, YYJSON_TYPE_OBJ);
}

yyjson_api_inline bool yyjson_mut_get_bool(yyjson_mut_val *val) {
    return val && yyjson_mut_tag_of_(val) == (YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE);
}

yyjson_api_inline uint64_t yyjson_mut_get_uint(yyjson_mut_val *val) {
    return yyjson_mut_is_int(val) ? val->uni.u64 : 0;
}

yyjson_api_inline int64_t yyjson_mut_get_sint(yyjson_mut_val *val) {
    return yyjson_mut_is_int(val) ? val->uni.i64 : 0;
}

yyjson_api_inline double yyjson_mut_get_real(yyjson_mut_val *val) {
    return yyjson_mut_is_real(val) ? val->uni.f64 : 0.0;
}

yyjson_api_inline const char *yyjson_mut_get_str(yyjson_mut_val *val) {
    return yyjson_mut_is_str(val) ? val->uni.str : NULL;
}

yyjson_api_inline size_t yyjson_mut_get_len(yyjson_mut_val *val) {
    return yyjson_mut_is_str(val) || yyjson_mut_is_arr(val) || yyjson_mut_is_obj(val)
               ? yyjson_mut_len_of_(val)
               : 0;
}

yyjson_api_inline size_t yyjson_mut_arr_size(yyjson_mut_val *arr) {
    return yyjson_mut_is_arr(arr) ? yyjson_mut_len_of_(arr) : 0;
}

yyjson_api_inline size_t yyjson_mut_obj_size(yyjson_mut_val *obj) {
    return yyjson_mut_is_obj(obj) ? yyjson_mut_len_of_(obj) : 0;
}

yyjson_api_inline yyjson_mut_val *yyjson_mut_arr_get(yyjson_mut_val *arr, size_t idx) {
    yyjson_mut_val *val;
    if (!yyjson_mut_is_arr(arr) || idx >= yyjson_mut_len_of_(arr)) return NULL;
    val = yyjson_mut_last_of_(arr)->next;
    while (idx--) val = val->next;
    return val;
}

/* The last element, read from the array itself: no walk. NULL if not an array or empty. */
yyjson_api_inline yyjson_mut_val *yyjson_mut_arr_get_last(yyjson_mut_val *arr) {
    return yyjson_mut_arr_size(arr) > 0 ? yyjson_mut_last_of_(arr) : NULL;
}

yyjson_api_inline yyjson_mut_val *yyjson_mut_obj_getn(yyjson_mut_val *obj, const char *key,
                                                      size_t key_len) {
    size_t count, i;
    yyjson_mut_val *k;
    if (!yyjson_mut_is_obj(obj) || !key) return NULL;
    count = yyjson_mut_len_of_(obj);
    if (count == 0) return NULL;
    k = yyjson_mut_last_of_(obj)->next->next;
    for (i = 0; i < count; ++i, k = k->next->next) {
        if (yyjson_mut_len_of_(k) == key_len &&
            (key_len == 0 || memcmp(k->uni.str, key, key_len) == 0))
            return k->next;
    }
    return NULL;
}

yyjson_api_inline yyjson_mut_val *yyjson_mut_obj_get(yyjson_mut_val *obj, const char *key) {
    return key ? yyjson_mut_obj_getn(obj, key, strlen(key)) : NULL;
}

/* ------------------------------------------------------------- iteration */

yyjson_api_inline bool yyjson_mut_arr_iter_init(yyjson_mut_val *arr, yyjson_mut_arr_iter *iter) {
    if (!iter) return false;
    iter->idx = 0;
    iter->max = 0;
    iter->cur = NULL;
    iter->pre = NULL;
    iter->arr = NULL;
    if (!yyjson_mut_is_arr(arr)) return false;
    iter->max = yyjson_mut_len_of_(arr);
    iter->cur = yyjson_mut_last_of_(arr);
    iter->arr = arr;
    return true;
}

yyjson_api_inline yyjson_mut_val *yyjson_mut_arr_iter_next(yyjson_mut_arr_iter *iter) {
    if (!iter || iter->idx >= iter->max) return NULL;
    iter->pre = iter->cur;
    iter->cur = iter->cur->next;
    ++iter->idx;
    return iter->cur;
}

yyjson_api_inline bool yyjson_mut_obj_iter_init(yyjson_mut_val *obj, yyjson_mut_obj_iter *iter) {
    if (!iter) return false;
    iter->idx = 0;
    iter->max = 0;
    iter->cur = NULL;
    iter->pre = NULL;
    iter->obj = NULL;
    if (!yyjson_mut_is_obj(obj)) return false;
    iter->max = yyjson_mut_len_of_(obj);
    iter->cur = yyjson_mut_last_of_(obj);
    iter->obj = obj;
    return true;
}

yyjson_api_inline yyjson_mut_val *yyjson_mut_obj_iter_next(yyjson_mut_obj_iter *iter) {
    if (!iter || iter->idx >= iter->max) return NULL;
    iter->pre = iter->cur;
    iter->cur = iter->cur->next->next;
    ++iter->idx;
    return iter->cur;
}

yyjson_api_inline yyjson_mut_val *yyjson_mut_obj_iter_get_val(yyjson_mut_val *key) {
    return key ? key->next : NULL;
}

/* ---------------------------------------------------- changing containers */

/* A value may be placed into one container, once. */
yyjson_api bool yyjson_mut_arr_append(yyjson_mut_val *arr, yyjson_mut_val *val);
yyjson_api yyjson_mut_val *yyjson_mut_arr_replace(yyjson_mut_val *arr, size_t idx,
                                                  yyjson_mut_val *val);
yyjson_api bool yyjson_mut_obj_add(yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val);
yyjson_api bool yyjson_mut_obj_put(yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val);
yyjson_api bool yyjson_mut_obj_replace(yyjson_mut_val *obj, yyjson_mut_val *key,
                                       yyjson_mut_val *val);
yyjson_api yyjson_mut_val *yyjson_mut_obj_remove_keyn(yyjson_mut_val *obj, const char *key,
                                                      size_t key_len);

/* ------------------------------------------------------- changing values */

/* Makes val a signed integer in place; false when val is NULL. */
yyjson_api bool yyjson_mut_set_sint(yyjson_mut_val *val, int64_t num);

#ifdef __cplusplus
}
#endif

#endif /* YYJSON_H */
