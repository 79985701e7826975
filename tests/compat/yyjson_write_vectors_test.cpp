// The mutable API and the writer against recorded vectors, plus the
// behaviour the vectors cannot show: NULL safety, values that outlive their
// removal, unbounded depth and embedded NUL bytes.
#include <yyjson.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compat/vector_file.hpp"

namespace {

using kestrune::testing::base64_decode;
using kestrune::testing::read_vector_file;
using kestrune::testing::vector_node;

using doc_ptr = std::unique_ptr<yyjson_mut_doc, decltype(&yyjson_mut_doc_free)>;
// The unique_ptr frees the document through yyjson_mut_doc_free; the document uses the default
// allocator.
doc_ptr new_doc() {
    return doc_ptr(yyjson_mut_doc_new(nullptr), &yyjson_mut_doc_free);
}

// code is kept for both outcomes; msg is filled only when the write failed.
struct written {
    std::optional<std::string> text;  // nullopt when the write failed
    yyjson_write_code code = 0;
    std::string msg;
};

// len and err start with values the writer must overwrite. On success msg must be null and the
// text must be NUL-terminated at len; on failure len must be reset to 0. These checks run through
// EXPECT, so every caller of write checks them too.
written write(const yyjson_mut_val* val, yyjson_write_flag flg = YYJSON_WRITE_NOFLAG) {
    size_t len = 12345;
    yyjson_write_err err{99, "stale"};
    char* out = yyjson_mut_val_write_opts(val, flg, nullptr, &len, &err);
    written w;
    w.code = err.code;
    if (out) {
        EXPECT_EQ(err.msg, nullptr);
        EXPECT_EQ(out[len], '\0');
        w.text = std::string(out, len);
        std::free(out);
    } else {
        EXPECT_EQ(len, 0u);
        w.msg = err.msg ? err.msg : "(null)";
    }
    return w;
}

// Renders an operation's returned value in the form describe_result gives the recorded one:
// "null", "text " followed by its JSON, or the write failure.
std::string text_or_null(const yyjson_mut_val* val) {
    if (!val) return "null";
    written w = write(val);
    return w.text ? "text " + *w.text : "write failed: " + w.msg;
}

// Uses the stored length rather than strlen, so embedded NUL bytes are kept. The const_cast is
// only for the getters' parameter types.
std::string bytes_of(const yyjson_mut_val* str) {
    return std::string(yyjson_mut_get_str(const_cast<yyjson_mut_val*>(str)),
                       yyjson_mut_get_len(const_cast<yyjson_mut_val*>(str)));
}

uint64_t hex_bits(const std::string& hex) {
    return std::stoull(hex, nullptr, 16);
}

// The hex text is the double's bit pattern, copied into the double unchanged, so
// "3ff0000000000000" gives 1.0.
double real_of(const std::string& hex) {
    uint64_t bits = hex_bits(hex);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Builds the vectors' build language in one document; edit results are
// described as text so that they compare with the recorded JSON values.
class builder {
  public:
    explicit builder(yyjson_mut_doc* doc) : doc_(doc) {}

    // One entry per edit operation, in the order the operations finish. apply runs before
    // push_back, so an edit nested inside an op's value records its results before the outer op
    // does.
    std::vector<std::string> results;

    // Builds one node recursively in doc_. An unknown type fails the test and returns null.
    yyjson_mut_val* build(const vector_node& n) {
        const std::string& type = n["type"].text;
        if (type == "null") return yyjson_mut_null(doc_);
        if (type == "true") return yyjson_mut_true(doc_);
        if (type == "false") return yyjson_mut_false(doc_);
        if (type == "uint") return yyjson_mut_uint(doc_, std::stoull(n["value"].text));
        if (type == "sint") return yyjson_mut_sint(doc_, std::stoll(n["value"].text));
        if (type == "real") return yyjson_mut_real(doc_, real_of(n["bits"].text));
        if (type == "str") return make_str(n["b64"].text);
        if (type == "arr") {
            yyjson_mut_val* arr = yyjson_mut_arr(doc_);
            // A failed append is reported but does not stop the build.
            for (const vector_node& item : n["items"].items)
                EXPECT_TRUE(yyjson_mut_arr_append(arr, build(item)));
            return arr;
        }
        if (type == "obj") {
            yyjson_mut_val* obj = yyjson_mut_obj(doc_);
            for (const vector_node& m : n["members"].items) {
                yyjson_mut_val* key = make_str(m["key_b64"].text);
                EXPECT_TRUE(yyjson_mut_obj_add(obj, key, build(m["value"])));
            }
            return obj;
        }
        // The value is copied into a second document and back, and that second document is freed
        // when this branch returns. The returned value must therefore live wholly in doc_.
        if (type == "copy") {
            yyjson_mut_val* original = build(n["of"]);
            doc_ptr other = new_doc();
            yyjson_mut_val* there = yyjson_mut_val_mut_copy(other.get(), original);
            return yyjson_mut_val_mut_copy(doc_, there);
        }
        if (type == "edit") {
            yyjson_mut_val* base = build(n["base"]);
            for (const vector_node& op : n["ops"].items) results.push_back(apply(base, op));
            return base;
        }
        ADD_FAILURE() << "unknown build type " << type;
        return nullptr;
    }

  private:
    // Strings and keys arrive base64-encoded so they can hold any bytes, including NUL and invalid
    // UTF-8.
    yyjson_mut_val* make_str(const std::string& b64) {
        std::string bytes = base64_decode(b64);
        return yyjson_mut_strncpy(doc_, bytes.data(), bytes.size());
    }

    static std::string flag(bool b) { return b ? "true" : "false"; }

    // The array operations and len return before the key is decoded. Every later operation must
    // carry key_b64.
    std::string apply(yyjson_mut_val* x, const vector_node& op) {
        const std::string& name = op["op"].text;
        if (name == "arr_append") return flag(yyjson_mut_arr_append(x, build(op["value"])));
        if (name == "arr_replace")
            return text_or_null(
                yyjson_mut_arr_replace(x, op["index"].as_uint(), build(op["value"])));
        if (name == "arr_get") return text_or_null(yyjson_mut_arr_get(x, op["index"].as_uint()));
        if (name == "len") return std::to_string(yyjson_mut_get_len(x));
        std::string key = base64_decode(op["key_b64"].text);
        if (name == "obj_remove")
            return text_or_null(yyjson_mut_obj_remove_keyn(x, key.data(), key.size()));
        if (name == "obj_get") return text_or_null(yyjson_mut_obj_getn(x, key.data(), key.size()));
        // For add, put and replace, the key is a fresh string in doc_. A null recorded value is
        // passed on as a null pointer, which exercises the null-argument paths.
        yyjson_mut_val* k = yyjson_mut_strncpy(doc_, key.data(), key.size());
        const vector_node& value = op["value"];
        yyjson_mut_val* v = value.is_null() ? nullptr : build(value);
        if (name == "obj_add") return flag(yyjson_mut_obj_add(x, k, v));
        if (name == "obj_put") return flag(yyjson_mut_obj_put(x, k, v));
        if (name == "obj_replace") return flag(yyjson_mut_obj_replace(x, k, v));
        ADD_FAILURE() << "unknown op " << name;
        return "";
    }

    yyjson_mut_doc* doc_;
};

// Maps a recorded result onto builder's format. Numbers stay as their recorded text, so a length
// of 3 compares "3" with std::to_string's "3".
std::string describe_result(const vector_node& n) {
    switch (n.type) {
        case vector_node::kind::null:
            return "null";
        case vector_node::kind::boolean:
            return n.boolean ? "true" : "false";
        case vector_node::kind::string:
            return "text " + n.text;
        case vector_node::kind::number:
            return n.text;
        default:
            return "unexpected result shape";
    }
}

std::string data_file(const char* name) {
    return std::string(KESTRUNE_TEST_DATA_DIR) + name;
}

TEST(YyjsonWriteVectors, BuiltValuesWriteAsRecorded) {
    std::vector<vector_node> vectors = read_vector_file(data_file("/yyjson/write.jsonl"));
    ASSERT_GT(vectors.size(), 90u);
    for (const vector_node& v : vectors) {
        const std::string& name = v["name"].text;
        SCOPED_TRACE("vector " + name);
        doc_ptr doc = new_doc();
        builder b(doc.get());
        // The whole build tree, including its edits, is built before anything is written, so edits
        // inside it are reflected in both texts.
        yyjson_mut_val* root = b.build(v["build"]);
        ASSERT_NE(root, nullptr);

        // Each vector records one text per layout, and each layout is written and checked
        // separately.
        for (auto [flg, field] : {std::pair{YYJSON_WRITE_NOFLAG, "compact"},
                                  std::pair{YYJSON_WRITE_PRETTY, "pretty"}}) {
            written w = write(root, flg);
            const vector_node& expected = v[field];
            // A null expected text means this write must fail with the recorded message and code.
            if (expected.is_null()) {
                EXPECT_FALSE(w.text) << field << " should fail, wrote " << *w.text;
                EXPECT_EQ(w.msg, v["error"].text) << field;
                EXPECT_EQ(w.code, v["code"].as_uint()) << field;
            } else {
                ASSERT_TRUE(w.text) << field << " failed: " << w.msg;
                EXPECT_EQ(*w.text, expected.text) << field;
                EXPECT_EQ(w.code, 0u) << field;
            }
        }

        // Only vectors that contain edits record results, and the counts must match before pairing
        // them up.
        if (const vector_node* results = v.find("results")) {
            ASSERT_EQ(b.results.size(), results->items.size());
            for (size_t i = 0; i < b.results.size(); ++i)
                EXPECT_EQ(b.results[i], describe_result(results->items[i])) << "op " << i;
        }
    }
}

TEST(YyjsonWriteVectors, RealsWriteAsRecorded) {
    std::vector<vector_node> vectors = read_vector_file(data_file("/yyjson/reals.jsonl"));
    ASSERT_GT(vectors.size(), 3000u);
    // One document holds every real; values are only added to it, never removed.
    doc_ptr doc = new_doc();
    for (const vector_node& v : vectors) {
        const std::string& bits = v["bits"].text;
        yyjson_mut_val* real = yyjson_mut_real(doc.get(), real_of(bits));
        written compact = write(real);
        written pretty = write(real, YYJSON_WRITE_PRETTY);
        // A null text marks bits the writer must refuse, such as NaN or infinity, in both layouts.
        if (v["text"].is_null()) {
            EXPECT_FALSE(compact.text) << "bits " << bits << " wrote " << *compact.text;
            EXPECT_EQ(compact.code, YYJSON_WRITE_ERROR_NAN_OR_INF) << "bits " << bits;
            EXPECT_EQ(compact.msg, "nan or inf number is not allowed") << "bits " << bits;
            EXPECT_FALSE(pretty.text) << "bits " << bits;
        } else {
            EXPECT_EQ(compact.text.value_or("(failed)"), v["text"].text) << "bits " << bits;
            // A lone number has no layout, so the pretty text must equal the compact one.
            EXPECT_EQ(pretty.text, compact.text) << "bits " << bits;
        }
    }
}

// ------------------------------------------------------------ NULL safety

TEST(YyjsonMutNullSafety, EveryFunctionAcceptsNull) {
    EXPECT_EQ(yyjson_mut_doc_get_root(nullptr), nullptr);
    yyjson_mut_doc_set_root(nullptr, nullptr);
    yyjson_mut_doc_free(nullptr);
    EXPECT_EQ(yyjson_mut_val_mut_copy(nullptr, nullptr), nullptr);

    EXPECT_EQ(yyjson_mut_null(nullptr), nullptr);
    EXPECT_EQ(yyjson_mut_true(nullptr), nullptr);
    EXPECT_EQ(yyjson_mut_false(nullptr), nullptr);
    EXPECT_EQ(yyjson_mut_bool(nullptr, true), nullptr);
    EXPECT_EQ(yyjson_mut_uint(nullptr, 1), nullptr);
    EXPECT_EQ(yyjson_mut_sint(nullptr, -1), nullptr);
    EXPECT_EQ(yyjson_mut_real(nullptr, 1.5), nullptr);
    EXPECT_EQ(yyjson_mut_strncpy(nullptr, "a", 1), nullptr);
    EXPECT_EQ(yyjson_mut_arr(nullptr), nullptr);
    EXPECT_EQ(yyjson_mut_obj(nullptr), nullptr);

    // A null value reports type NONE and the zero or null result of each getter.
    EXPECT_EQ(yyjson_mut_get_type(nullptr), YYJSON_TYPE_NONE);
    EXPECT_EQ(yyjson_mut_get_subtype(nullptr), 0);
    EXPECT_FALSE(yyjson_mut_is_null(nullptr));
    EXPECT_FALSE(yyjson_mut_is_bool(nullptr));
    EXPECT_FALSE(yyjson_mut_is_num(nullptr));
    EXPECT_FALSE(yyjson_mut_is_int(nullptr));
    EXPECT_FALSE(yyjson_mut_is_uint(nullptr));
    EXPECT_FALSE(yyjson_mut_is_sint(nullptr));
    EXPECT_FALSE(yyjson_mut_is_real(nullptr));
    EXPECT_FALSE(yyjson_mut_is_str(nullptr));
    EXPECT_FALSE(yyjson_mut_is_arr(nullptr));
    EXPECT_FALSE(yyjson_mut_is_obj(nullptr));
    EXPECT_FALSE(yyjson_mut_get_bool(nullptr));
    EXPECT_EQ(yyjson_mut_get_uint(nullptr), 0u);
    EXPECT_EQ(yyjson_mut_get_sint(nullptr), 0);
    EXPECT_EQ(yyjson_mut_get_real(nullptr), 0.0);
    EXPECT_EQ(yyjson_mut_get_str(nullptr), nullptr);
    EXPECT_EQ(yyjson_mut_get_len(nullptr), 0u);
    EXPECT_EQ(yyjson_mut_arr_size(nullptr), 0u);
    EXPECT_EQ(yyjson_mut_obj_size(nullptr), 0u);
    EXPECT_EQ(yyjson_mut_arr_get(nullptr, 0), nullptr);
    EXPECT_EQ(yyjson_mut_obj_getn(nullptr, "a", 1), nullptr);
    EXPECT_EQ(yyjson_mut_obj_get(nullptr, "a"), nullptr);

    // Iterator init with null arguments returns false, and next on a null iterator yields null.
    EXPECT_FALSE(yyjson_mut_arr_iter_init(nullptr, nullptr));
    EXPECT_EQ(yyjson_mut_arr_iter_next(nullptr), nullptr);
    EXPECT_FALSE(yyjson_mut_obj_iter_init(nullptr, nullptr));
    EXPECT_EQ(yyjson_mut_obj_iter_next(nullptr), nullptr);
    EXPECT_EQ(yyjson_mut_obj_iter_get_val(nullptr), nullptr);

    EXPECT_FALSE(yyjson_mut_arr_append(nullptr, nullptr));
    EXPECT_EQ(yyjson_mut_arr_replace(nullptr, 0, nullptr), nullptr);
    EXPECT_FALSE(yyjson_mut_obj_add(nullptr, nullptr, nullptr));
    EXPECT_FALSE(yyjson_mut_obj_put(nullptr, nullptr, nullptr));
    EXPECT_FALSE(yyjson_mut_obj_replace(nullptr, nullptr, nullptr));
    EXPECT_EQ(yyjson_mut_obj_remove_keyn(nullptr, "a", 1), nullptr);

    // Going through write also checks that len is reset to 0 on this failure.
    written w = write(nullptr);
    EXPECT_FALSE(w.text);
    EXPECT_EQ(w.code, YYJSON_WRITE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(w.msg, "input JSON is NULL");
    // All output pointers may be null at once.
    EXPECT_EQ(yyjson_mut_val_write_opts(nullptr, 0, nullptr, nullptr, nullptr), nullptr);
}

TEST(YyjsonMutNullSafety, NullArgumentsNextToRealValuesFailAndChangeNothing) {
    doc_ptr doc = new_doc();
    yyjson_mut_doc* d = doc.get();
    // A null source is refused even when its length is 0.
    EXPECT_EQ(yyjson_mut_strncpy(d, nullptr, 0), nullptr);
    EXPECT_EQ(yyjson_mut_val_mut_copy(d, nullptr), nullptr);
    EXPECT_EQ(yyjson_mut_val_mut_copy(nullptr, yyjson_mut_null(d)), nullptr);

    yyjson_mut_val* arr = yyjson_mut_arr(d);
    yyjson_mut_val* obj = yyjson_mut_obj(d);
    yyjson_mut_val* key = yyjson_mut_strncpy(d, "k", 1);
    ASSERT_TRUE(yyjson_mut_arr_append(arr, yyjson_mut_uint(d, 1)));
    ASSERT_TRUE(yyjson_mut_obj_add(obj, key, yyjson_mut_uint(d, 1)));

    EXPECT_FALSE(yyjson_mut_arr_append(arr, nullptr));
    EXPECT_EQ(yyjson_mut_arr_replace(arr, 0, nullptr), nullptr);
    EXPECT_FALSE(yyjson_mut_obj_add(obj, key, nullptr));
    // An object rejects a null key and a non-string key alike.
    EXPECT_FALSE(yyjson_mut_obj_add(obj, nullptr, yyjson_mut_null(d)));
    EXPECT_FALSE(yyjson_mut_obj_add(obj, yyjson_mut_uint(d, 7), yyjson_mut_null(d)));
    EXPECT_FALSE(yyjson_mut_obj_put(obj, nullptr, yyjson_mut_null(d)));
    EXPECT_FALSE(yyjson_mut_obj_replace(obj, key, nullptr));
    EXPECT_EQ(yyjson_mut_obj_getn(obj, nullptr, 0), nullptr);
    EXPECT_EQ(yyjson_mut_obj_get(obj, nullptr), nullptr);
    // A null key is refused even with a non-zero length.
    EXPECT_EQ(yyjson_mut_obj_remove_keyn(obj, nullptr, 1), nullptr);

    yyjson_mut_arr_iter ai;
    // Init on the wrong kind fails but must leave the iterator empty, so the next call yields null
    // rather than reading an uninitialised iterator.
    EXPECT_FALSE(yyjson_mut_arr_iter_init(obj, &ai));
    EXPECT_EQ(yyjson_mut_arr_iter_next(&ai), nullptr);
    yyjson_mut_obj_iter oi;
    EXPECT_FALSE(yyjson_mut_obj_iter_init(arr, &oi));
    EXPECT_EQ(yyjson_mut_obj_iter_next(&oi), nullptr);

    // None of the refused calls above changed either container.
    EXPECT_EQ(write(arr).text, "[1]");
    EXPECT_EQ(write(obj).text, "{\"k\":1}");
}

// ------------------------------------------------------- kinds and queries

TEST(YyjsonMutValues, GettersFollowTheKindRules) {
    doc_ptr doc = new_doc();
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* minus_one = yyjson_mut_sint(d, -1);
    yyjson_mut_val* max_uint = yyjson_mut_uint(d, std::numeric_limits<uint64_t>::max());
    yyjson_mut_val* real = yyjson_mut_real(d, 2.5);
    // Integer getters reinterpret the stored 64 bits, so -1 read as uint is the maximum and the
    // maximum read as sint is -1. A getter of the wrong number kind gives 0.
    EXPECT_EQ(yyjson_mut_get_uint(minus_one), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(yyjson_mut_get_sint(max_uint), -1);
    EXPECT_EQ(yyjson_mut_get_real(minus_one), 0.0);
    EXPECT_EQ(yyjson_mut_get_uint(real), 0u);
    EXPECT_EQ(yyjson_mut_get_sint(real), 0);
    EXPECT_EQ(yyjson_mut_get_real(real), 2.5);
    EXPECT_TRUE(yyjson_mut_is_sint(yyjson_mut_sint(d, 5)));
    EXPECT_FALSE(yyjson_mut_is_uint(yyjson_mut_sint(d, 5)));

    struct kind_case {
        yyjson_mut_val* val;
        yyjson_type type;
        yyjson_subtype subtype;
        bool as_bool;
    };
    // The subtype separates true from false and uint, sint and real within NUM. get_bool is true
    // only for true, and no non-string value has text or a length.
    for (const kind_case& c : {kind_case{yyjson_mut_null(d), YYJSON_TYPE_NULL, 0, false},
                               kind_case{yyjson_mut_bool(d, true), YYJSON_TYPE_BOOL, 8, true},
                               kind_case{yyjson_mut_bool(d, false), YYJSON_TYPE_BOOL, 0, false},
                               kind_case{max_uint, YYJSON_TYPE_NUM, 0, false},
                               kind_case{minus_one, YYJSON_TYPE_NUM, 8, false},
                               kind_case{real, YYJSON_TYPE_NUM, 16, false},
                               kind_case{yyjson_mut_arr(d), YYJSON_TYPE_ARR, 0, false},
                               kind_case{yyjson_mut_obj(d), YYJSON_TYPE_OBJ, 0, false}}) {
        EXPECT_EQ(yyjson_mut_get_type(c.val), c.type);
        EXPECT_EQ(yyjson_mut_get_subtype(c.val), c.subtype);
        EXPECT_EQ(yyjson_mut_get_bool(c.val), c.as_bool);
        EXPECT_EQ(yyjson_mut_get_str(c.val), nullptr);
        EXPECT_EQ(yyjson_mut_get_len(c.val), 0u);
    }
}

TEST(YyjsonMutValues, IterationVisitsMembersInOrderWithDuplicates) {
    doc_ptr doc = new_doc();
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* obj = yyjson_mut_obj(d);
    yyjson_mut_val* arr = yyjson_mut_arr(d);
    const char* keys[] = {"b", "a", "b", "c"};
    // Duplicate keys are kept, in insertion order, next to the array's values.
    for (uint64_t i = 0; i < 4; ++i) {
        yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, keys[i], 1), yyjson_mut_uint(d, i));
        yyjson_mut_arr_append(arr, yyjson_mut_uint(d, i * 10));
    }
    yyjson_mut_obj_iter oi;
    ASSERT_TRUE(yyjson_mut_obj_iter_init(obj, &oi));
    for (uint64_t i = 0; i < 4; ++i) {
        yyjson_mut_val* key = yyjson_mut_obj_iter_next(&oi);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(bytes_of(key), keys[i]);
        EXPECT_EQ(yyjson_mut_get_uint(yyjson_mut_obj_iter_get_val(key)), i);
    }
    EXPECT_EQ(yyjson_mut_obj_iter_next(&oi), nullptr);
    yyjson_mut_arr_iter ai;
    ASSERT_TRUE(yyjson_mut_arr_iter_init(arr, &ai));
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(yyjson_mut_get_uint(yyjson_mut_arr_iter_next(&ai)), i * 10);
    EXPECT_EQ(yyjson_mut_arr_iter_next(&ai), nullptr);
    // Lookup returns the first match, so "b" gives the value added first, 0.
    EXPECT_EQ(yyjson_mut_get_uint(yyjson_mut_obj_get(obj, "b")), 0u);
    EXPECT_EQ(yyjson_mut_obj_get(obj, "d"), nullptr);
}

// ---------------------------------------- values outliving their container

TEST(YyjsonMutEdits, ReplacedAndRemovedValuesKeepTheirContents) {
    doc_ptr doc = new_doc();
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* arr = yyjson_mut_arr(d);
    yyjson_mut_val* inner = yyjson_mut_arr(d);
    yyjson_mut_arr_append(inner, yyjson_mut_strncpy(d, "x", 1));
    yyjson_mut_arr_append(arr, yyjson_mut_uint(d, 1));
    yyjson_mut_arr_append(arr, inner);
    yyjson_mut_arr_append(arr, yyjson_mut_uint(d, 3));

    // Replacing returns the value that was in the slot. That value stays intact and writable after
    // leaving the array.
    EXPECT_EQ(yyjson_mut_arr_replace(arr, 1, yyjson_mut_null(d)), inner);
    yyjson_mut_val* old_last = yyjson_mut_arr_replace(arr, 2, yyjson_mut_uint(d, 4));
    EXPECT_EQ(write(arr).text, "[1,null,4]");
    EXPECT_EQ(write(inner).text, "[\"x\"]");
    EXPECT_EQ(yyjson_mut_get_uint(old_last), 3u);
    // Appending after replacing the last element still lands at the end.
    EXPECT_TRUE(yyjson_mut_arr_append(arr, yyjson_mut_uint(d, 5)));
    EXPECT_EQ(write(arr).text, "[1,null,4,5]");

    yyjson_mut_val* obj = yyjson_mut_obj(d);
    yyjson_mut_val* first = yyjson_mut_strncpy(d, "first", 5);
    yyjson_mut_val* second = yyjson_mut_arr(d);
    yyjson_mut_arr_append(second, yyjson_mut_true(d));
    yyjson_mut_val* third = yyjson_mut_real(d, -0.0);
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "k", 1), first);
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "z", 1), yyjson_mut_uint(d, 0));
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "k", 1), second);
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "k", 1), third);

    // Put with three "k" entries keeps the first slot's position, gives it the new value, and
    // drops the later duplicates, so "z" stays second. The dropped values keep their contents.
    ASSERT_TRUE(yyjson_mut_obj_put(obj, yyjson_mut_strncpy(d, "k", 1), yyjson_mut_sint(d, -2)));
    EXPECT_EQ(write(obj).text, "{\"k\":-2,\"z\":0}");
    EXPECT_EQ(bytes_of(first), "first");
    EXPECT_EQ(write(second).text, "[true]");
    EXPECT_EQ(write(third).text, "-0.0");

    // Removal returns the removed value, which is still readable afterwards.
    yyjson_mut_val* put_value = yyjson_mut_obj_get(obj, "k");
    EXPECT_EQ(yyjson_mut_obj_remove_keyn(obj, "k", 1), put_value);
    EXPECT_EQ(yyjson_mut_get_sint(put_value), -2);
    EXPECT_EQ(write(obj).text, "{\"z\":0}");
    EXPECT_NE(yyjson_mut_obj_remove_keyn(obj, "z", 1), nullptr);
    EXPECT_EQ(yyjson_mut_obj_size(obj), 0u);
    EXPECT_EQ(write(obj).text, "{}");
    EXPECT_TRUE(yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "n", 1), yyjson_mut_null(d)));
    // The pretty layout puts one member per line with a four-space indent.
    EXPECT_EQ(write(obj, YYJSON_WRITE_PRETTY).text, "{\n    \"n\": null\n}");
}

