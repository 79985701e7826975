/*
 * Checks frozen_json, which copies a yyjson mutable value, a list of element values or a null
 * pointer and exposes the copy through root(). It also checks same_json, a strict comparison of
 * two such values. val reaches the value behind a json handle, and read turns a frozen root back
 * into json, so each test freezes, reads back and compares text, number kinds and same_json. The
 * deep test checks that copying and comparing both work at a depth of 200000.
 */
#include <kestrune/core/detail/json_frozen.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::detail {
namespace {

// The number kinds of a value in document order: u, s and r for unsigned, signed and real.
std::string kinds_of(const json& value) {
    if (value.is_number_unsigned()) return "u";
    if (value.is_number_integer()) return "s";
    if (value.is_number_float()) return "r";
    std::string kinds;
    if (value.is_array() || value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) kinds += kinds_of(*it);
    }
    return kinds;
}

// Gives the raw yyjson value behind a json handle, the form frozen_json and same_json take.
yyjson_mut_val* val(const json& value) {
    return json_internals::value_of(value);
}

// A copy of the frozen value, in a document of its own.
json read(const frozen_json& frozen) {
    const json view = json_internals::borrowed(frozen.root());
    return json(view);
}

// The cases cover what a lossy copy would break: signed against unsigned, 2.0 against 2, the sign
// of zero, a NUL inside a string, empty containers, and duplicate keys kept in order.
TEST(JsonFrozenTest, CopyKeepsTextKindsAndOrder) {
    struct Case {
        const char* name;
        json value;
    };
    const std::vector<Case> cases = {
        {"signed", json(5)},
        {"unsigned", json(5u)},
        {"negative", json(-3)},
        {"largest unsigned", json(std::numeric_limits<unsigned long long>::max())},
        {"integral real", json(2.0)},
        {"negative zero", json(-0.0)},
        {"empty string", json("")},
        {"text with a NUL", json(std::string("a\0b", 3))},
        {"empty containers", json::array({json::array(), json::object()})},
        {"mixed array", json::array({json(1), json(1u), json(-1), json(1.5), json("1"), json()})},
        {"nested with duplicate keys",
         json{
             {"a", json(1)}, {"a", json(2u)}, {"b", json::array({json(3), json{{"c", json(4)}}})}}},
        {"a message", json::parse(R"({"role":"user","content":"hi","tags":["x",null,true]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const frozen_json frozen(val(c.value));
        const json copy = read(frozen);
        EXPECT_EQ(copy.dump(-1), c.value.dump(-1));
        EXPECT_EQ(kinds_of(copy), kinds_of(c.value));
        // The frozen root must also match its source under same_json.
        EXPECT_TRUE(same_json(frozen.root(), val(c.value)));
    }
}

TEST(JsonFrozenTest, CopyIsIndependentOfItsSource) {
    json source = json::parse(R"({"list":[1,2],"text":"before"})");
    const frozen_json frozen(val(source));
    // Changes made to the source after freezing must not reach the frozen copy.
    source["list"].push_back(3);
    source["text"] = "after";
    EXPECT_EQ(read(frozen).dump(-1), R"({"list":[1,2],"text":"before"})");
    // A null pointer freezes to a value that reads as JSON null.
    EXPECT_EQ(read(frozen_json(nullptr)).dump(-1), "null");
}

TEST(JsonFrozenTest, ListOfElements) {
    const json values = json::parse(R"([{"a":1},"two",[3]])");
    std::vector<yyjson_mut_val*> elements;
    json_internals::for_each_element(val(values),
                                     [&](yyjson_mut_val* e) { elements.push_back(e); });
    // A null pointer in the list becomes a null element; an empty list becomes [].
    elements.push_back(nullptr);
    EXPECT_EQ(read(frozen_json(elements)).dump(-1), R"([{"a":1},"two",[3],null])");
    EXPECT_EQ(read(frozen_json(std::vector<yyjson_mut_val*>{})).dump(-1), "[]");
}

TEST(JsonFrozenTest, SameValues) {
    struct Case {
        const char* name;
        json a;
        json b;
        bool same;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"equal objects", json::parse(R"({"a":[1,{"b":null}]})"),
         json::parse(R"({"a":[1,{"b":null}]})"), true},
        {"signed and unsigned", json(1), json(1u), false},
        {"integer and real", json(1), json(1.0), false},
        {"negative and positive zero", json(-0.0), json(0.0), false},
        {"the same NaN", json(nan), json(nan), true},
        {"member order", json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})"), false},
        {"a key", json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
        {"true and false", json(true), json(false), false},
        {"string bytes", json(std::string("\xff")), json(std::string("\xfe")), false},
        {"a longer list", json::parse("[1,2]"), json::parse("[1,2,3]"), false},
        {"a nested difference", json::parse(R"([[1,[2]]])"), json::parse(R"([[1,[3]]])"), false},
        {"null and an empty list", json(nullptr), json::array(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_json(val(c.a), val(c.b)), c.same) << c.name;
        const frozen_json frozen(val(c.a));
        // The same answer is expected when the first side is frozen.
        EXPECT_EQ(same_json(frozen.root(), val(c.b)), c.same) << c.name << ", frozen";
    }
    EXPECT_TRUE(same_json(nullptr, nullptr));
    // Two null pointers are the same, but a null pointer differs from a value holding JSON null.
    EXPECT_FALSE(same_json(nullptr, val(json(nullptr))));
}

// Walked with stacks of their own: a recursive walk would overflow here.
TEST(JsonFrozenTest, DeepValues) {
    constexpr int kDepth = 200000;
    std::string text(kDepth, '[');
    text += "7";
    text.append(kDepth, ']');
    const json deep = json::parse(text);
    const frozen_json frozen(val(deep));
    EXPECT_TRUE(same_json(frozen.root(), val(deep)));
    EXPECT_EQ(read(frozen).dump(-1), text);
}

}  // namespace
}  // namespace kestrune::detail
