// What the library's own code may do with a json handle that callers may not.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <kestrune/core/detail/yyjson.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/json_list_mark.hpp>

namespace kestrune::detail {

struct json_internals {
    // An empty container, built in place by the appends below.
    struct empty_object {};
    struct empty_array {};

    // Appends without looking for an existing member: for keys known to be new, where a lookup
    // per key would make building an object quadratic in its size. The value is a json (deeply
    // copied, null when it has none) or an empty container, built straight in the object's
    // document; a view of the appended member. Turns null into an object first; throws
    // type_error for anything else.
    template <class V>
    static json append_new_member(json& object, std::string_view key, V&& value) {
        yyjson_mut_val* target = object.object_to_add_to();
        yyjson_mut_val* member =
            object.add_built_member(target, key, build_in(object, std::forward<V>(value)));
        return json(object.doc_, member);
    }
    // The same for a plain value, with no view handed back: nobody needs one, and making it
    // would take a share of the document.
    template <json_plain_value T>
    static void append_new_member(json& object, std::string_view key, T&& value) {
        yyjson_mut_val* target = object.object_to_add_to();
        object.add_built_member(target, key, build_in(object, std::forward<T>(value)));
    }

    // Appends value under key without copying it, for a value that sole_owner() accepts (any
    // other is copied): its document is then kept alive with the object's, and value is left
    // holding no value. Turns null into an object first; throws type_error for anything else.
    static void append_taken_member(json& object, std::string_view key, json&& value);

    // Declares that every value built into object's document since it first linked one was
    // stored outside the linked values, as the code assembling a document around them does.
    // Call it once that code is done: take_linked then hands the linked values back. Without
    // it, and after any later change to the document, take_linked copies them instead, since
    // a change may have built part of a linked value in object's document.
    static void settle_links(json& object);

    // The value of a member that append_taken_member linked into object, handed back as the
    // owner of the document it came with, which object then no longer keeps, unless the
    // document was changed since settle_links; for any other value, and for that one, a
    // copy, as get<json> makes (null when there is none). `cursor` is where the
    // search of object's linked documents starts, and is left after the one found: members
    // taken back in the order they were linked are found at once. object must not be read
    // after a value was taken back from it: that value is no longer its own.
    static json take_linked(json& object, yyjson_mut_val* value, std::size_t& cursor);

    // Appends such a value to an array; a view of the appended element. Turns null into an
    // array first; throws type_error for anything else.
    template <class V>
    static json append_element(json& array, V&& value) {
        yyjson_mut_val* target = array.array_to_append_to();
        yyjson_mut_val* stored =
            array.append_built(target, build_in(array, std::forward<V>(value)));
        if (!stored) throw std::bad_alloc();
        return json(array.doc_, stored);
    }

    // Whether the handle is the root of a document that no other handle shares: a value that
    // can be taken over with its document, instead of copied, without anybody seeing it move.
    static bool sole_owner(const json& handle) {
        return handle.val_ && !handle.parent_ && handle.doc_ && handle.doc_.use_count() == 1 &&
               yyjson_mut_doc_get_root(handle.doc_.get()) == handle.val_;
    }

    // The value the handle designates; null when it has none.
    static yyjson_mut_val* value_of(const json& handle) { return handle.val_; }

    // Whether the handle designates a JSON null, as opposed to holding no value at all.
    static bool holds_null(const json& handle) { return yyjson_mut_is_null(handle.val_); }

    // The text of a string value, without the copy that get<std::string> makes; nullopt for
    // any other value and for NULL. Valid while the value is.
    static std::optional<std::string_view> text_of(yyjson_mut_val* value) {
        if (!yyjson_mut_is_str(value)) return std::nullopt;
        return std::string_view(yyjson_mut_get_str(value), yyjson_mut_get_len(value));
    }

    // text_of the first member named key; nullopt also when the handle holds no object or has
    // no such member. Reads without the view or the null document that element access makes.
    static std::optional<std::string_view> string_member(const json& object, std::string_view key) {
        return text_of(yyjson_mut_obj_getn(object.val_, key.data(), key.size()));
    }