TEST(YyjsonMutEdits, ObjReplaceCopiesContentsIntoTheOldSlot) {
    doc_ptr doc = new_doc();
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* obj = yyjson_mut_obj(d);
    yyjson_mut_val* slot = yyjson_mut_uint(d, 1);
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "a", 1), slot);
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "a", 1), yyjson_mut_uint(d, 2));
    yyjson_mut_val* val = yyjson_mut_strncpy(d, "new", 3);

    // Replace only copies val's contents into the first matching slot: the object still holds the
    // pointer slot, and the duplicate "a":2 is untouched.
    ASSERT_TRUE(yyjson_mut_obj_replace(obj, yyjson_mut_strncpy(d, "a", 1), val));
    EXPECT_EQ(yyjson_mut_obj_get(obj, "a"), slot);
    EXPECT_EQ(bytes_of(slot), "new");
    EXPECT_EQ(write(obj).text, "{\"a\":\"new\",\"a\":2}");
    // A key that is not present makes replace fail without adding a member.
    EXPECT_FALSE(yyjson_mut_obj_replace(obj, yyjson_mut_strncpy(d, "b", 1), yyjson_mut_null(d)));
    EXPECT_EQ(yyjson_mut_obj_size(obj), 2u);
}

// ------------------------------------------------------------------ depth

