// Describes the yyjson API that the subset declares, one entry per name: the type of each
// typedef, field, function and constant, the layout of each struct and union, and each constant's
// value. Types are spelled as the compiler spells the canonical type, so two headers give the
// same entry only when they declare the same type. Compiled once against the subset and once
// against a released yyjson.h (include whichever first), so that the two can be compared.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

// "T = ..." of the function's name, as g++ and clang++ print it.
template <class T>
std::string type_name() {
    // Cuts the type out of the compiler's signature text, starting after "T = ". A spelling with
    // ';' after the type, as g++ gives when it also names std::string, ends at that ';'. Otherwise
    // it ends at the last ']', so "[T = int]" gives "int".
    const std::string_view function = __PRETTY_FUNCTION__;
    const std::size_t start = function.find("T = ") + 4;
    std::size_t end = function.find(';', start);
    if (end == std::string_view::npos) end = function.rfind(']');
    return std::string(function.substr(start, end - start));
}

template <class T>
std::string layout() {
    // Unions are tested first, so a union is never reported as a struct. The text joins kind,
    // type, sizeof and alignof: a 32-byte struct aligned to 8 reads "struct NAME, size 32, align
    // 8". Because of sizeof, T must be a complete type.
    const char* kind = std::is_union_v<T> ? "union" : std::is_class_v<T> ? "struct" : "other";
    return std::string(kind) + " " + type_name<T>() + ", size " + std::to_string(sizeof(T)) +
           ", align " + std::to_string(alignof(T));
}

template <class T>
std::string value_text(const T& value) {
    // A string constant is deduced as a char array. It is quoted, and its characters are copied up
    // to the first NUL.
    if constexpr (std::is_array_v<T>) {
        return '"' + std::string(value) + '"';
    } else {
        // Unary plus promotes char-sized, bool and unscoped enum values to int before
        // std::to_string, so the entry always shows a number.
        return std::to_string(+value);
    }
}

using api_description = std::map<std::string, std::string>;

