/*
 * Checks that exact_text_of and read_exact_text carry a JSON value through text without losing its
 * number kinds. Plain text prints json(5) and json(5u) alike, so the form keeps signed_integers
 * beside the text, and reading uses it to rebuild signed and unsigned integers. kinds_of reduces a
 * value to its number kinds in document order so those kinds can be compared.
 */
#include <kestrune/core/detail/json_exact_text.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::detail {
namespace {

// The number kinds of a value in document order: u, s and r for unsigned, signed and real.
std::string kinds_of(const json& value) {
    // Unsigned is tested first, so an unsigned value reports u whatever is_number_integer says of
    // it.
    if (value.is_number_unsigned()) return "u";
    if (value.is_number_integer()) return "s";
    if (value.is_number_float()) return "r";
    std::string kinds;
    if (value.is_array() || value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) kinds += kinds_of(*it);
    }
    return kinds;
}

// The limits matter: the largest long long must read back signed, the largest unsigned long long
// unsigned, and 2.0 and -0.0 must stay real.
TEST(JsonExactTextTest, ReadingGivesBackTextAndNumberKinds) {
    struct Case {
        const char* name;
        json value;
    };
    const std::vector<Case> cases = {
        {"signed positive", json(5)},
        {"signed zero", json(0)},
        {"signed negative", json(-3)},
        {"unsigned", json(5u)},
        {"largest signed", json(std::numeric_limits<long long>::max())},
        {"unsigned above the signed range", json(std::numeric_limits<unsigned long long>::max())},
        {"integral real", json(2.0)},
        {"negative zero", json(-0.0)},
        {"mixed array", json::array({json(1), json(1u), json(-1), json(1.5), json("1")})},
        {"nested with duplicate keys",
         json{
             {"a", json(1)}, {"a", json(2u)}, {"b", json::array({json(3), json{{"c", json(4)}}})}}},
        {"no numbers", json::parse(R"({"role":"user","content":"hi","tags":["x",null,true]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json_exact_text form = exact_text_of(c.value);
        EXPECT_EQ(form.text, c.value.dump(-1));
        const json read = read_exact_text(form);
        EXPECT_EQ(read.dump(-1), form.text);
        EXPECT_EQ(kinds_of(read), kinds_of(c.value));
    }
}

// NaN has no JSON text and the byte 0xff is never valid UTF-8; one bad element empties the whole
// text, not just its own part.
TEST(JsonExactTextTest, ValuesWithoutTextGiveEmptyText) {
    EXPECT_EQ(exact_text_of(json(std::numeric_limits<double>::quiet_NaN())).text, "");
    EXPECT_EQ(exact_text_of(json::array({json(1), json(std::string("\xff"))})).text, "");
}

// Walked with a stack of its own: a recursive walk would overflow here.
TEST(JsonExactTextTest, DeepValuesKeepTheirKinds) {
    constexpr int kDepth = 200000;
    std::string text(kDepth, '[');
    text += "7";
    text.append(kDepth, ']');
    // Built by hand: signed_integers {0} marks the single number as signed.
    json_exact_text form{text, {0}};
    const json read = read_exact_text(form);
    // std::as_const selects the const subscript, so descending the 200000 levels only reads.
    json innermost = std::as_const(read)[0];
    for (int i = 1; i < kDepth; ++i) innermost = std::as_const(innermost)[0];
    EXPECT_TRUE(innermost.is_number_integer());
    EXPECT_FALSE(innermost.is_number_unsigned());
    EXPECT_EQ(exact_text_of(read).signed_integers, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace kestrune::detail