TEST(YyjsonMutDepth, MillionDeepArrayBuildsCopiesAndWrites) {
    constexpr size_t depth = 1000000;
    doc_ptr source = new_doc();
    yyjson_mut_val* root = yyjson_mut_arr(source.get());
    yyjson_mut_val* cur = root;
    // Builds a million-deep chain of single-element arrays with "deep" at the bottom, as a deep
    // test for the copy and the compact writer.
    for (size_t i = 1; i < depth; ++i) {
        yyjson_mut_val* next = yyjson_mut_arr(source.get());
        ASSERT_TRUE(yyjson_mut_arr_append(cur, next));
        cur = next;
    }
    yyjson_mut_arr_append(cur, yyjson_mut_strncpy(source.get(), "deep", 4));

    doc_ptr target = new_doc();
    yyjson_mut_val* copy = yyjson_mut_val_mut_copy(target.get(), root);
    ASSERT_NE(copy, nullptr);
    // Freeing the source before writing proves the copy holds no pointers into it.
    source.reset();  // the copy must not depend on the source document

    written w = write(copy);
    ASSERT_TRUE(w.text) << w.msg;
    std::string expected = std::string(depth, '[') + "\"deep\"" + std::string(depth, ']');
    EXPECT_TRUE(*w.text == expected) << "length " << w.text->size();

    // Same depth through objects, written through the pretty layout's stack
    // at a depth whose indentation stays small.
    yyjson_mut_val* obj = yyjson_mut_obj(target.get());
    cur = obj;
    for (int i = 0; i < 1000; ++i) {
        yyjson_mut_val* next = yyjson_mut_obj(target.get());
        yyjson_mut_obj_add(cur, yyjson_mut_strncpy(target.get(), "k", 1), next);
        cur = next;
    }
    std::string nested;
    // Level i opens a brace and puts "k" on a line indented 4*(i+1) spaces; the innermost object
    // is written as "{}". With one level this gives "{\n    \"k\": {}\n}".
    for (size_t i = 0; i < 1000; ++i) nested += "{\n" + std::string(4 * (i + 1), ' ') + "\"k\": ";
    nested += "{}";
    for (size_t i = 1000; i-- > 0;) nested += "\n" + std::string(4 * i, ' ') + "}";
    // obj is copied within the same document first, so the write goes through the copy's links.
    written pretty = write(yyjson_mut_val_mut_copy(target.get(), obj), YYJSON_WRITE_PRETTY);
    EXPECT_TRUE(pretty.text == nested);
}