// The "typedef " prefix keeps a name's typedef entry apart from its record entry, as with
// yyjson_alc below, which has both.
#define KESTRUNE_TYPEDEF(name) api["typedef " #name] = type_name<name>()
#define KESTRUNE_RECORD(name) api[#name] = layout<name>()
// Records the field's type and its byte offset from the start of the record. A field of type int
// at offset 8 reads "int at 8", so a moved or retyped field changes the entry.
#define KESTRUNE_FIELD(record, field) \
    api[#record "::" #field] =        \
        type_name<decltype(record::field)>() + " at " + std::to_string(offsetof(record, field))
// decltype of a function name is its function type, so the entry holds the return and parameter
// types but no parameter names.
#define KESTRUNE_FUNCTION(name) api[#name] = type_name<decltype(name)>()
// Holds the constant's type as well as its value, so a constant with the same value but another
// integer type gives a different entry.
#define KESTRUNE_CONSTANT(name) api[#name] = type_name<decltype(name)>() + " = " + value_text(name)

// Declared in an unnamed namespace, so each file that includes this header gets its own copy.
// std::map keeps the entries sorted by name.
api_description describe_yyjson_api() {
    api_description api;

    // Version numbers and the version string, each with its type.
    KESTRUNE_CONSTANT(YYJSON_VERSION_MAJOR);
    KESTRUNE_CONSTANT(YYJSON_VERSION_MINOR);
    KESTRUNE_CONSTANT(YYJSON_VERSION_PATCH);
    KESTRUNE_CONSTANT(YYJSON_VERSION_HEX);
    KESTRUNE_CONSTANT(YYJSON_VERSION_STRING);

    // These four get only a typedef entry; their layout is not recorded.
    KESTRUNE_TYPEDEF(yyjson_doc);
    KESTRUNE_TYPEDEF(yyjson_val);
    KESTRUNE_TYPEDEF(yyjson_mut_doc);
    KESTRUNE_TYPEDEF(yyjson_mut_val);

    // The allocator struct: typedef, layout, then each field's type and offset.
    KESTRUNE_TYPEDEF(yyjson_alc);
    KESTRUNE_RECORD(yyjson_alc);
    KESTRUNE_FIELD(yyjson_alc, malloc);
    KESTRUNE_FIELD(yyjson_alc, realloc);
    KESTRUNE_FIELD(yyjson_alc, free);
    KESTRUNE_FIELD(yyjson_alc, ctx);

    // Value type and subtype tags, followed by the masks and the tag bit.
    KESTRUNE_TYPEDEF(yyjson_type);
    KESTRUNE_CONSTANT(YYJSON_TYPE_NONE);
    KESTRUNE_CONSTANT(YYJSON_TYPE_RAW);
    KESTRUNE_CONSTANT(YYJSON_TYPE_NULL);
    KESTRUNE_CONSTANT(YYJSON_TYPE_BOOL);
    KESTRUNE_CONSTANT(YYJSON_TYPE_NUM);
    KESTRUNE_CONSTANT(YYJSON_TYPE_STR);
    KESTRUNE_CONSTANT(YYJSON_TYPE_ARR);
    KESTRUNE_CONSTANT(YYJSON_TYPE_OBJ);
    KESTRUNE_TYPEDEF(yyjson_subtype);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_NONE);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_FALSE);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_TRUE);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_UINT);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_SINT);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_REAL);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_NOESC);
    KESTRUNE_CONSTANT(YYJSON_TYPE_MASK);
    KESTRUNE_CONSTANT(YYJSON_SUBTYPE_MASK);
    KESTRUNE_CONSTANT(YYJSON_TAG_BIT);

    // Read flag and read codes, then the layout of the read error record.
    KESTRUNE_TYPEDEF(yyjson_read_flag);
    KESTRUNE_CONSTANT(YYJSON_READ_NOFLAG);
    KESTRUNE_TYPEDEF(yyjson_read_code);
    KESTRUNE_CONSTANT(YYJSON_READ_SUCCESS);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_INVALID_PARAMETER);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_MEMORY_ALLOCATION);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_EMPTY_CONTENT);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_UNEXPECTED_CONTENT);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_UNEXPECTED_END);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_UNEXPECTED_CHARACTER);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_JSON_STRUCTURE);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_INVALID_COMMENT);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_INVALID_NUMBER);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_INVALID_STRING);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_LITERAL);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_FILE_OPEN);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_FILE_READ);
    KESTRUNE_CONSTANT(YYJSON_READ_ERROR_MORE);
    KESTRUNE_TYPEDEF(yyjson_read_err);
    KESTRUNE_RECORD(yyjson_read_err);
    KESTRUNE_FIELD(yyjson_read_err, code);
    KESTRUNE_FIELD(yyjson_read_err, msg);
    KESTRUNE_FIELD(yyjson_read_err, pos);

    // Write flags and codes, then the layout of the write error record.
    KESTRUNE_TYPEDEF(yyjson_write_flag);
    KESTRUNE_CONSTANT(YYJSON_WRITE_NOFLAG);
    KESTRUNE_CONSTANT(YYJSON_WRITE_PRETTY);
    KESTRUNE_TYPEDEF(yyjson_write_code);
    KESTRUNE_CONSTANT(YYJSON_WRITE_SUCCESS);
    KESTRUNE_CONSTANT(YYJSON_WRITE_ERROR_INVALID_PARAMETER);
    KESTRUNE_CONSTANT(YYJSON_WRITE_ERROR_MEMORY_ALLOCATION);
    KESTRUNE_CONSTANT(YYJSON_WRITE_ERROR_INVALID_VALUE_TYPE);
    KESTRUNE_CONSTANT(YYJSON_WRITE_ERROR_NAN_OR_INF);
    KESTRUNE_CONSTANT(YYJSON_WRITE_ERROR_FILE_OPEN);
    KESTRUNE_CONSTANT(YYJSON_WRITE_ERROR_FILE_WRITE);
    KESTRUNE_CONSTANT(YYJSON_WRITE_ERROR_INVALID_STRING);
    KESTRUNE_TYPEDEF(yyjson_write_err);
    KESTRUNE_RECORD(yyjson_write_err);
    KESTRUNE_FIELD(yyjson_write_err, code);
    KESTRUNE_FIELD(yyjson_write_err, msg);

    // Both mutable iterators get their layout and all five fields each.
    KESTRUNE_TYPEDEF(yyjson_mut_arr_iter);
    KESTRUNE_RECORD(yyjson_mut_arr_iter);
    KESTRUNE_FIELD(yyjson_mut_arr_iter, idx);
    KESTRUNE_FIELD(yyjson_mut_arr_iter, max);
    KESTRUNE_FIELD(yyjson_mut_arr_iter, cur);
    KESTRUNE_FIELD(yyjson_mut_arr_iter, pre);
    KESTRUNE_FIELD(yyjson_mut_arr_iter, arr);
    KESTRUNE_TYPEDEF(yyjson_mut_obj_iter);
    KESTRUNE_RECORD(yyjson_mut_obj_iter);
    KESTRUNE_FIELD(yyjson_mut_obj_iter, idx);
    KESTRUNE_FIELD(yyjson_mut_obj_iter, max);
    KESTRUNE_FIELD(yyjson_mut_obj_iter, cur);
    KESTRUNE_FIELD(yyjson_mut_obj_iter, pre);
    KESTRUNE_FIELD(yyjson_mut_obj_iter, obj);

    // The value union and the mutable value record, each with a layout entry and the type and
    // offset of every member.
    KESTRUNE_TYPEDEF(yyjson_val_uni);
    KESTRUNE_RECORD(yyjson_val_uni);
    KESTRUNE_FIELD(yyjson_val_uni, u64);
    KESTRUNE_FIELD(yyjson_val_uni, i64);
    KESTRUNE_FIELD(yyjson_val_uni, f64);
    KESTRUNE_FIELD(yyjson_val_uni, str);
    KESTRUNE_FIELD(yyjson_val_uni, ptr);
    KESTRUNE_FIELD(yyjson_val_uni, ofs);
    // Only the mutable value gets a layout entry here; yyjson_val gets just its typedef entry
    // above.
    KESTRUNE_RECORD(yyjson_mut_val);
    KESTRUNE_FIELD(yyjson_mut_val, tag);
    KESTRUNE_FIELD(yyjson_mut_val, uni);
    KESTRUNE_FIELD(yyjson_mut_val, next);

    // Each function entry compares signatures only, never behaviour.
    KESTRUNE_FUNCTION(yyjson_mut_doc_new);
    KESTRUNE_FUNCTION(yyjson_mut_doc_free);
    KESTRUNE_FUNCTION(yyjson_mut_doc_get_root);
    KESTRUNE_FUNCTION(yyjson_mut_doc_set_root);
    KESTRUNE_FUNCTION(yyjson_mut_val_mut_copy);
    KESTRUNE_FUNCTION(yyjson_read_opts);
    KESTRUNE_FUNCTION(yyjson_doc_mut_copy);
    KESTRUNE_FUNCTION(yyjson_doc_free);
    KESTRUNE_FUNCTION(yyjson_mut_val_write_opts);
    KESTRUNE_FUNCTION(yyjson_mut_null);
    KESTRUNE_FUNCTION(yyjson_mut_true);
    KESTRUNE_FUNCTION(yyjson_mut_false);
    KESTRUNE_FUNCTION(yyjson_mut_bool);
    KESTRUNE_FUNCTION(yyjson_mut_uint);
    KESTRUNE_FUNCTION(yyjson_mut_sint);
    KESTRUNE_FUNCTION(yyjson_mut_real);
    KESTRUNE_FUNCTION(yyjson_mut_strncpy);
    KESTRUNE_FUNCTION(yyjson_mut_arr);
    KESTRUNE_FUNCTION(yyjson_mut_obj);
    KESTRUNE_FUNCTION(yyjson_mut_get_type);
    KESTRUNE_FUNCTION(yyjson_mut_get_subtype);
    KESTRUNE_FUNCTION(yyjson_mut_is_null);
    KESTRUNE_FUNCTION(yyjson_mut_is_bool);
    KESTRUNE_FUNCTION(yyjson_mut_is_num);
    KESTRUNE_FUNCTION(yyjson_mut_is_uint);
    KESTRUNE_FUNCTION(yyjson_mut_is_sint);
    KESTRUNE_FUNCTION(yyjson_mut_is_int);
    KESTRUNE_FUNCTION(yyjson_mut_is_real);
    KESTRUNE_FUNCTION(yyjson_mut_is_str);
    KESTRUNE_FUNCTION(yyjson_mut_is_arr);
    KESTRUNE_FUNCTION(yyjson_mut_is_obj);
    KESTRUNE_FUNCTION(yyjson_mut_get_bool);
    KESTRUNE_FUNCTION(yyjson_mut_get_uint);
    KESTRUNE_FUNCTION(yyjson_mut_get_sint);
    KESTRUNE_FUNCTION(yyjson_mut_get_real);
    KESTRUNE_FUNCTION(yyjson_mut_get_str);
    KESTRUNE_FUNCTION(yyjson_mut_get_len);
    KESTRUNE_FUNCTION(yyjson_mut_arr_size);
    KESTRUNE_FUNCTION(yyjson_mut_obj_size);
    KESTRUNE_FUNCTION(yyjson_mut_arr_get);
    KESTRUNE_FUNCTION(yyjson_mut_arr_get_last);
    KESTRUNE_FUNCTION(yyjson_mut_obj_getn);
    KESTRUNE_FUNCTION(yyjson_mut_obj_get);
    KESTRUNE_FUNCTION(yyjson_mut_arr_iter_init);
    KESTRUNE_FUNCTION(yyjson_mut_arr_iter_next);
    KESTRUNE_FUNCTION(yyjson_mut_obj_iter_init);
    KESTRUNE_FUNCTION(yyjson_mut_obj_iter_next);
    KESTRUNE_FUNCTION(yyjson_mut_obj_iter_get_val);
    KESTRUNE_FUNCTION(yyjson_mut_arr_append);
    KESTRUNE_FUNCTION(yyjson_mut_arr_replace);
    KESTRUNE_FUNCTION(yyjson_mut_obj_add);
    KESTRUNE_FUNCTION(yyjson_mut_obj_put);
    KESTRUNE_FUNCTION(yyjson_mut_obj_replace);
    KESTRUNE_FUNCTION(yyjson_mut_obj_remove_keyn);
    KESTRUNE_FUNCTION(yyjson_mut_set_sint);
    // The map is returned by value, keyed by name, ready to compare with another build's map.
    return api;
}

#undef KESTRUNE_TYPEDEF
#undef KESTRUNE_RECORD
#undef KESTRUNE_FIELD
#undef KESTRUNE_FUNCTION
#undef KESTRUNE_CONSTANT

}  // namespace
