// yyjson's own yyjson_mut_val_mut_copy recurses once per nesting level, so a deep enough value
// overflows the stack; the stand-in copies the same way, in place of the subset's copy.
#include "yyjson.h"

extern "C" yyjson_mut_val* subset_mut_copy(yyjson_mut_doc* doc, yyjson_mut_val* val);

extern "C" yyjson_mut_val* yyjson_mut_val_mut_copy(yyjson_mut_doc* doc, yyjson_mut_val* val) {
    if (yyjson_mut_is_arr(val)) {
        yyjson_mut_val* copy = yyjson_mut_arr(doc);
        yyjson_mut_arr_iter iter;
        yyjson_mut_arr_iter_init(val, &iter);
        while (yyjson_mut_val* element = yyjson_mut_arr_iter_next(&iter)) {
            if (!yyjson_mut_arr_append(copy, yyjson_mut_val_mut_copy(doc, element))) return nullptr;
        }
        return copy;
    }
    if (yyjson_mut_is_obj(val)) {
        yyjson_mut_val* copy = yyjson_mut_obj(doc);
        yyjson_mut_obj_iter iter;
        yyjson_mut_obj_iter_init(val, &iter);
        while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&iter)) {
            yyjson_mut_val* value = yyjson_mut_val_mut_copy(doc, yyjson_mut_obj_iter_get_val(key));
            if (!yyjson_mut_obj_add(copy, subset_mut_copy(doc, key), value)) return nullptr;
        }
        return copy;
    }
    return subset_mut_copy(doc, val);
}
