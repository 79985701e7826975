// The reader against the recorded vectors: verdict, code, position and
// message, and on success the texts written from the mutable copy and the
// kinds it holds. Also depth, large documents, the string scanner's block
// boundaries and the rounding of reals.
#include "compat/vector_file.hpp"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using kestrune::testing::base64_decode;
using kestrune::testing::read_vector_file;
using kestrune::testing::vector_node;

// Holds one read's outcome. ok is set only when both the parse and the mutable copy succeed. err
// is left exactly as the reader wrote it. compact, pretty and kinds are filled only on success,
// and pretty and kinds only for a full read.
struct read_result {
    bool ok = false;
    yyjson_read_err err{};
    std::string compact, pretty, kinds;
};

// Any failure comes back as a "<write failed: ...>" text carrying the writer's message, so it
// surfaces as a mismatch in the compared strings rather than a crash. The buffer the writer
// returns is released with std::free once it has been copied into the string.
std::string write(yyjson_mut_val* v, yyjson_write_flag flags) {
    size_t len = 0;
    yyjson_write_err err{};
    char* out = yyjson_mut_val_write_opts(v, flags, nullptr, &len, &err);
    if (!out) return std::string("<write failed: ") + (err.msg ? err.msg : "?") + ">";
    std::string text(out, len);
    std::free(out);
    return text;
}

// One letter per value in document order, containers bracketed (keys left out).
void append_kinds(yyjson_mut_val* v, std::string& out) {
    // Arrays and objects recurse through their children with a comma between each pair, so
    // [1,{"a":null}] gives "[u,{n}]". Object keys are skipped because only iter_get_val's value is
    // passed on.
    if (yyjson_mut_is_arr(v) || yyjson_mut_is_obj(v)) {
        bool obj = yyjson_mut_is_obj(v);
        out += obj ? '{' : '[';
        bool first = true;
        auto item = [&](yyjson_mut_val* child) {
            if (!first) out += ',';
            first = false;
            append_kinds(child, out);
        };
        if (obj) {
            yyjson_mut_obj_iter it;
            yyjson_mut_obj_iter_init(v, &it);
            // The object iterator yields keys; each key's value is fetched through
            // yyjson_mut_obj_iter_get_val.
            while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&it))
                item(yyjson_mut_obj_iter_get_val(key));
        } else {
            yyjson_mut_arr_iter it;
            yyjson_mut_arr_iter_init(v, &it);
            while (yyjson_mut_val* child = yyjson_mut_arr_iter_next(&it)) item(child);
        }
        out += obj ? '}' : ']';
        return;
    }
    // uint is tested before sint, and a boolean's letter also records its value. Any kind that
    // none of these checks accepts shows up as '?' in the compared text.
    if (yyjson_mut_is_null(v))
        out += 'n';
    else if (yyjson_mut_is_bool(v))
        out += yyjson_mut_get_bool(v) ? 't' : 'f';
    else if (yyjson_mut_is_uint(v))
        out += 'u';
    else if (yyjson_mut_is_sint(v))
        out += 's';
    else if (yyjson_mut_is_real(v))
        out += 'r';
    else if (yyjson_mut_is_str(v))
        out += 'S';
    else
        out += '?';
}

// Reads `input` from a heap buffer of exactly its size, so that reading past
// the end is caught by the address sanitizer. The parsed document is freed
// before anything is written from its copy; without `full` only the compact
// text is written.
read_result read(const std::string& input, bool full = true) {
    std::unique_ptr<char[]> buf(new char[input.size()]);
    std::memcpy(buf.get(), input.data(), input.size());
    read_result r;
    // err is preloaded with non-zero values so the test catches a reader that leaves any field
    // untouched. EveryVectorMatches expects code 0, a null msg and pos 0 after a successful read.
    r.err.code = 99;
    r.err.msg = "stale";
    r.err.pos = 99;
    // The input is not NUL-terminated; its length alone bounds the read, and the flags are 0.
    yyjson_doc* doc = yyjson_read_opts(buf.get(), input.size(), 0, nullptr, &r.err);
    if (!doc) return r;
    // The copy is taken before doc is freed on the next line. Every text below is written from the
    // copy, so nothing written may depend on the parsed document's memory.
    yyjson_mut_doc* copy = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_doc_free(doc);
    // A failed copy keeps ok false but leaves a marker in compact, so the verdict check reports
    // it.
    if (!copy) {
        r.compact = "<copy failed>";
        return r;
    }
    r.ok = true;
    yyjson_mut_val* root = yyjson_mut_doc_get_root(copy);
    r.compact = write(root, YYJSON_WRITE_NOFLAG);
    if (full) {
        r.pretty = write(root, YYJSON_WRITE_PRETTY);
        append_kinds(root, r.kinds);
    }
    yyjson_mut_doc_free(copy);
    return r;
}

