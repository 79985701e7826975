// Reading, writing and comparing JSON text.
#include <kestrune/core/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ios>
#include <istream>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json_test_util.hpp"

namespace {

using kestrune::json;

TEST(JsonText, RoundTripsKeepOrderKindsAndBytes) {
    struct Case {
        std::string input;
        std::string compact;
        std::string pretty;
    };
    const Case cases[] = {
        {"5", "5", "5"},
        {" -0 ", "0", "0"},
        {"-0.0", "-0.0", "-0.0"},
        {"1E2", "100.0", "100.0"},
        {"18446744073709551616", "18446744073709552000.0", "18446744073709552000.0"},
        {"\"caf\\u00e9 \\/ \\u2028\"", "\"caf\xC3\xA9 / \xE2\x80\xA8\"",
         "\"caf\xC3\xA9 / \xE2\x80\xA8\""},
        {"\"\\u0000\\u000b\\t\"", "\"\\u0000\\u000B\\t\"", "\"\\u0000\\u000B\\t\""},
        {"[]", "[]", "[]"},
        {" { } ", "{}", "{}"},
        {R"({"b":1,"a":[1,2.5,{}],"b":"dup"})", R"({"b":1,"a":[1,2.5,{}],"b":"dup"})",
         "{\n    \"b\": 1,\n    \"a\": [\n        1,\n        2.5,\n        {}\n    ],\n"
         "    \"b\": \"dup\"\n}"},
        {"[[[]],null,true,false]\n", "[[[]],null,true,false]",
         "[\n    [\n        []\n    ],\n    null,\n    true,\n    false\n]"},
    };
    // Every case must give the same text however it was read and however it is indented.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        json j = json::parse(c.input);
        EXPECT_EQ(j.dump(-1), c.compact);
        // An indent of 0 writes compact text, the same as -1.
        EXPECT_EQ(j.dump(0), c.compact);
        EXPECT_EQ(j.dump(1), c.pretty);
        // Indents of 1 and 8 both give the four-space layout stored in pretty.
        EXPECT_EQ(j.dump(8), c.pretty);
        // Text written with indentation must parse back to the same value.
        EXPECT_EQ(json::parse(j.dump(4)).dump(-1), c.compact);
        std::istringstream in(c.input);
        // Parsing from a stream must match parsing from a string.
        EXPECT_EQ(json::parse(in).dump(-1), c.compact);
    }
}

TEST(JsonText, WritingFailuresGiveEmptyText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A value that JSON text cannot hold, such as NaN or an infinity, makes dump return an empty
    // string at any indent.
    EXPECT_EQ(json(nan).dump(-1), "");
    EXPECT_EQ(json(-inf).dump(4), "");
    // One unwritable element is enough to empty the text of the whole array.
    EXPECT_EQ((json{1, inf}.dump(-1)), "");
    EXPECT_EQ(json("\xFF").dump(-1), "");
    // Invalid UTF-8 fails writing in keys as well as in string values.
    EXPECT_EQ((json{{"\xC0\x80", 1}}.dump(-1)), "");
    // A handle without a value is written as "null".
    EXPECT_EQ(json(std::string_view{}).dump(-1), "null");
    EXPECT_EQ(json(std::string_view{}).dump(4), "null");
}

TEST(JsonText, ParseErrorsCarryTheReadersMessage) {
    struct Case {
        std::string_view input;
        std::string message;
    };
    using namespace std::string_view_literals;
    // An empty view with a data pointer and a default string_view with a null pointer give
    // different messages, and whitespace only gives a third. "1\0" holds an embedded NUL after the
    // number, which counts as content after the document.
    const Case cases[] = {
        {""sv, "input length is 0"},
        {std::string_view{}, "input data is NULL"},
        {" \n\t"sv, "input data is empty"},
        {"[1,]"sv, "trailing comma is not allowed"},
        {"tru"sv, "unexpected end of data"},
        {"[tru]"sv, "invalid literal, expected 'true'"},
        {"1\0"sv, "unexpected content after document"},
        {"{\"a\":}"sv, "unexpected character, expected a JSON value"},
        {"NaN"sv, "unexpected character, expected a JSON value"},
        {"[1 2]"sv, "unexpected character, expected ',' or ']'"},
        {"01"sv, "number with leading zero is not allowed"},
        {"1e400"sv, "number is infinity when parsed as double"},
        {"\"\xFF\""sv, "invalid UTF-8 encoding in string"},
        {"\xEF\xBB\xBF{}"sv, "UTF-8 byte order mark (BOM) is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        try {
            json::parse(c.input);
            ADD_FAILURE() << "parsed";
        } catch (const json::parse_error& e) {
            // Each parse_error message is the reader's text after a "json::parse: " prefix.
            EXPECT_EQ(std::string(e.what()), "json::parse: " + c.message);
        }
    }
    // An empty stream is reported the same way as an empty string.
    std::istringstream empty;
    try {
        json::parse(empty);
        ADD_FAILURE() << "parsed";
    } catch (const json::parse_error& e) {
        EXPECT_STREQ(e.what(), "json::parse: input length is 0");
    }
}

// A buffer whose every read fails, as a device that has gone away would.
class FailingBuffer : public std::streambuf {
  protected:
    // std::istream catches this from its buffer and sets badbit, rethrowing only when badbit is in
    // its exception mask; both mask settings are tried below.
    int_type underflow() override { throw std::ios_base::failure("the device went away"); }
};

