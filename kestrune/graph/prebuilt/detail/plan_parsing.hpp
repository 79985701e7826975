#pragma once

#include <string>
#include <vector>

namespace kestrune::graph::detail {

// The string elements of `text` read as a JSON array, in order; other elements are skipped,
// not converted. Text that is not JSON, or not an array, gives no elements. Never throws.
std::vector<std::string> parse_string_array(const std::string& text);

// The steps of a planner's free-form reply. Four readings are tried in turn, and the first
// that finds any step wins:
//   1. the whole reply as a JSON array of strings;
//   2. the first fenced block (``` ... ```), from the line after the opening fence, so a
//      language tag is skipped;
//   3. the span from the first "[" to the last "]";
//   4. bulleted or numbered lines: leading spaces and tabs, then "-", "*", or digits followed
//      by "." or ")", then white space; the rest of the line is the step, unchanged.
// The line reading is deliberately literal: "3.14 is pi" gives "14 is pi" and "**Bold**"
// gives "*Bold**". A reply with no recognisable list gives no steps.
std::vector<std::string> extract_plan_steps(const std::string& text);

}  // namespace kestrune::graph::detail
