/*
 * Checks each way of making, copying, moving and self-assigning a kestrune::json handle by
 * comparing the kind name kind_of reports, the compact text from dump(-1) and size(). The tests
 * separate two empty states: "none", a handle holding no value (from a null string_view or left
 * behind by a move), and "null", a real JSON null. Copies made from views, references, get<json>
 * or a valueless handle own their own data, so changing them leaves the source document as parsed.
 * Moves hand the whole value over; the source then revives through non-const access, push_back or
 * assignment.
 */
#include <kestrune/core/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_test_util.hpp"

namespace {

using json_test::kind_of;
using kestrune::json;

// One row per constructor; size is what size() must report: the character count for strings, the
// element or member count for containers, and 0 for scalars, null and none.
struct ConstructionCase {
    const char* name;
    std::function<json()> make;
    std::string kind;
    std::string text;
    size_t size;
};

TEST(JsonConstruction, EveryConstructorGivesTheRightKindAndText) {
    const ConstructionCase cases[] = {
        {"default", [] { return json(); }, "null", "null", 0},
        {"nullptr", [] { return json(nullptr); }, "null", "null", 0},
        {"bool", [] { return json(false); }, "bool", "false", 0},
        {"int", [] { return json(5); }, "sint", "5", 0},
        {"negative int", [] { return json(-7); }, "sint", "-7", 0},
        {"long", [] { return json(5L); }, "sint", "5", 0},
        {"long long", [] { return json(-9223372036854775807LL - 1); }, "sint",
         "-9223372036854775808", 0},
        {"unsigned", [] { return json(5u); }, "uint", "5", 0},
        {"unsigned long", [] { return json(5UL); }, "uint", "5", 0},
        {"unsigned long long", [] { return json(18446744073709551615ULL); }, "uint",
         "18446744073709551615", 0},
        {"float widened", [] { return json(0.7f); }, "real", "0.699999988079071", 0},
        {"float integral", [] { return json(5.0f); }, "real", "5.0", 0},
        {"double", [] { return json(2.5); }, "real", "2.5", 0},
        {"c string", [] { return json("abc"); }, "string", "\"abc\"", 3},
        {"null c string", [] { return json(static_cast<const char*>(nullptr)); }, "string", "\"\"",
         0},
        {"string with NUL", [] { return json(std::string("a\0b", 3)); }, "string", "\"a\\u0000b\"",
         3},
        {"string view", [] { return json(std::string_view("xyz", 2)); }, "string", "\"xy\"", 2},
        {"null string view", [] { return json(std::string_view{}); }, "none", "null", 0},
        {"vector of strings",
         [] {
             // A vector of strings becomes an array of string elements in the same order.
             return json(std::vector<std::string>{"a", "b"});
         },
         "array", "[\"a\",\"b\"]", 2},
        {"object()", [] { return json::object(); }, "object", "{}", 0},
        {"array()", [] { return json::array(); }, "array", "[]", 0},
        {"empty list", [] { return json(std::initializer_list<json>{}); }, "array", "[]", 0},
        {"list of pairs",
         [] {
             // Every element is a two-element list starting with a string, so the brace list
             // becomes an object with the keys in written order.
             return json{{"a", 1}, {"b", 2}};
         },
         "object", "{\"a\":1,\"b\":2}", 2},
        {"duplicate pairs",
         [] {
             // Duplicate keys are kept as two members rather than merged, which is why size is 2.
             return json{{"a", 1}, {"a", 2}};
         },
         "object", "{\"a\":1,\"a\":2}", 2},
        {"pair and number",
         [] {
             // One element that is not a pair makes the whole list an array, and the pair stays a
             // nested array ["a",1].
             return json{{"a", 1}, 2};
         },
         "array", "[[\"a\",1],2]", 2},
        {"pair without string key",
         [] {
             // A pair whose first element is not a string is not taken as a member, so the result
             // is the array [[1,2]].
             return json{{1, 2}};
         },
         "array", "[[1,2]]", 1},
        {"list of strings",
         [] {
             return json{"a", "b"};
         },
         "array", "[\"a\",\"b\"]", 2},
        {"pair holding a container",
         [] {
             // The inner {"x",2} sits inside json::array and stays an array; only the outer
             // one-element list with a string key becomes the object.
             return json{{"k", json::array({1, {"x", 2}})}};
         },
         "object", "{\"k\":[1,[\"x\",2]]}", 1},
        {"array() of a pair",
         [] {
             // json::array forces an array even where the braces would otherwise form an object.
             return json::array({{"a", 1}});
         },
         "array", "[[\"a\",1]]", 1},
        {"array() of one json",
         [] {
             const json one = json::parse(R"({"a":1})");
             // A single json passed to array() is wrapped as one element, not taken as the array
             // itself.
             return json::array({one});
         },
         "array", "[{\"a\":1}]", 1},
        {"array() of one json pair",
         [] {
             const json pair{"k", 1};
             // Even a json that is already a ["k",1] pair stays one element inside array().
             return json::array({pair});
         },
         "array", "[[\"k\",1]]", 1},
        {"list of json pairs",
         [] {
             const json first{"k", 1};
             const json second{"l", 2};
             // json values that each hold a string-keyed two-element array form an object just as
             // literal pairs do.
             return json{first, second};
         },
         "object", "{\"k\":1,\"l\":2}", 2},
        {"element without a value skipped",
         [] {
             // Elements built from a null string_view hold no value and are dropped, leaving only
             // the 1.
             return json{json(std::string_view{}), 1, json(std::string_view{})};
         },
         "array", "[1]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each make() builds a fresh value, so no case sees a handle changed by another.
        json j = c.make();
        EXPECT_EQ(kind_of(j), c.kind);
        EXPECT_EQ(j.dump(-1), c.text);
        EXPECT_EQ(j.size(), c.size);
    }
}

TEST(JsonConstruction, CopiesAreIndependentOwners) {
    json obj = json::parse(R"({"k":[1,2],"n":null})");

    // The copy of a view or a reference holds its own value.
    const json& cobj = obj;
    // Reading through a const reference gives a view into obj, while the non-const operator[]
    // below gives a reference handle; both copies must still detach.
    json view = cobj["k"];
    json view_copy(view);
    json ref = obj["k"];
    json ref_copy(ref);
    view_copy.push_back(3);
    ref_copy.push_back(4);
    // Reassigning the copy must not write back through the reference it was copied from.
    ref_copy = "replaced";
    EXPECT_EQ(obj.dump(-1), R"({"k":[1,2],"n":null})");
    EXPECT_EQ(view_copy.dump(-1), "[1,2,3]");

    // get<json> copies too.
    json got = cobj["k"].get<json>();
    got = 0;
    EXPECT_EQ(obj.dump(-1), R"({"k":[1,2],"n":null})");

    // A copy of a handle without a value is a real JSON null.
    json none(std::string_view{});
    json none_copy(none);
    EXPECT_EQ(kind_of(none), "none");
    // Copying a valueless handle produces a real null, which push_back can then turn into an
    // array.
    EXPECT_EQ(kind_of(none_copy), "null");
    none_copy.push_back(1);
    EXPECT_EQ(none_copy.dump(-1), "[1]");

    // Copy assignment of a handle without a value gives JSON null as well.
    json target = 5;
    target = none;
    EXPECT_EQ(kind_of(target), "null");
}

TEST(JsonConstruction, MovesTakeOverAndLeaveTheSourceEmpty) {
    json a = json::parse(R"({"x":[1]})");
    json b(std::move(a));
    EXPECT_EQ(b.dump(-1), R"({"x":[1]})");
    // After the move the source holds no value: kind none, text null and size 0.
    EXPECT_EQ(kind_of(a), "none");
    EXPECT_EQ(a.dump(-1), "null");
    EXPECT_EQ(a.size(), 0u);

    // Move assignment between owners.
    json c = "old";
    json d = 1;
    d = std::move(c);
    EXPECT_EQ(d.dump(-1), "\"old\"");
    EXPECT_EQ(kind_of(c), "none");

    // A moved-from handle comes back to life through non-const access and push_back.
    c["k"] = 1;
    EXPECT_EQ(c.dump(-1), R"({"k":1})");
    json e = std::move(d);
    d.push_back(2);
    EXPECT_EQ(d.dump(-1), "[2]");
    json f = std::move(e);
    (void)e[size_t{3}];
    EXPECT_EQ(kind_of(e), "null");
    EXPECT_EQ(e.dump(-1), "null");

    // Assigning to a moved-from handle gives it a new document.
    json g = std::move(f);
    // f gets a new document of its own, and g still holds the "old" string that was moved through
    // d, e and f.
    f = json::array({1});
    EXPECT_EQ(f.dump(-1), "[1]");
    EXPECT_EQ(g.dump(-1), "\"old\"");
}

TEST(JsonConstruction, SelfAssignmentChangesNothing) {
    json a = json::parse(R"({"x":[1,{"y":2}]})");
    json& alias = a;
    // Copy and move self-assignment must both leave the document exactly as parsed.
    a = alias;
    EXPECT_EQ(a.dump(-1), R"({"x":[1,{"y":2}]})");
    a = std::move(alias);
    EXPECT_EQ(a.dump(-1), R"({"x":[1,{"y":2}]})");

    // r refers into a, so self-assigning r must not disturb the member it points at.
    json r = a["x"];
    json& ralias = r;
    r = ralias;
    r = std::move(ralias);
    EXPECT_EQ(a.dump(-1), R"({"x":[1,{"y":2}]})");
}

}  // namespace
