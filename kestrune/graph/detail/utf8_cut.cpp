/*
 * Steps a cut back over up to three continuation bytes, so it lands before a sequence's lead byte.
 */
#include <kestrune/graph/detail/utf8_cut.hpp>

namespace kestrune::graph::detail {

namespace {

bool is_utf8_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

}  // namespace

std::size_t utf8_cut_length(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    std::size_t length = limit;
    for (int back = 0; back < 3 && length > 0 && is_utf8_continuation(text[length]); ++back) {
        --length;
    }
    // For example, bytes C3 A9 with limit 1 give 0; if the cut still sits on a continuation byte,
    // it stays at limit.
    return is_utf8_continuation(text[length]) ? limit : length;
}

}  // namespace kestrune::graph::detail
