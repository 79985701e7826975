// expect: json::get<T>: text is read as std::string: write get<std::string>
#include <string_view>

#include <kestrune/core/json.hpp>

std::string_view name_of(const kestrune::json& value) {
    return value["name"].get<std::string_view>();
}
