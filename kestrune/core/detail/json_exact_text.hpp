// A JSON value kept as its compact text, read back with the number kinds it had.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <kestrune/core/json.hpp>

namespace kestrune::detail {

// Reading compact text gives every integer without a minus sign back unsigned, so the text
// comes with the places of the integers that were signed though not negative.
struct json_exact_text {
    std::string text;  // "" when the value cannot be written (NaN, infinity, invalid UTF-8)
    // Ordinals, in for_each_integer's order, of the non-negative signed integers.
    std::vector<std::size_t> signed_integers;
};

json_exact_text exact_text_of(const json& value);

// The value the text was made from: the same text, kinds, member order and duplicate keys.
// The text must not be empty.
json read_exact_text(const json_exact_text& form);

}  // namespace kestrune::detail
