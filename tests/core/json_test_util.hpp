// Helpers shared by the json tests.
#ifndef KESTRUNE_TESTS_CORE_JSON_TEST_UTIL_HPP
#define KESTRUNE_TESTS_CORE_JSON_TEST_UTIL_HPP

#include <kestrune/core/json.hpp>

#include <string>

namespace json_test {

// The kind of a handle's value; "none" for a handle without a value.
inline std::string kind_of(const kestrune::json& j) {
    if (j.is_object()) return "object";
    if (j.is_array()) return "array";
    if (j.is_string()) return "string";
    if (j.is_boolean()) return "bool";
    if (j.is_number_unsigned()) return "uint";
    if (j.is_number_integer()) return "sint";
    if (j.is_number_float()) return "real";
    try {
        (void)j.get<int>();
    } catch (const kestrune::json::type_error& e) {
        // Only a handle without a value reports "null"; JSON null is "not a number".
        return std::string(e.what()) == "json::get<int>: null" ? "none" : "null";
    }
    return "?";
}

}  // namespace json_test

#endif
