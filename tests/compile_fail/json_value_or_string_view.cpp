// expect: json_value_or: text is read as std::string: give the fallback as a std::string
#include <string_view>

#include <kestrune/core/json.hpp>

std::string_view model_of(const kestrune::json& config) {
    return kestrune::json_value_or(config, "model", std::string_view("default"));
}
