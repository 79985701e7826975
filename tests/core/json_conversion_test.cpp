// Predicates, size, conversions, access errors and lenient member reading.
#include <kestrune/core/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json_test_util.hpp"

namespace {

using kestrune::json;

// A handle with no value, built from a null string_view; several cases below expect different
// error texts for it than for json(), which is JSON null.
json none() {
    return json(std::string_view{});
}

// The show overloads turn each get<T> result into one string so every case compares text; bool
// prints as a word.
std::string show(bool b) {
    return b ? "true" : "false";
}
// The quotes keep an empty result visible, and since std::string carries its length an embedded
// NUL survives into the compared text.
std::string show(const std::string& s) {
    return "'" + s + "'";
}
// Joins with commas inside brackets, e.g. {"a","b"} shows as "[a,b]".
std::string show(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += ',';
        out += s;
    }
    return "[" + out + "]";
}
// Nine significant digits separate any two floats, so 0.7 stored as a float shows as 0.699999988.
std::string show(float x) {
    std::ostringstream out;
    out.precision(9);
    out << x;
    return out.str();
}
// Seventeen digits do the same for doubles, so 0.1 shows as 0.10000000000000001.
std::string show(double x) {
    std::ostringstream out;
    out.precision(17);
    out << x;
    return out.str();
}
template <class T>
std::string show(T n) {
    // std::to_string prints by the type asked for, so a wrapped unsigned int of -1 shows
    // 4294967295.
    return std::to_string(n);
}

// The converted value, or the class and text of the exception.
template <class T>
std::string convert(const json& j) {
    // Only type_error is caught; any other exception escapes and fails the test.
    try {
        return show(j.get<T>());
    } catch (const json::type_error& e) {
        return std::string("type_error: ") + e.what();
    }
}

// The value is held by value, so each case keeps its own json alive for the loop.
struct ConversionCase {
    const char* name;
    json value;
    std::function<std::string(const json&)> convert;
    std::string expected;
};