    // For each of names, the first member of that name, as element access finds it; NULL where
    // there is none or object is no object. One walk over the members instead of one per name.
    template <std::size_t N>
    static std::array<yyjson_mut_val*, N> first_members(
        yyjson_mut_val* object, const std::array<std::string_view, N>& names) {
        std::array<yyjson_mut_val*, N> found{};
        if (!yyjson_mut_is_obj(object)) return found;
        std::size_t missing = N;
        yyjson_mut_obj_iter iter;
        yyjson_mut_obj_iter_init(object, &iter);
        while (missing > 0) {
            yyjson_mut_val* key = yyjson_mut_obj_iter_next(&iter);
            if (!key) break;
            const std::string_view name(yyjson_mut_get_str(key), yyjson_mut_get_len(key));
            for (std::size_t i = 0; i < N; ++i) {
                if (found[i] || name != names[i]) continue;
                found[i] = yyjson_mut_obj_iter_get_val(key);
                --missing;
                break;
            }
        }
        return found;
    }

    // Calls visit with each element of an array, in order; nothing for anything else.
    template <class Visit>
    static void for_each_element(yyjson_mut_val* array, Visit&& visit) {
        yyjson_mut_arr_iter iter;
        if (!yyjson_mut_arr_iter_init(array, &iter)) return;
        while (yyjson_mut_val* element = yyjson_mut_arr_iter_next(&iter)) visit(element);
    }

    // A handle that reads value without holding a share of its document: valid, and for
    // reading only, while the document is kept alive by another handle.
    static json borrowed(yyjson_mut_val* value) {
        return json(std::shared_ptr<yyjson_mut_doc>(), value);
    }

    // A mark of the list the handle holds; an empty mark for anything else.
    static list_mark mark_list(const json& handle) {
        list_mark mark;
        if (!yyjson_mut_is_arr(handle.val_)) return mark;
        mark.list_ = handle.val_;
        mark.length_ = yyjson_mut_arr_size(handle.val_);
        mark.last_ = yyjson_mut_arr_get_last(handle.val_);
        return mark;
    }

    // Whether the handle holds the list that mark was made of, no shorter than it was then: the
    // marked list, appended to or as it was. Reads nothing of the marked elements, so it holds
    // for a list that took the place of a freed one too: the caller tells that case apart.
    static bool holds_marked_list(const json& handle, const list_mark& mark) {
        return mark.list_ && handle.val_ == mark.list_ &&
               yyjson_mut_arr_size(handle.val_) >= mark.length_;
    }

    // The elements appended since the mark to the list the handle holds, in order, for a list
    // that holds_marked_list accepts and whose marked elements are all still there: views valid
    // while the list is not changed otherwise.
    static std::vector<json> appended_since(const json& handle, const list_mark& mark) {
        const std::size_t length = yyjson_mut_arr_size(handle.val_);
        std::vector<json> appended;
        if (length == mark.length_) return appended;
        appended.reserve(length - mark.length_);
        // The last element links back to the first, so an empty mark starts from the end too.
        yyjson_mut_val* element = mark.last_ ? mark.last_ : yyjson_mut_arr_get_last(handle.val_);
        for (std::size_t i = mark.length_; i < length; ++i) {
            element = element->next;
            appended.push_back(borrowed(element));
        }
        return appended;
    }

  private:
    // The value to append, made in the document of `in`; NULL when it cannot grow.
    static yyjson_mut_val* build_in(json& in, const json& value) { return in.copy_here(value); }
    static yyjson_mut_val* build_in(json& in, empty_object) {
        return yyjson_mut_obj(in.doc_.get());
    }
    static yyjson_mut_val* build_in(json& in, empty_array) { return yyjson_mut_arr(in.doc_.get()); }
    template <json_plain_value T>
    static yyjson_mut_val* build_in(json& in, T&& value) {
        yyjson_mut_doc* doc = in.doc_.get();
        yyjson_mut_val* built = make_json_value(doc, std::forward<T>(value));
        return built ? built : yyjson_mut_null(doc);
    }
};

}  // namespace kestrune::detail
