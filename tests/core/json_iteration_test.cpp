// Iteration over a snapshot, find and key_value_pair.
#include <kestrune/core/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using kestrune::json;

// "key=value" for every member visited from begin() to end().
std::vector<std::string> visit(const json& j) {
    // Array members have an empty key, so they read as "=value"; a scalar or null document yields
    // nothing, because its begin() already equals end().
    std::vector<std::string> seen;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // key_value_pair returns the member's key string and its value as a json, split here by a
        // structured binding.
        auto [key, value] = kestrune::key_value_pair(it);
        seen.push_back(key + "=" + value.dump(-1));
    }
    return seen;
}

TEST(JsonIteration, VisitsTheMembersInStoredOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[2],"a":3})", {"a=1", "b=[2]", "a=3"}},
        {R"([1,"x",{"k":null}])", {"=1", "=\"x\"", R"(={"k":null})"}},
        {"[]", {}},
        {"{}", {}},
        {"5", {}},
        {"null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Duplicate keys are all visited, each in its stored place, so both "a" members of the
        // first case appear.
        EXPECT_EQ(visit(json::parse(c.text)), c.seen);
    }
    // A handle built from an empty string_view holds no value and, like a scalar, has no members
    // to visit.
    EXPECT_EQ(visit(json(std::string_view{})), std::vector<std::string>{});

    std::vector<std::string> values;
    // A range-for over an array gives each element as a json, without its key.
    for (auto v : json::parse("[1,2,3]")) values.push_back(v.dump(-1));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(JsonIteration, WalksASnapshot) {
    json obj = json::parse(R"({"a":1,"b":2,"a":3})");
    std::vector<std::string> seen;
    // The loop changes obj while walking it; the iterator keeps the member list it saw at begin(),
    // so the changes do not alter what is visited.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        seen.push_back(it.key() + "=" + it.value().dump(-1));
        if (it.key() == "b") {
            obj["c"] = 4;  // appended after begin(): not visited
            obj["a"] = 5;  // drops the second "a", which is still visited
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "a=3"}));
    // Assigning through operator[] to a duplicated key sets the first "a" and removes the later
    // one; a new key is appended at the end.
    EXPECT_EQ(obj.dump(-1), R"({"a":5,"b":2,"c":4})");
}

TEST(JsonIteration, EndsAndViews) {
    json obj = json::parse(R"({"a":[1]})");
    json::iterator end = obj.end();
    // Dereferencing end() gives null instead of failing, and its key is empty.
    EXPECT_TRUE((*end).is_null());
    EXPECT_EQ(end.key(), "");
    // Incrementing an end iterator leaves it equal to end().
    ++end;
    EXPECT_TRUE(end == obj.end());

    json arr = json::parse("[1,2]");
    json::iterator it = arr.begin();
    EXPECT_EQ(it.key(), "");
    EXPECT_TRUE(it == arr.begin());
    ++it;
    EXPECT_FALSE(it == arr.begin());
    ++it;
    EXPECT_TRUE(it == arr.end());
    // Stepping past the end of an array also stays at end().
    ++it;
    EXPECT_TRUE(it == arr.end());

    // Iterators over different containers never meet.
    EXPECT_FALSE(json::array().begin() == json::array().end());

    // Dereferencing gives a view into the document.
    json first = *obj.begin();
    // first was read through the iterator and shares storage with obj, so the push_back shows in
    // obj's text.
    first.push_back(2);
    EXPECT_EQ(obj.dump(-1), R"({"a":[1,2]})");

    // An iterator keeps the document alive.
    json::iterator kept = json::parse(R"({"k":"v"})").begin();
    EXPECT_EQ(kestrune::key_value_pair(kept).second.dump(-1), "\"v\"");
}

TEST(JsonIteration, FindGivesTheFirstMatch) {
    const json obj = json::parse(R"({"a":1,"b":2,"b":3})");
    // find on a const object returns the first member with that key; the iterator then continues
    // through the later members in stored order.
    json::iterator it = obj.find("b");
    ASSERT_FALSE(it == obj.end());
    EXPECT_EQ(it.key(), "b");
    EXPECT_EQ((*it).dump(-1), "2");
    ++it;
    EXPECT_EQ(it.value().dump(-1), "3");
    ++it;
    EXPECT_TRUE(it == obj.end());

    EXPECT_TRUE(obj.find(std::string("c")) == obj.end());
    // A null key pointer is treated as a missing key and gives end().
    EXPECT_TRUE(obj.find(static_cast<const char*>(nullptr)) == obj.end());
    const json arr = json::parse(R"(["b"])");
    // find looks only at object keys, so a string element of an array is never found.
    EXPECT_TRUE(arr.find("b") == arr.end());
    EXPECT_FALSE(arr.contains("b"));
}

}  // namespace
