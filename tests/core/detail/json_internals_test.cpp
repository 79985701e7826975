/*
 * Checks the low-level helpers that work on the yyjson values behind json handles. They append
 * members and elements without lookup, find members by name in one walk, read string members, walk
 * array elements and tell null apart. They also mark a list so that what was appended to it later
 * can be found. Several helpers take or return handles onto slots inside a document, and the tests
 * check that writes through those handles land in the enclosing value.
 */
#include <kestrune/core/detail/json_internals.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::detail {
namespace {

// Quotes present text so an empty string, shown as '', stays distinct from none.
std::string text_or_none(const std::optional<std::string_view>& text) {
    return text ? "'" + std::string(*text) + "'" : "none";
}

TEST(JsonInternalsTest, AppendsMembersWithoutLookingForTheirNames) {
    json object;  // null turns into an object
    json_internals::append_new_member(object, "text", std::string("a"));
    // A second "text" is appended beside the first, not put in its place, because no lookup by
    // name happens.
    json_internals::append_new_member(object, "text", "again");
    json_internals::append_new_member(object, "number", 7);
    // An empty string_view is written as null, as the expected text shows.
    json_internals::append_new_member(object, "none", std::string_view{});
    json_internals::append_new_member(object, "copy", json::parse("[1,{}]"));
    // Appending an empty_array returns a handle onto the new member, through which elements are
    // then appended in place; append_element likewise returns a handle onto the new element.
    json list = json_internals::append_new_member(object, "list", json_internals::empty_array{});
    json inner = json_internals::append_element(list, json_internals::empty_object{});
    json_internals::append_new_member(inner, "deep", true);
    json_internals::append_element(list, "tail");
    EXPECT_EQ(object.dump(-1), R"({"text":"a","text":"again","number":7,"none":null,"copy":[1,{}],)"
                               R"("list":[{"deep":true},"tail"]})");

    json array = json::parse("[1]");
    // Appending a member to an array, or an element to an object, throws type_error rather than
    // converting the target.
    EXPECT_THROW(json_internals::append_new_member(array, "k", 1), json::type_error);
    json object_again = json::parse("{}");
    EXPECT_THROW(json_internals::append_element(object_again, 1), json::type_error);
}

// Handles taken by index write into the list: the null slot becomes an object, and the existing
// object gets b after a.
TEST(JsonInternalsTest, AppendsIntoTheSlotAReferenceDesignates) {
    json list = json::parse(R"([null,{"a":1}])");
    json first = list[std::size_t{0}];
    json_internals::append_new_member(first, "k", "v");
    json second = list[1];
    json_internals::append_new_member(second, "b", 2);
    EXPECT_EQ(list.dump(-1), R"([{"k":"v"},{"a":1,"b":2}])");
}

// Results follow the order of names, not of the document: the duplicate b gives its first value 1,
// and an absent name gives nullptr.
TEST(JsonInternalsTest, FindsTheFirstMemberOfEachNameInOneWalk) {
    const json object = json::parse(R"({"b":1,"a":"x","b":2,"c":[3]})");
    static constexpr std::array<std::string_view, 4> names{"a", "b", "c", "missing"};
    const auto members = json_internals::first_members(json_internals::value_of(object), names);
    EXPECT_EQ(json_internals::borrowed(members[0]).dump(-1), "\"x\"");
    EXPECT_EQ(json_internals::borrowed(members[1]).dump(-1), "1");
    EXPECT_EQ(json_internals::borrowed(members[2]).dump(-1), "[3]");
    EXPECT_EQ(members[3], nullptr);

    // A value that is not an object gives nullptr for every name.
    for (const char* text : {"[1]", "\"a\"", "null"}) {
        const json other = json::parse(text);
        const auto none = json_internals::first_members(json_internals::value_of(other), names);
        for (yyjson_mut_val* member : none) EXPECT_EQ(member, nullptr) << text;
    }
}

// Only string values count: an empty string gives '', a number and null give none, the first of
// two s members wins, and a non-object or a null pointer gives none.
TEST(JsonInternalsTest, ReadsTextOnlyFromStrings) {
    const json object = json::parse(R"({"s":"text","e":"","n":5,"z":null,"s":"later"})");
    EXPECT_EQ(text_or_none(json_internals::string_member(object, "s")), "'text'");
    EXPECT_EQ(text_or_none(json_internals::string_member(object, "e")), "''");
    EXPECT_EQ(text_or_none(json_internals::string_member(object, "n")), "none");
    EXPECT_EQ(text_or_none(json_internals::string_member(object, "z")), "none");
    EXPECT_EQ(text_or_none(json_internals::string_member(object, "missing")), "none");
    EXPECT_EQ(text_or_none(json_internals::string_member(json::parse("[1]"), "s")), "none");
    EXPECT_EQ(text_or_none(json_internals::text_of(nullptr)), "none");
}

// Only array elements are visited, in order; objects, strings, empty arrays and a null pointer
// cause no calls.
TEST(JsonInternalsTest, WalksTheElementsOfArraysOnly) {
    const json array = json::parse(R"([1,"two",[3]])");
    std::vector<std::string> seen;
    json_internals::for_each_element(json_internals::value_of(array), [&](yyjson_mut_val* element) {
        seen.push_back(json_internals::borrowed(element).dump(-1));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"two\"", "[3]"}));