// A vector that records null for a field is compared as "<null>".
std::string text_or_null(const vector_node& n) {
    return n.is_null() ? "<null>" : n.text;
}

// KESTRUNE_TEST_DATA_DIR is joined without a separator, so name must begin with '/'.
std::string data_file(const char* name) {
    return std::string(KESTRUNE_TEST_DATA_DIR) + name;
}

TEST(YyjsonParseVectors, EveryVectorMatches) {
    std::vector<vector_node> vectors = read_vector_file(data_file("/yyjson/parse.jsonl"));
    // The minimum count catches a vector file that is missing or cut short, since an empty list
    // would otherwise pass.
    ASSERT_GT(vectors.size(), 700u);
    for (const vector_node& v : vectors) {
        const std::string& name = v["name"].text;
        read_result r = read(base64_decode(v["input_b64"].text));
        bool ok = v["ok"].boolean;
        EXPECT_EQ(r.ok, ok) << name << ": " << (r.err.msg ? r.err.msg : "");
        // Once the verdict differs, the remaining fields would only repeat the same failure, so
        // they are skipped.
        if (r.ok != ok) continue;
        if (ok) {
            // On success the reader must reset all three err fields, overwriting the 99s preloaded
            // by read().
            EXPECT_EQ(r.err.code, 0u) << name;
            EXPECT_EQ(r.err.msg, nullptr) << name;
            EXPECT_EQ(r.err.pos, 0u) << name;
            EXPECT_EQ(r.compact, text_or_null(v["compact"])) << name;
            EXPECT_EQ(r.pretty, text_or_null(v["pretty"])) << name;
            EXPECT_EQ(r.kinds, text_or_null(v["kinds"])) << name;
        } else {
            // A null message compares as "<null>", so a vector can require that no message be set.
            EXPECT_EQ(std::string(r.err.msg ? r.err.msg : "<null>"), v["error"].text) << name;
            EXPECT_EQ(r.err.code, v["code"].as_uint()) << name;
            EXPECT_EQ(r.err.pos, v["pos"].as_uint()) << name;
        }
    }
}

TEST(YyjsonRead, NullArgumentsAreHarmless) {
    yyjson_read_err err{};
    // A null input with a non-zero length fails as an invalid parameter at position 0.
    EXPECT_EQ(yyjson_read_opts(nullptr, 5, 0, nullptr, &err), nullptr);
    EXPECT_EQ(err.code, YYJSON_READ_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(err.msg, "input data is NULL");
    EXPECT_EQ(err.pos, 0u);

    // The reader takes a non-const char*, hence the writable arrays. A null err pointer is
    // accepted whether the read fails ("[1," ends inside the array) or succeeds.
    char bad[] = "[1,";
    EXPECT_EQ(yyjson_read_opts(bad, 3, 0, nullptr, nullptr), nullptr);
    char good[] = "[1]";
    yyjson_doc* doc = yyjson_read_opts(good, 3, 0, nullptr, nullptr);
    EXPECT_NE(doc, nullptr);
    yyjson_doc_free(doc);

    EXPECT_EQ(yyjson_doc_mut_copy(nullptr, nullptr), nullptr);
    yyjson_doc_free(nullptr);
}

// A document can be copied more than once, and each copy stands alone.
TEST(YyjsonRead, CopiesAreIndependent) {
    std::string text = R"({"a":["x",1,-2,3.5,true,null],"b":{"c":"\u00e9"}})";
    yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, nullptr);
    ASSERT_NE(doc, nullptr);
    yyjson_mut_doc* first = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_mut_doc* second = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_doc_free(doc);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    yyjson_mut_val* root = yyjson_mut_doc_get_root(first);
    ASSERT_TRUE(yyjson_mut_arr_append(yyjson_mut_obj_get(root, "a"), yyjson_mut_uint(first, 7)));
    ASSERT_TRUE(yyjson_mut_obj_add(root, yyjson_mut_strncpy(first, "d", 1),
                                   yyjson_mut_strncpy(first, "new", 3)));
    EXPECT_EQ(write(root, 0), R"({"a":["x",1,-2,3.5,true,null,7],"b":{"c":"é"},"d":"new"})");
    EXPECT_EQ(write(yyjson_mut_doc_get_root(second), 0),
              R"({"a":["x",1,-2,3.5,true,null],"b":{"c":"é"}})");
    yyjson_mut_doc_free(first);
    yyjson_mut_doc_free(second);
}

