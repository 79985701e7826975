// Documents nested a million levels deep, as a reader accepts them from outside: every copy,
// comparison and text conversion of json must work without recursion, on either yyjson.
#include <kestrune/core/detail/json_copy.hpp>
#include <kestrune/core/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace {

using kestrune::json;

constexpr std::size_t depth = 1000000;

// Arrays and objects in turn, `depth` levels in all, around a string.
std::string deep_text() {
    std::string text;
    text.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? R"({"k":)" : "[";
    text += R"("deep")";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? '}' : ']';
    return text;
}

// A view of the innermost container, reached without copying.
json innermost(const json& doc) {
    json v(doc.begin().value());
    for (std::size_t i = 2; i < depth; ++i) v = std::as_const(v).begin().value();
    return v;
}

class JsonDepth : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        text_ = new std::string(deep_text());
        doc_ = new json(json::parse(*text_));
    }
    static void TearDownTestSuite() {
        delete doc_;
        delete text_;
    }
    static std::string* text_;
    static json* doc_;
};
std::string* JsonDepth::text_ = nullptr;
json* JsonDepth::doc_ = nullptr;

TEST_F(JsonDepth, ParsedDocumentWritesBackItsText) {
    EXPECT_TRUE(doc_->dump(-1) == *text_);
}

TEST_F(JsonDepth, EveryKindOfDeepCopyKeepsTheDocument) {
    const json& doc = *doc_;
    json copied(doc);
    json copy_initialised = doc;
    json got = doc.get<json>();
    json holder = json::object();
    holder["deep"] = doc;
    json list = json::array();
    list.push_back(doc);
    json array_of_one = json::array({doc});
    json braced{doc, doc};
    json pair{{"deep", doc}};
    json assigned;
    assigned = doc;

    EXPECT_TRUE(copied.dump(-1) == *text_);
    EXPECT_TRUE(copy_initialised.dump(-1) == *text_);
    EXPECT_TRUE(got.dump(-1) == *text_);
    EXPECT_TRUE(holder.dump(-1) == R"({"deep":)" + *text_ + "}");
    EXPECT_TRUE(list.dump(-1) == "[" + *text_ + "]");
    EXPECT_TRUE(array_of_one.dump(-1) == "[" + *text_ + "]");
    EXPECT_TRUE(braced.dump(-1) == "[" + *text_ + "," + *text_ + "]");
    EXPECT_TRUE(pair.dump(-1) == R"({"deep":)" + *text_ + "}");
    EXPECT_TRUE(assigned.dump(-1) == *text_);
    EXPECT_TRUE(copied == doc);
}

TEST_F(JsonDepth, ValuesWithoutTextCompareMemberByMember) {
    json a(*doc_);
    json b(*doc_);
    json a_inner = innermost(a);
    json b_inner = innermost(b);
    ASSERT_TRUE(a_inner.is_object());
    a_inner["k"] = NAN;  // no text: dump gives "" and == walks the documents
    b_inner["k"] = NAN;
    ASSERT_EQ(a.dump(-1), "");
    EXPECT_TRUE(a == b);
    b_inner["k"] = 1.0;
    EXPECT_FALSE(a == b);
}

// The copy that json uses with an installed yyjson, exercised on every build.
class JsonCopyWithoutRecursion : public ::testing::Test {
  protected:
    // A mutable yyjson document read from text (yyjson's own calls, as the library makes them).
    static std::shared_ptr<yyjson_mut_doc> read(const std::string& text) {
        yyjson_doc* read = yyjson_read_opts(const_cast<char*>(text.data()), text.size(),
                                            YYJSON_READ_NOFLAG, nullptr, nullptr);
        EXPECT_NE(read, nullptr);
        std::shared_ptr<yyjson_mut_doc> doc(yyjson_doc_mut_copy(read, nullptr),
                                            &yyjson_mut_doc_free);
        yyjson_doc_free(read);
        return doc;
    }
    // The text of a copy made into a new document, written after the source is gone.
    static std::string copied_text(const std::string& text) {
        std::shared_ptr<yyjson_mut_doc> target = json::make_doc();
        yyjson_mut_val* copy = nullptr;
        {
            std::shared_ptr<yyjson_mut_doc> source = read(text);
            copy = kestrune::detail::copy_without_recursion(target.get(),
                                                            yyjson_mut_doc_get_root(source.get()));
        }
        if (!copy) return "<no copy>";
        return json(target, copy).dump(-1);
    }
};

TEST_F(JsonCopyWithoutRecursion, KeepsKindsBytesOrderAndDuplicates) {
    struct Case {
        const char* label;
        std::string text;
    };
    const Case cases[] = {
        {"integers at their bounds", "[18446744073709551615,-9223372036854775808,0,-0]"},
        {"reals and signed zero", "[-0.0,0.0,1e300,5e-324,2.5]"},
        {"literals", "[true,false,null]"},
        {"string bytes with NUL", R"(["a\u0000b","\ud83d\ude00",""])"},
        {"duplicate keys in order", R"({"d":1,"a":2,"d":3})"},
        {"empty containers", R"({"e":[],"o":{}})"},
        {"nested mixed", R"([[1,{"x":[true,{"y":{"z":[[]]}}]}],{}])"},
        {"scalar root", R"("alone")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(copied_text(c.text), json::parse(c.text).dump(-1)) << c.label;
    }
}

TEST_F(JsonCopyWithoutRecursion, CopiesAMillionLevels) {
    const std::string text = deep_text();
    EXPECT_TRUE(copied_text(text) == text);
}

}  // namespace
