// expect: json::get<T>: no conversion to this T: use json, bool, int
#include <kestrune/core/json.hpp>

short width_of(const kestrune::json& value) {
    return value["width"].get<short>();
}