TEST(JsonConversion, ValuesAndErrorTexts) {
    // Quiet NaN feeds the case that expects int conversion to give 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The table expects integer-to-integer conversions to keep the low bits (0x100000005 to int
    // gives 5; 2^32 + 7 gives 7), reals to truncate toward zero and clamp at the target's bounds
    // (1e300 gives 2147483647, -0.5 as unsigned gives 0), JSON null to fail with "not a number"
    // but a valueless handle with "null", and the error texts to show that long and unsigned int
    // go through long long, unsigned long through unsigned long long, and float through double.
    const ConversionCase cases[] = {
        // int
        {"int of unsigned 4294967295", json(4294967295u), convert<int>, "-1"},
        {"int of a 64-bit integer keeps the low bits", json(0x100000005LL), convert<int>, "5"},
        {"int of 2.9", json(2.9), convert<int>, "2"},
        {"int of -2.9", json(-2.9), convert<int>, "-2"},
        {"int of a huge real saturates", json(1e300), convert<int>, "2147483647"},
        {"int of a huge negative real saturates", json(-1e300), convert<int>, "-2147483648"},
        {"int of NaN", json(nan), convert<int>, "0"},
        // reals at the bounds of the integer kinds: 2^31, 2^63 and 2^64 saturate
        {"int of 2^31", json(2147483648.0), convert<int>, "2147483647"},
        {"int of just below 2^31", json(2147483647.75), convert<int>, "2147483647"},
        {"int of -2^31", json(-2147483648.0), convert<int>, "-2147483648"},
        {"int of just above -2^31", json(-2147483647.75), convert<int>, "-2147483647"},
        {"int of -2^31 - 1", json(-2147483649.0), convert<int>, "-2147483648"},
        {"long long of 2^63", json(9223372036854775808.0), convert<long long>,
         "9223372036854775807"},
        {"long long of the largest real below 2^63", json(9223372036854774784.0),
         convert<long long>, "9223372036854774784"},
        {"long long of -2^63", json(-9223372036854775808.0), convert<long long>,
         "-9223372036854775808"},
        {"unsigned long long of 2^64", json(18446744073709551616.0), convert<unsigned long long>,
         "18446744073709551615"},
        {"unsigned long long of the largest real below 2^64", json(18446744073709549568.0),
         convert<unsigned long long>, "18446744073709549568"},
        {"unsigned long long of -0.5", json(-0.5), convert<unsigned long long>, "0"},
        {"int of JSON null", json(), convert<int>, "type_error: json::get<int>: not a number"},
        {"int of no value", none(), convert<int>, "type_error: json::get<int>: null"},
        {"int of a string", json("1"), convert<int>, "type_error: json::get<int>: not a number"},
        // long long, long, unsigned int
        {"long long of unsigned max", json(18446744073709551615ULL), convert<long long>, "-1"},
        {"long long of -2.9", json(-2.9), convert<long long>, "-2"},
        {"long long of 1e300", json(1e300), convert<long long>, "9223372036854775807"},
        {"long long of no value", none(), convert<long long>,
         "type_error: json::get<long long>: null"},
        {"long of JSON null", json(), convert<long>,
         "type_error: json::get<long long>: not a number"},
        {"long of no value", none(), convert<long>, "type_error: json::get<long long>: null"},
        {"unsigned int of -1", json(-1), convert<unsigned int>, "4294967295"},
        {"unsigned int of 2^32 + 7", json(4294967303LL), convert<unsigned int>, "7"},
        {"unsigned int of a string", json("x"), convert<unsigned int>,
         "type_error: json::get<long long>: not a number"},
        {"unsigned int of no value", none(), convert<unsigned int>,
         "type_error: json::get<long long>: null"},
        // unsigned long long, unsigned long
        {"unsigned long long of -1", json(-1), convert<unsigned long long>, "18446744073709551615"},
        {"unsigned long long of 2.9", json(2.9), convert<unsigned long long>, "2"},
        {"unsigned long long of a negative real", json(-3.5), convert<unsigned long long>, "0"},
        {"unsigned long long of 1e300", json(1e300), convert<unsigned long long>,
         "18446744073709551615"},
        {"unsigned long long of true", json(true), convert<unsigned long long>,
         "type_error: json::get<unsigned long long>: not a number"},
        {"unsigned long of no value", none(), convert<unsigned long>,
         "type_error: json::get<unsigned long long>: null"},
        {"unsigned long of JSON null", json(), convert<unsigned long>,
         "type_error: json::get<unsigned long long>: not a number"},
        // double, float
        {"double of unsigned", json(18446744073709551615ULL), convert<double>,
         "1.8446744073709552e+19"},
        {"double of signed", json(-5), convert<double>, "-5"},
        {"double of a real", json(0.1), convert<double>, "0.10000000000000001"},
        {"double of true", json(true), convert<double>,
         "type_error: json::get<double>: not a number"},
        {"double of no value", none(), convert<double>, "type_error: json::get<double>: null"},
        {"float of a real", json(0.7), convert<float>, "0.699999988"},
        {"float beyond its range", json(1e300), convert<float>, "inf"},
        {"float of no value", none(), convert<float>, "type_error: json::get<double>: null"},
        {"float of JSON null", json(), convert<float>,
         "type_error: json::get<double>: not a number"},
        // bool, string, vector of strings
        {"bool of true", json(true), convert<bool>, "true"},
        {"bool of 1", json(1), convert<bool>, "type_error: json::get<bool>: not a bool"},
        {"bool of no value", none(), convert<bool>, "type_error: json::get<bool>: not a bool"},
        {"string keeps embedded NULs", json(std::string("a\0b", 3)), convert<std::string>,
         std::string("'a\0b'", 5)},
        {"string of a number", json(5), convert<std::string>,
         "type_error: json::get<string>: not a string"},
        {"string of no value", none(), convert<std::string>,
         "type_error: json::get<string>: not a string"},
        {"strings skip other elements", json{"a", 1, "b"}, convert<std::vector<std::string>>,
         "[a,b]"},
        {"strings of an object", json{{"a", "b"}}, convert<std::vector<std::string>>,
         "type_error: json::get<vector<string>>: not an array"},
        {"strings of no value", none(), convert<std::vector<std::string>>,
         "type_error: json::get<vector<string>>: not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing one string covers both the value and the exact exception text.
        EXPECT_EQ(c.convert(c.value), c.expected);
    }
}

TEST(JsonConversion, PredicatesAndSize) {
    struct Case {
        const char* name;
        json value;
        std::string kind;
        size_t size;
        bool primitive;
    };
    // The table expects parsed non-negative integers to be uint and negative ones sint, while
    // constructors follow the C++ type, so json(5) is sint.
    const Case cases[] = {
        {"parsed 5", json::parse("5"), "uint", 0, true},
        {"json(5u)", json(5u), "uint", 0, true},
        {"json(5)", json(5), "sint", 0, true},
        {"parsed -1", json::parse("-1"), "sint", 0, true},
        {"parsed 5.0", json::parse("5.0"), "real", 0, true},
        {"true", json(true), "bool", 0, true},
        {"x", json("x"), "string", 1, true},
        {"abc", json("abc"), "string", 3, true},
        {"empty string", json(""), "string", 0, true},
        {"null", json(), "null", 0, false},
        {"no value", none(), "none", 0, false},
        {"empty array", json::array(), "array", 0, false},
        {"empty object", json::object(), "object", 0, false},
        {"object with duplicates", json::parse(R"({"a":1,"a":2})"), "object", 2, false},
        {"array", json::parse("[1,[2,3]]"), "array", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json& v = c.value;
        EXPECT_EQ(json_test::kind_of(v), c.kind);
        // Strings count their characters and containers their elements, duplicate keys included.
        EXPECT_EQ(v.size(), c.size);
        EXPECT_EQ(v.empty(), c.size == 0);
        // Numbers, bools and strings, even empty ones, are primitive; null, none and containers
        // are not.
        EXPECT_EQ(v.is_primitive(), c.primitive);
        // Both JSON null and a valueless handle answer true to is_null.
        EXPECT_EQ(v.is_null(), c.kind == "null" || c.kind == "none");
        EXPECT_EQ(v.is_number(), c.kind == "uint" || c.kind == "sint" || c.kind == "real");
        EXPECT_EQ(v.is_number_integer(), c.kind == "uint" || c.kind == "sint");
    }
}

TEST(JsonConversion, AccessErrorsLeaveTheValueUnchanged) {
    struct Case {
        const char* name;
        const char* start;
        std::function<void(json&)> op;
        std::string error;  // "type_error: ..." or "out_of_range: ..."
    };
    // front reports its errors with json::at's text, the same as at(0), while back has messages of
    // its own.
    const Case cases[] = {
        {"at(key) on null", "null", [](json& j) { j.at("k"); },
         "type_error: json::at: not an object"},
        {"const at(key) on an array", "[1]", [](json& j) { std::as_const(j).at("k"); },
         "type_error: json::at: not an object"},
        {"at(key) missing", R"({"a":1})", [](json& j) { j.at(std::string("b")); },
         "out_of_range: json::at: key not found: b"},
        {"const at(key) missing", R"({"a":1})", [](json& j) { std::as_const(j).at("k"); },
         "out_of_range: json::at: key not found: k"},
        {"at(index) on an object", R"({"a":1})", [](json& j) { j.at(0); },
         "type_error: json::at: not an array"},
        {"at(index) beyond the end", "[1]", [](json& j) { j.at(1); },
         "out_of_range: json::at: index out of range"},
        {"const at(index) beyond the end", "[1]", [](json& j) { std::as_const(j).at(7); },
         "out_of_range: json::at: index out of range"},
        {"front of an empty array", "[]", [](json& j) { j.front(); },
         "out_of_range: json::at: index out of range"},
        {"front of a string", "\"s\"", [](json& j) { std::as_const(j).front(); },
         "type_error: json::at: not an array"},
        {"back of an empty array", "[]", [](json& j) { j.back(); },
         "out_of_range: json::back: empty array"},
        {"const back of an empty array", "[]", [](json& j) { std::as_const(j).back(); },
         "out_of_range: json::back: empty array"},
        {"back of a number", "5", [](json& j) { j.back(); },
         "type_error: json::back: not an array"},
        {"push_back on a string", "\"s\"", [](json& j) { j.push_back(1); },
         "type_error: json::push_back: not an array"},
        {"push_back on an object", R"({"a":1})", [](json& j) { j.push_back(json::array()); },
         "type_error: json::push_back: not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly parsed value so one failure cannot affect another.
        json j = json::parse(c.start);
        std::string error = "none";
        try {
            c.op(j);
        } catch (const json::type_error& e) {
            error = std::string("type_error: ") + e.what();
        } catch (const json::out_of_range& e) {
            error = std::string("out_of_range: ") + e.what();
        }
        EXPECT_EQ(error, c.error);
        // A failing call must change nothing; for instance at("k") on null must not leave behind
        // an object or a member.
        EXPECT_EQ(j.dump(-1), json::parse(c.start).dump(-1));
    }

    // No value at all.
    json empty = none();
    // A valueless handle gives type_error for every access, never out_of_range.
    EXPECT_THROW(empty.at("k"), json::type_error);
    EXPECT_THROW(empty.at(0), json::type_error);
    EXPECT_THROW(empty.back(), json::type_error);
    EXPECT_THROW(empty.push_back(1), json::type_error);

    // Every class derives from json::exception and std::runtime_error.
    try {
        json::array().back();
        // Reached only if back() on an empty array fails to throw.
        FAIL();
    } catch (const json::exception& e) {
        // Catching by json::exception proves it is a base of out_of_range; the cast checks
        // std::runtime_error is one too.
        EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
}

TEST(JsonConversion, ElementAccessFindsTheFirstMember) {
    // The duplicate "a" and the empty key test which member a lookup finds.
    const json j = json::parse(R"({"a":1,"b":[10,20,30],"a":2,"":"empty"})");
    // The first of the duplicate members wins, so "a" reads 1 and not 2.
    EXPECT_EQ(j["a"].dump(-1), "1");
    EXPECT_EQ(j.at("a").dump(-1), "1");
    // A null const char* key looks up the empty key.
    EXPECT_EQ(j[static_cast<const char*>(nullptr)].dump(-1), "\"empty\"");
    EXPECT_EQ(j[std::string("b")][1].dump(-1), "20");
    EXPECT_EQ(j["b"][0].dump(-1), "10");
    EXPECT_EQ(j["b"].at(2).dump(-1), "30");
    EXPECT_EQ(j["b"].front().dump(-1), "10");
    EXPECT_EQ(j["b"].back().dump(-1), "30");
    // Const indexing past the end, or with a negative index, reads as null rather than throwing.
    EXPECT_EQ(j["b"][3].dump(-1), "null");
    EXPECT_EQ(j["b"][-1].dump(-1), "null");
    EXPECT_TRUE(j.contains("b"));
    // The empty key counts as present; contains on an array or a string is always false.
    EXPECT_TRUE(j.contains(std::string()));
    EXPECT_FALSE(j.contains("c"));
    EXPECT_FALSE(j["b"].contains("0"));
    EXPECT_FALSE(json("a").contains("a"));
}

// back() reads the array's own pointer to its last element, so it must follow every way an
// array is made or its last element replaced; at(size() - 1) walks to the same element.
TEST(JsonConversion, BackIsTheLastElementHoweverTheArrayWasMade) {
    struct Case {
        const char* name;
        std::function<json()> make;
        std::string back;
    };
    // Each row builds an array a different way, or replaces its last element, so back() is checked
    // after every path that sets it.
    const Case cases[] = {
        {"one element", [] { return json::parse("[7]"); }, "7"},
        {"parsed", [] { return json::parse(R"([1,{"a":[2]},"x"])"); }, "\"x\""},
        {"pushed onto an empty array",
         [] {
             json j = json::array();
             j.push_back(1);
             j.push_back(json::array({2}));
             return j;
         },
         "[2]"},
        {"pushed onto a parsed array",
         [] {
             json j = json::parse("[1,2]");
             j.push_back("y");
             return j;
         },
         "\"y\""},
        {"pushed onto null",
         [] {
             json j;
             j.push_back(3);
             return j;
         },
         "3"},
        {"braces",
         [] {
             return json{1, 2, 3};
         },
         "3"},
        {"strings",
         [] {
             return json(std::vector<std::string>{"a", "b", "c"});
         },
         "\"c\""},
        {"copied", [] { return json(json::parse("[1,2,3]")); }, "3"},
        {"stored into a member",
         [] {
             json j = json::object();
             j["list"] = json::parse("[1,2]");
             j["list"].push_back(4);
             return j["list"];
         },
         "4"},
        {"last replaced by index",
         [] {
             json j = json::parse("[1,2,3]");
             // Replacing the last element by index must be what back() then returns.
             j[2] = 9;
             return j;
         },
         "9"},
        {"last replaced through back()",
         [] {
             json j = json::parse("[1,2,3]");
             j.back() = "z";
             return j;
         },
         "\"z\""},
        {"only element replaced",
         [] {
             json j = json::parse("[1]");
             j.back() = 5;
             return j;
         },
         "5"},
        {"null last element turned into an object",
         [] {
             json j = json::parse("[1,null]");
             // back() returns the element in place, so turning the null into an object shows up on
             // the array's last element.
             j.back()["k"] = 1;
             return j;
         },
         R"({"k":1})"},
        {"element before the last replaced",
         [] {
             json j = json::parse("[1,2,3]");
             // Replacing an earlier element must leave back() at the unchanged 3.
             j[1] = 8;
             return j;
         },
         "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json j = c.make();
        EXPECT_EQ(std::as_const(j).back().dump(-1), c.back);
        EXPECT_EQ(j.back().dump(-1), c.back);
        // The non-const, const and at(size() - 1) routes must all reach the same element.
        EXPECT_EQ(j.at(j.size() - 1).dump(-1), c.back);
    }
}

TEST(JsonConversion, ValueOrFallsBackOnEveryMismatch) {
    const json obj = json::parse(
        R"({"two":2.9,"null":null,"str":"text","five":5,"neg":-1,"big":1e300,"arr":[1]})");
    EXPECT_EQ(kestrune::json_value_or(obj, "missing", 7), 7);
    // A null member falls back to the default just as a missing one does.
    EXPECT_EQ(kestrune::json_value_or(obj, "null", 7), 7);
    EXPECT_EQ(kestrune::json_value_or(obj, "str", 7), 7);
    // A value that is not an object, or a handle with no value, also falls back.
    EXPECT_EQ(kestrune::json_value_or(json(3), "two", 7), 7);
    EXPECT_EQ(kestrune::json_value_or(none(), "two", 7), 7);
    // A present number converts as get<int> would: 2.9 truncates to 2 and 1e300 clamps to
    // 2147483647.
    EXPECT_EQ(kestrune::json_value_or(obj, "two", 7), 2);
    EXPECT_EQ(kestrune::json_value_or(obj, "big", 7), 2147483647);
    // A number read where a string is wanted falls back, whether the default is std::string or a
    // string literal.
    EXPECT_EQ(kestrune::json_value_or(obj, "five", std::string("x")), "x");
    EXPECT_EQ(kestrune::json_value_or(obj, "five", "x"), "x");
    EXPECT_EQ(kestrune::json_value_or(obj, "str", "x"), "text");
    // The integer 5 read as float gives 5.0f, while a string member keeps the 0.5f default.
    EXPECT_EQ(kestrune::json_value_or(obj, "five", 0.5f), 5.0f);
    EXPECT_EQ(kestrune::json_value_or(obj, "str", 0.5f), 0.5f);
    EXPECT_EQ(kestrune::json_value_or<uint64_t>(obj, "five", 1), 5u);
    // -1 read as uint64_t wraps to the largest value, as the integer conversions do.
    EXPECT_EQ(kestrune::json_value_or<uint64_t>(obj, "neg", 1), 18446744073709551615u);
    EXPECT_EQ(kestrune::json_value_or(obj, "missing", json("d")).dump(-1), "\"d\"");

    // The json instance is a deep copy: changing it leaves the object alone.
    json arr = kestrune::json_value_or(obj, "arr", json());
    // Changing the returned json must not reach the array stored in obj.
    arr.push_back(2);
    EXPECT_EQ(std::as_const(obj)["arr"].dump(-1), "[1]");
    // Reading never adds members.
    EXPECT_FALSE(obj.contains("missing"));
}

}  // namespace
