#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::graph::detail {

// The largest length at or below limit that does not end inside a UTF-8 sequence of text, so
// that a cut there keeps valid UTF-8 valid; the whole size when limit reaches it. A sequence has
// at most three continuation bytes: text that is no UTF-8 is cut at limit.
std::size_t utf8_cut_length(std::string_view text, std::size_t limit);

}  // namespace kestrune::graph::detail