// ------------------------------------------------------------- integers

TEST(YyjsonWriteNumbers, IntegersAroundEveryPowerOfTenMatchTheirDecimal) {
    doc_ptr doc = new_doc();
    std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
    // p takes each power of ten from 1 up to 10^18. Multiplying by 10 then passes max/10 and stops
    // the loop without overflow, and p*10-1 reaches 10^19-1, which still fits in 64 bits.
    for (uint64_t p = 1; p <= std::numeric_limits<uint64_t>::max() / 10; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1, p * 10 - 1});
    }
    for (uint64_t v : values) {
        EXPECT_EQ(write(yyjson_mut_uint(doc.get(), v)).text, std::to_string(v));
        // Halving keeps each value within int64, so both it and its negation are valid signed
        // inputs.
        auto s = (int64_t)(v >> 1);
        EXPECT_EQ(write(yyjson_mut_sint(doc.get(), s)).text, std::to_string(s));
        EXPECT_EQ(write(yyjson_mut_sint(doc.get(), -s)).text, std::to_string(-s));
    }
    // INT64_MIN has no positive counterpart, so it is checked on its own.
    EXPECT_EQ(write(yyjson_mut_sint(doc.get(), std::numeric_limits<int64_t>::min())).text,
              "-9223372036854775808");
}