// Every container of a copy takes one more member at its end, which finds
// each ring closed at the right child however deep the last children nest.
TEST(YyjsonRead, EveryCopiedContainerTakesAnotherMember) {
    const char* texts[] = {
        "[]",
        "{}",
        "[[[]]]",
        "[1,[2,[3]]]",
        R"({"a":{"b":{"c":[]}}})",
        R"([{"a":[1,{}]},[[[]],{}],"s"])",
        R"({"a":1,"b":[true,null,{"c":"d"}],"e":{},"f":[[1],[2,[3,{"g":[]}]]]})",
    };
    // text is taken by value so text.data() is the writable char* the reader needs.
    for (std::string text : texts) {
        yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, nullptr);
        ASSERT_NE(doc, nullptr) << text;
        yyjson_mut_doc* copy = yyjson_doc_mut_copy(doc, nullptr);
        yyjson_doc_free(doc);
        ASSERT_NE(copy, nullptr) << text;

        // Every container is collected before any append, so the values added below never enter
        // the walk. The pending stack is depth-first, and the root is always the first container
        // recorded.
        std::vector<yyjson_mut_val*> containers, pending{yyjson_mut_doc_get_root(copy)};
        while (!pending.empty()) {
            yyjson_mut_val* v = pending.back();
            pending.pop_back();
            if (yyjson_mut_is_obj(v)) {
                yyjson_mut_obj_iter it;
                yyjson_mut_obj_iter_init(v, &it);
                while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&it))
                    pending.push_back(yyjson_mut_obj_iter_get_val(key));
            } else if (yyjson_mut_is_arr(v)) {
                yyjson_mut_arr_iter it;
                yyjson_mut_arr_iter_init(v, &it);
                while (yyjson_mut_val* item = yyjson_mut_arr_iter_next(&it))
                    pending.push_back(item);
            } else {
                continue;
            }
            containers.push_back(v);
        }
        // Arrays take a trailing 0 and objects a trailing "z":0, one member each.
        for (yyjson_mut_val* c : containers) {
            if (yyjson_mut_is_arr(c)) {
                ASSERT_TRUE(yyjson_mut_arr_append(c, yyjson_mut_uint(copy, 0)));
            } else {
                ASSERT_TRUE(yyjson_mut_obj_add(c, yyjson_mut_strncpy(copy, "z", 1),
                                               yyjson_mut_uint(copy, 0)));
            }
        }

        // The expected text inserts the added member before every closing bracket. "0" is used
        // right after an opener, ",0" otherwise. For "[[]]": "[[" gets "0]" and then ",0]", giving
        // "[[0],0]".
        std::string expected;
        for (char c : text) {
            bool empty = !expected.empty() && (expected.back() == '[' || expected.back() == '{');
            if (c == ']') expected += empty ? "0" : ",0";
            if (c == '}') expected += empty ? R"("z":0)" : R"(,"z":0)";
            expected += c;
        }
        EXPECT_EQ(write(yyjson_mut_doc_get_root(copy), 0), expected) << text;
        yyjson_mut_doc_free(copy);
    }
}

