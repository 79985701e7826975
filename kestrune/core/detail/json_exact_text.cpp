/*
 * Stores a JSON value as compact text together with the ordinals of its non-negative signed
 * integers, and restores it. exact_text_of dumps the value, then walks its integers and numbers
 * them. read_exact_text parses the text and walks the parsed value in the same order, turning the
 * recorded integers back to signed. Both walks see the same shape, so the ordinals line up.
 */
#include <kestrune/core/detail/json_exact_text.hpp>

#include <cstdint>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::detail {

namespace {

// Calls visit(val) for every integer under root, the same order for any two values of the same
// shape. Walks with its own stack, so depth is unbounded.
template <class Visit>
void for_each_integer(yyjson_mut_val* root, Visit visit) {
    // A stack of containers still to visit; the pop order depends only on shape, never on values.
    std::vector<yyjson_mut_val*> containers;
    auto take = [&](yyjson_mut_val* val) {
        if (yyjson_mut_is_int(val)) {
            visit(val);
        } else if (yyjson_mut_is_arr(val) || yyjson_mut_is_obj(val)) {
            containers.push_back(val);
        }
    };
    take(root);
    while (!containers.empty()) {
        yyjson_mut_val* container = containers.back();
        containers.pop_back();
        if (yyjson_mut_is_arr(container)) {
            yyjson_mut_arr_iter iter;
            yyjson_mut_arr_iter_init(container, &iter);
            while (yyjson_mut_val* element = yyjson_mut_arr_iter_next(&iter)) take(element);
        } else {
            yyjson_mut_obj_iter iter;
            yyjson_mut_obj_iter_init(container, &iter);
            while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&iter)) {
                take(yyjson_mut_obj_iter_get_val(key));
            }
        }
    }
}

}  // namespace

json_exact_text exact_text_of(const json& value) {
    json_exact_text form;
    form.text = value.dump(-1);
    // Empty text means the dump failed, so no ordinals are recorded.
    if (form.text.empty()) return form;
    std::size_t ordinal = 0;
    for_each_integer(json_internals::value_of(value), [&](yyjson_mut_val* integer) {
        // Negative integers parse back signed anyway. For example, in [5,-2] with a signed 5, only
        // ordinal 0 is kept.
        if (yyjson_mut_is_sint(integer) && yyjson_mut_get_sint(integer) >= 0) {
            form.signed_integers.push_back(ordinal);
        }
        ++ordinal;
    });
    return form;
}

json read_exact_text(const json_exact_text& form) {
    json value = json::parse(form.text);
    if (form.signed_integers.empty()) return value;
    std::size_t ordinal = 0;
    auto next = form.signed_integers.begin();
    for_each_integer(json_internals::value_of(value), [&](yyjson_mut_val* integer) {
        // The ordinals were pushed in rising order, so one forward cursor finds each match.
        if (next != form.signed_integers.end() && *next == ordinal) {
            yyjson_mut_set_sint(integer, static_cast<std::int64_t>(yyjson_mut_get_uint(integer)));
            ++next;
        }
        ++ordinal;
    });
    return value;
}

}  // namespace kestrune::detail