// ------------------------------------------------------------ NUL bytes

TEST(YyjsonMutStrings, EmbeddedNulBytesAreKeptComparedAndEscaped) {
    doc_ptr doc = new_doc();
    yyjson_mut_doc* d = doc.get();
    const char bytes[] = {'a', '\0', 'b'};
    yyjson_mut_val* str = yyjson_mut_strncpy(d, bytes, 3);
    EXPECT_EQ(yyjson_mut_get_len(str), 3u);
    EXPECT_EQ(bytes_of(str), std::string(bytes, 3));
    // The stored copy is NUL-terminated just past its length.
    EXPECT_EQ(yyjson_mut_get_str(str)[3], '\0');
    // Length 0 makes an empty string even when the source has bytes.
    EXPECT_EQ(yyjson_mut_get_len(yyjson_mut_strncpy(d, "abc", 0)), 0u);

    yyjson_mut_val* obj = yyjson_mut_obj(d);
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, "a", 1), yyjson_mut_uint(d, 1));
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, bytes, 2), yyjson_mut_uint(d, 2));
    yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, bytes, 3), str);
    EXPECT_EQ(yyjson_mut_get_uint(yyjson_mut_obj_getn(obj, "a", 1)), 1u);
    EXPECT_EQ(yyjson_mut_get_uint(yyjson_mut_obj_getn(obj, bytes, 2)), 2u);
    EXPECT_EQ(yyjson_mut_obj_getn(obj, bytes, 3), str);
    // obj_get takes a C string, so the bytes stop at the first NUL and the lookup finds key "a".
    EXPECT_EQ(yyjson_mut_obj_get(obj, bytes), yyjson_mut_obj_getn(obj, "a", 1));

    doc_ptr other = new_doc();
    yyjson_mut_val* copy = yyjson_mut_val_mut_copy(other.get(), obj);
    doc.reset();
    const std::string expected = "{\"a\":1,\"a\\u0000\":2,\"a\\u0000b\":\"a\\u0000b\"}";
    EXPECT_EQ(write(copy).text, expected);
    EXPECT_EQ(bytes_of(yyjson_mut_obj_getn(copy, "a\0b", 3)), std::string("a\0b", 3));
}

