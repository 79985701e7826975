// expect: json_value_or: the fallback's type is no json::get<T> type: use json, bool
#include <kestrune/core/json.hpp>

short width_of(const kestrune::json& config) {
    return kestrune::json_value_or(config, "width", short{80});
}
