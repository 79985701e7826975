#include <kestrune/core/detail/json_copy.hpp>

#include <utility>
#include <vector>

namespace kestrune::detail {

namespace {

// val alone, made in doc: a scalar's copy, or an empty container of the same kind.
yyjson_mut_val* copy_node(yyjson_mut_doc* doc, yyjson_mut_val* val) {
    if (yyjson_mut_is_arr(val)) return yyjson_mut_arr(doc);
    if (yyjson_mut_is_obj(val)) return yyjson_mut_obj(doc);
    // A value without children: yyjson's own copy does not recurse here.
    return yyjson_mut_val_mut_copy(doc, val);
}

bool has_children(yyjson_mut_val* val) {
    return (yyjson_mut_is_arr(val) || yyjson_mut_is_obj(val)) && yyjson_mut_get_len(val) != 0;
}

}  // namespace

yyjson_mut_val* copy_without_recursion(yyjson_mut_doc* doc, yyjson_mut_val* val) {
    yyjson_mut_val* root = copy_node(doc, val);
    if (!root || !has_children(val)) return root;
    // (copy, source) pairs: containers whose children are still to be copied.
    std::vector<std::pair<yyjson_mut_val*, yyjson_mut_val*>> pending{{root, val}};
    auto child_copy = [&](yyjson_mut_val* child) -> yyjson_mut_val* {
        yyjson_mut_val* copy = copy_node(doc, child);
        if (copy && has_children(child)) pending.emplace_back(copy, child);
        return copy;
    };
    while (!pending.empty()) {
        auto [copy, source] = pending.back();
        pending.pop_back();
        if (yyjson_mut_is_arr(source)) {
            yyjson_mut_arr_iter iter;
            yyjson_mut_arr_iter_init(source, &iter);
            while (yyjson_mut_val* element = yyjson_mut_arr_iter_next(&iter)) {
                if (!yyjson_mut_arr_append(copy, child_copy(element))) return nullptr;
            }
        } else {
            yyjson_mut_obj_iter iter;
            yyjson_mut_obj_iter_init(source, &iter);
            while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&iter)) {
                yyjson_mut_val* key_copy =
                    yyjson_mut_strncpy(doc, yyjson_mut_get_str(key), yyjson_mut_get_len(key));
                yyjson_mut_val* value_copy = child_copy(yyjson_mut_obj_iter_get_val(key));
                if (!yyjson_mut_obj_add(copy, key_copy, value_copy)) return nullptr;
            }
        }
    }
    return root;
}

}  // namespace kestrune::detail