// Text cut short inside containers opens a value at nearly every byte, more
// than valid text of that length could hold.
TEST(YyjsonRead, UnclosedContainersAtEveryLength) {
    // Each round appends one more unit, so "[1," grows to "[1,[1,", and so on, up to 64 units.
    // Every prefix stops inside an open value, and the error must point at the end of the text.
    const std::string units[] = {"[", R"({"":)", "[{\"k\":", "[1,"};
    for (const std::string& unit : units) {
        std::string text;
        for (int n = 1; n <= 64; ++n) {
            text += unit;
            // Only the verdict and error are checked, so the copy is written compactly only.
            read_result r = read(text, false);
            EXPECT_FALSE(r.ok) << text;
            EXPECT_STREQ(r.err.msg, "unexpected end of data") << text;
            EXPECT_EQ(r.err.pos, text.size()) << text;
        }
    }
}

TEST(YyjsonRead, MillionNestedArraysReadCopyAndWrite) {
    constexpr size_t depth = 1000000;
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    yyjson_read_err err{};
    yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, &err);
    ASSERT_NE(doc, nullptr) << err.msg;
    yyjson_mut_doc* copy = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_doc_free(doc);
    ASSERT_NE(copy, nullptr);
    // Compared with == rather than EXPECT_EQ so a mismatch does not print two megabyte-long
    // strings; the same holds at 409.
    EXPECT_TRUE(write(yyjson_mut_doc_get_root(copy), 0) == text);
    yyjson_mut_doc_free(copy);
}

// Over a million values: more than the reader reserves at first, so its
// block moves while containers are open. The reader grows its block only for
// texts over 2 MiB, so a shorter text would not reach that path.
TEST(YyjsonRead, LargeDocumentsKeepEveryLink) {
    std::string member = "{\"k\":[" + std::string(79, '0') + "],\"\":{}}";
    for (size_t i = 7; i < member.size() - 8; i += 2) member[i] = ',';
    std::string text = "[" + member;
    for (int i = 1; i < 30000; ++i) text += "," + member;
    text += ']';
    // Guards the premise in the comment above: a shorter text would not reach the path that grows
    // the block.
    ASSERT_GT(text.size(), size_t{2} << 20);
    read_result r = read(text, false);
    ASSERT_TRUE(r.ok) << r.err.msg;
    EXPECT_TRUE(r.compact == text);
}

// Special bytes at every offset around the 16-byte blocks of the string scanner.
TEST(YyjsonRead, StringBytesAtEveryOffset) {
    // Padding from 0 to 39 bytes moves each special sequence across every position of a 16-byte
    // block, once before it and once after it.
    for (size_t k = 0; k < 40; ++k) {
        std::string pad(k, 'a');
        struct {
            std::string body, compact, error;
            size_t pos;  // of the error, from the opening quote
        } cases[] = {
            {pad + "\\n" + pad, pad + "\\n" + pad, "", 0},
            {pad + "\\u00e9" + pad, pad + "\xC3\xA9" + pad, "", 0},
            {pad + "\xF0\x9F\x98\x80" + pad, pad + "\xF0\x9F\x98\x80" + pad, "", 0},
            {pad + "\\\"" + pad, pad + "\\\"" + pad, "", 0},
            {pad + "\x7F" + pad, pad + "\x7F" + pad, "", 0},
            {pad + "\x1F" + pad, "", "unexpected control character in string", k + 1},
            {pad + "\xC3" + pad + "x", "", "invalid UTF-8 encoding in string", k + 1},
            {"\\t" + pad + "\xFF", "", "invalid utf-8 encoding in string", k + 3},
            {pad + "\\q", "", "invalid escaped sequence in string", k + 1},
        };
        for (const auto& c : cases) {
            // A second string after it varies how much input follows.
            std::string tail = ",\"" + pad + "\"]";
            read_result r = read("[\"" + c.body + "\"" + tail);
            if (c.error.empty()) {
                ASSERT_TRUE(r.ok) << k << " " << c.body << ": " << r.err.msg;
                EXPECT_EQ(r.compact, "[\"" + c.compact + "\"" + tail) << k;
            } else {
                ASSERT_FALSE(r.ok) << k << " " << c.body;
                EXPECT_STREQ(r.err.msg, c.error.c_str()) << k << " " << c.body;
                // Case positions are counted from the opening quote; the extra 1 is for the
                // leading '['. For k = 0, the control byte sits at offset 1 from the quote, so the
                // expected pos is 2.
                EXPECT_EQ(r.err.pos, c.pos + 1) << k << " " << c.body;
            }
        }
    }
}