    for (const char* text : {"{\"a\":1}", "\"s\"", "[]"}) {
        const json other = json::parse(text);
        json_internals::for_each_element(json_internals::value_of(other),
                                         [&](yyjson_mut_val*) { ADD_FAILURE() << text; });
    }
    json_internals::for_each_element(nullptr, [](yyjson_mut_val*) { ADD_FAILURE(); });
}

// Only a default handle and a handle onto a JSON null hold null; a value built from an empty
// string_view, an empty object and zero do not.
TEST(JsonInternalsTest, TellsJsonNullFromAHandleWithoutValue) {
    EXPECT_TRUE(json_internals::holds_null(json()));
    EXPECT_TRUE(json_internals::holds_null(json::parse(R"({"k":null})")["k"]));
    EXPECT_FALSE(json_internals::holds_null(json(std::string_view{})));
    EXPECT_FALSE(json_internals::holds_null(json::object()));
    EXPECT_FALSE(json_internals::holds_null(json(0)));
}

// The elements appended to a marked list since its mark, from any length at the mark (the
// empty list's included); lists that are not the marked one, or no lists, are told apart.
TEST(JsonInternalsTest, FindsTheElementsAppendedToAMarkedList) {
    struct Case {
        const char* marked;
        std::vector<int> appended;
        const char* since;
    };
    const std::vector<Case> cases = {
        {"[]", {}, "[]"},
        {"[]", {1}, "[1]"},
        {"[]", {1, 2, 3}, "[1,2,3]"},
        {"[0]", {}, "[]"},
        {"[0]", {1, 2}, "[1,2]"},
        {"[0,[1],{}]", {4}, "[4]"},
        {"[0,1,2,3]", {}, "[]"},
        {"[0,1,2,3]", {4, 5}, "[4,5]"},
    };
    // Each case marks the list, pushes the new elements and expects appended_since to give just
    // those, in order, whatever the length at the mark.
    for (const Case& c : cases) {
        json list = json::parse(c.marked);
        const list_mark mark = json_internals::mark_list(list);
        for (const int element : c.appended) list.push_back(element);
        ASSERT_TRUE(json_internals::holds_marked_list(list, mark)) << c.marked;
        json since = json::array();
        for (const json& element : json_internals::appended_since(list, mark)) {
            since.push_back(element);
        }
        EXPECT_EQ(since.dump(-1), c.since) << c.marked;
    }

    // The mark belongs to one list: an equal but separate list, a default handle, and values that
    // are not lists, even when marked themselves, are all refused.
    const json list = json::parse("[1,2]");
    const list_mark mark = json_internals::mark_list(list);
    EXPECT_FALSE(json_internals::holds_marked_list(json::parse("[1,2]"), mark));
    EXPECT_FALSE(json_internals::holds_marked_list(json(), mark));
    for (const char* text : {"{}", "null", "\"[]\""}) {
        const json other = json::parse(text);
        EXPECT_FALSE(json_internals::holds_marked_list(other, json_internals::mark_list(other)))
            << text;
    }
    EXPECT_FALSE(json_internals::holds_marked_list(json(), json_internals::mark_list(json())));
}

}  // namespace
}  // namespace kestrune::detail
