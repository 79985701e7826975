// What the library's own code may do with a json handle that callers may not.
#pragma once

#include <string_view>

#include <kestrune/core/json.hpp>

namespace kestrune::detail {

struct json_internals {
    // Appends without looking for an existing member: for keys known to be new, where a lookup
    // per key would make building an object quadratic in its size.
    static json append_new_member(json& object, std::string_view key, const json& value) {
        return object.append_new_member(key, value);
    }
    // The value the handle designates; null when it has none.
    static yyjson_mut_val* value_of(const json& handle) { return handle.val_; }
};

}  // namespace kestrune::detail