// --------------------------------------------------- long string escaping

// Straightforward model of the string rules, byte by byte.
std::optional<std::string> model_string(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto c = (unsigned char)s[i];
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\b' ? "\\b"
                            : c == '\t' ? "\\t"
                            : c == '\n' ? "\\n"
                            : c == '\f' ? "\\f"
                            : c == '\r' ? "\\r"
                                        : nullptr;
        if (named) {
            out += named;
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
            ++i;
        } else if (c < 0x80) {
            out += (char)c;
            ++i;
        } else {
            // The lead byte sets the sequence length. Bytes 0x80 to 0xC1 and above 0xF4 are
            // refused, as is a sequence cut off by the end of the string.
            size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (c < 0xC2 || c > 0xF4 || i + n > s.size()) return std::nullopt;
            // 0x7F >> n keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07
            // for 4.
            uint32_t cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) {
                auto cc = (unsigned char)s[i + k];
                if ((cc & 0xC0) != 0x80) return std::nullopt;
                cp = (cp << 6) | (cc & 0x3F);
            }
            // Overlong forms, values above 0x10FFFF and surrogates make the whole string invalid.
            uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
            if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
            out.append(s, i, n);
            i += n;
        }
    }
    return out + "\"";
}

TEST(YyjsonWriteStrings, LongMixedStringsMatchTheByteModel) {
    const std::string pieces[] = {"plain ascii text ",
                                  "\"",
                                  "\\",
                                  "\n",
                                  "\t",
                                  std::string(1, '\0'),
                                  "\x1f",
                                  "\x7f",
                                  "/",
                                  "\xC3\xA9",
                                  "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80",
                                  "\xEF\xBF\xBF",
                                  "\xF4\x8F\xBF\xBF"};
    const std::string bad[] = {"\x80",
                               "\xC1\xBF",
                               "\xE0\x9F\xBF",
                               "\xED\xA0\x80",
                               "\xF0\x8F\xBF\xBF",
                               "\xF4\x90\x80\x80",
                               "\xF5\x80\x80\x80",
                               "\xFF",
                               "\xE2\x82",
                               "\xC3"};
    std::mt19937 rng(20240611);
    doc_ptr doc = new_doc();
    for (int round = 0; round < 200; ++round) {
        std::string s;
        // Strings reach up to 20000 bytes, so escapes and multibyte sequences fall at many offsets
        // within long runs.
        size_t target = 1 + rng() % 20000;
        while (s.size() < target) s += pieces[rng() % std::size(pieces)];
        // Every fourth round inserts one invalid sequence at a random position, where the model
        // gives nullopt.
        if (round % 4 == 3) s.insert(rng() % (s.size() + 1), bad[rng() % std::size(bad)]);
        std::optional<std::string> expected = model_string(s);
        yyjson_mut_val* str = yyjson_mut_strncpy(doc.get(), s.data(), s.size());
        // Odd rounds use the pretty layout, which must not change how a lone string is written.
        written w = write(str, round % 2 ? YYJSON_WRITE_PRETTY : YYJSON_WRITE_NOFLAG);
        // The optionals are compared directly, so a failed write matches only when the model also
        // refuses the string.
        ASSERT_EQ(w.text, expected) << "round " << round;
        if (!expected) {
            EXPECT_EQ(w.code, YYJSON_WRITE_ERROR_INVALID_STRING);
            EXPECT_EQ(w.msg, "invalid utf-8 encoding in string");
        }
    }
}

}  // namespace