// Every recorded shortest real text reads back to exactly its bits.
TEST(YyjsonRead, RealTextsReadBackBitForBit) {
    std::vector<vector_node> reals = read_vector_file(data_file("/yyjson/reals.jsonl"));
    ASSERT_GT(reals.size(), 3000u);
    for (const vector_node& v : reals) {
        // Entries without text are skipped; the writer test treats them as bit patterns it must
        // refuse.
        if (v["text"].is_null()) continue;
        const std::string& text = v["text"].text;
        yyjson_doc* doc =
            yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, nullptr, nullptr);
        ASSERT_NE(doc, nullptr) << text;
        yyjson_mut_doc* copy = yyjson_doc_mut_copy(doc, nullptr);
        yyjson_doc_free(doc);
        yyjson_mut_val* root = yyjson_mut_doc_get_root(copy);
        EXPECT_TRUE(yyjson_mut_is_real(root)) << text;
        double d = yyjson_mut_get_real(root);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        // The recorded bits are hexadecimal text. The double is compared through memcpy'd bits, so
        // even the sign of zero must match.
        EXPECT_EQ(bits, std::stoull(v["bits"].text, nullptr, 16)) << text;
        yyjson_mut_doc_free(copy);
    }
}

// Random decimal spellings across the whole exponent range, against a
// correctly rounding conversion of the same text.
TEST(YyjsonRead, RealsAreCorrectlyRounded) {
    // A fixed seed makes each run read the same 200000 texts.
    std::mt19937_64 rng(20240611);
    auto digits = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += char('0' + rng() % 10);
        return s;
    };
    for (int i = 0; i < 200000; ++i) {
        std::string text = rng() % 2 ? "-" : "";
        // The text has a leading digit 1-9 and up to 11 more digits, an optional fraction of 1 to
        // 14 digits, and an exponent from -360 to 339.
        text += char('1' + rng() % 9) + digits(rng() % 12);
        if (rng() % 2) text += "." + digits(1 + rng() % 14);
        text += "e" + std::to_string(int(rng() % 700) - 360);
        double want = 0.0;
        // std::from_chars is the correctly rounding reference. On result_out_of_range it leaves
        // want unchanged but still consumes the whole text.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
        ASSERT_EQ(end, text.data() + text.size()) << text;
        bool negative = text[0] == '-';
        yyjson_read_err err{};
        yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, &err);
        // An out-of-range text without "e-" overflowed, and the reader must refuse it with its
        // infinity message. yyjson_doc_free is given the expected null here.
        if (ec == std::errc::result_out_of_range && text.find("e-") == std::string::npos) {
            EXPECT_EQ(doc, nullptr) << text;
            EXPECT_STREQ(err.msg, "number is infinity when parsed as double") << text;
            yyjson_doc_free(doc);
            continue;
        }
        // An out-of-range text with a negative exponent underflowed, so the expected value is a
        // zero carrying the text's sign.
        if (ec == std::errc::result_out_of_range) want = negative ? -0.0 : 0.0;
        ASSERT_NE(doc, nullptr) << text << ": " << err.msg;
        yyjson_mut_doc* copy = yyjson_doc_mut_copy(doc, nullptr);
        yyjson_doc_free(doc);
        double got = yyjson_mut_get_real(yyjson_mut_doc_get_root(copy));
        yyjson_mut_doc_free(copy);
        // memcmp rather than == so that -0.0 and 0.0 count as different.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text;
    }
}

}  // namespace