TEST(JsonText, StreamReadFailuresAreParseErrors) {
    // Reading the temporary folder as a file is how the test gets a stream whose reads fail with
    // EISDIR.
    const std::string folder = std::filesystem::temp_directory_path().string();
    const std::string prefix = "json::parse: cannot read the stream: ";
    struct Case {
        std::string label;
        bool folder_as_file;  // else a FailingBuffer
        std::ios_base::iostate exception_mask;
        std::string reason;  // what the message says after the prefix
    };
    const Case cases[] = {
        {"a folder opened as a file", true, std::ios_base::goodbit,
         std::generic_category().message(EISDIR)},
        {"a folder opened as a file, stream throwing on errors", true,
         std::ios_base::badbit | std::ios_base::failbit, std::generic_category().message(EISDIR)},
        {"a buffer that fails", false, std::ios_base::goodbit, "the device went away"},
        {"a buffer that fails, stream throwing on errors", false,
         std::ios_base::badbit | std::ios_base::failbit, "the device went away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::ifstream file;
        FailingBuffer failing;
        // The stream starts on the failing buffer and is switched to the folder's buffer for the
        // folder cases.
        std::istream in(&failing);
        if (c.folder_as_file) {
            file.open(folder, std::ios::binary);
            // The folder cases need a platform that lets a folder be opened as a file stream.
            ASSERT_TRUE(file.is_open()) << folder;
            in.rdbuf(file.rdbuf());
        }
        // With goodbit the failure only leaves stream state; with badbit and failbit the stream
        // throws. parse must turn both into a parse_error.
        in.exceptions(c.exception_mask);
        try {
            json::parse(in);
            ADD_FAILURE() << "parsed";
        } catch (const json::parse_error& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with(prefix)) << message;
            // The reason is searched for only after the prefix, so the prefix cannot satisfy it.
            EXPECT_NE(message.find(c.reason, prefix.size()), std::string::npos) << message;
        }
    }
}

TEST(JsonText, ParseReadsLargeStreamsWhole) {
    std::string text = "[";
    // 50,000 numbers make the text far longer than a short read, so the stream must be read to its
    // end.
    for (int i = 0; i < 50000; ++i) {
        if (i) text += ',';
        text += std::to_string(i);
    }
    text += "]";
    std::istringstream in(text);
    json j = json::parse(in);
    EXPECT_EQ(j.size(), 50000u);
    // The compact text equals the input because it has no whitespace and holds only integers.
    EXPECT_EQ(j.dump(-1), text);
}

TEST(JsonText, EqualityComparesTextAndUnwritableValuesMemberByMember) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        json a;
        json b;
        bool equal;
    };
    // Signed and unsigned 1 are equal but integer 1 and real 1.0 are not, and member order counts.
    // NaN equals NaN and infinity equals infinity, while -1 against the largest unsigned value,
    // and 0.0 against -0.0, differ. Strings with invalid UTF-8 are equal only for the same bytes.
    const Case cases[] = {
        {"signed and unsigned 1", json(1), json(1u), true},
        {"parsed 5 and json(5)", json::parse("5"), json(5), true},
        {"1 and 1.0", json(1), json(1.0), false},
        {"members in another order", json::parse(R"({"a":1,"b":2})"),
         json::parse(R"({"b":2,"a":1})"), false},
        {"no value and null", json(std::string_view{}), json(), true},
        {"NaN and NaN", json(nan), json(nan), true},
        {"NaN and infinity", json(nan), json(inf), false},
        {"infinity and infinity", json(inf), json(inf), true},
        {"infinity and minus infinity", json(inf), json(-inf), false},
        {"NaN and a number", json(nan), json(1.0), false},
        {"NaN and null", json(nan), json(), false},
        {"NaN and no value", json(nan), json(std::string_view{}), false},
        {"arrays with NaN", json{nan, 1, "x"}, json{nan, 1u, "x"}, true},
        {"arrays with NaN differing later", json{nan, 1}, json{nan, 2}, false},
        {"arrays with NaN differing in length", json{nan, 1}, json{nan, 1, 1}, false},
        {"arrays with NaN, integer and real", json{nan, 1}, json{nan, 1.0}, false},
        {"arrays with NaN, signed and unsigned max", json{nan, -1},
         json{nan, 18446744073709551615ULL}, false},
        {"arrays with NaN, zero and minus zero", json{nan, 0.0}, json{nan, -0.0}, false},
        {"objects with NaN, same keys", json{{"k", nan}, {"j", true}},
         json{{"k", nan}, {"j", true}}, true},
        {"objects with NaN, other key", json{{"k", nan}}, json{{"j", nan}}, false},
        {"objects with NaN, other order", json{{"k", nan}, {"j", 1}}, json{{"j", 1}, {"k", nan}},
         false},
        {"nested NaN", json{{"k", json::array({json{nan}})}}, json{{"k", json::array({json{nan}})}},
         true},
        {"invalid UTF-8, same bytes", json("\xFF"), json("\xFF"), true},
        {"invalid UTF-8, other bytes", json("\xFF"), json("\xFE"), false},
        {"invalid UTF-8 and a valid string", json("\xFF"), json("a"), false},
        {"invalid UTF-8 key", json{{"\xFF", 1}}, json{{"\xFF", 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair is checked in both orders, and != must be the exact negation of ==.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

}  // namespace
