// The three kinds of handle, write-through and creation by non-const access.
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

// One table row: `start` builds a fresh container, so no case sees another's edits; `edit` works
// on it and returns a handle; `run` then compares both against compact `dump(-1)` text. A change
// that reaches only the handle shows up as a detached value, and a change seen in both shows up as
// a write-through.
struct EditCase {
    const char* name;
    std::function<json()> start;
    // Edits the container and returns the handle it worked through.
    std::function<json(json&)> edit;
    std::string container_after;
    std::string handle_after;
};

// Parses a literal into an owner, keeping the table rows short.
json text(const char* s) {
    return json::parse(s);
}

// Compares the container and the handle separately, so a write-through can be told from a detached
// change. The trace names the failing row.
void run(const EditCase& c) {
    SCOPED_TRACE(c.name);
    json container = c.start();
    json handle = c.edit(container);
    EXPECT_EQ(container.dump(-1), c.container_after);
    EXPECT_EQ(handle.dump(-1), c.handle_after);
}

// Whether an edit reaches the container depends on how the handle was made: a reference writes
// through, an owner never does, and a view shares its document for mutating calls but not for
// plain assignment.
TEST(JsonHandles, ReferencesWriteThroughViewsAndOwnersDoNot) {
    const EditCase cases[] = {
        {"initialised from a reference, assigning writes into the object",
         [] { return text(R"({"k":0,"z":1})"); },
         [](json& j) {
             // Copy-initialised from the prvalue that non-const `[]` returns, so `r` stays a
             // reference and `r = 1` turns `{"k":0,"z":1}` into `{"k":1,"z":1}`.
             json r = j["k"];
             r = 1;
             return r;
         },
         R"({"k":1,"z":1})", "1"},
        {"auto from a reference is the reference", [] { return text(R"({"k":0})"); },
         [](json& j) {
             auto r = j["k"];
             r = json::array({1, 2});
             r.push_back(3);
             return r;
         },
         R"({"k":[1,2,3]})", "[1,2,3]"},
        {"a copy of the reference is an owner", [] { return text(R"({"k":0})"); },
         [](json& j) {
             json r = j["k"];
             // Direct-initialising from the lvalue `r` copies the value, so `c` owns its own value
             // and the container keeps `"k":0`.
             json c(r);
             c = 1;
             return c;
         },
         R"({"k":0})", "1"},
        {"a moved reference is still a reference", [] { return text(R"({"k":0})"); },
         [](json& j) {
             json r = j["k"];
             // Move-construction keeps the reference kind, so `m = 2` still lands in the
             // container.
             json m(std::move(r));
             m = 2;
             return m;
         },
         R"({"k":2})", "2"},
        {"new key appended", [] { return text(R"({"a":1})"); },
         [](json& j) {
             j["b"] = "x";
             return j["b"];
         },
         R"({"a":1,"b":"x"})", "\"x\""},
        {"duplicate keys collapse into the first position",
         [] { return text(R"({"a":1,"b":0,"a":2})"); },
         [](json& j) {
             // With two `"a"` members, one write leaves a single `"a"` in the first slot, and
             // `"b"` stays where it was: `{"a":1,"b":0,"a":2}` becomes `{"a":3,"b":0}`.
             j["a"] = 3;
             return j["a"];
         },
         R"({"a":3,"b":0})", "3"},
        {"duplicates from a list of pairs",
         [] {
             // A braced list of pairs with a repeated key also produces duplicates, which collapse
             // the same way.
             return json{{"a", 1}, {"a", 2}};
         },
         [](json& j) { return std::move(j["a"] = 3); }, R"({"a":3})", "3"},
        {"index reference replaces in place", [] { return text("[1,2,3]"); },
         [](json& j) {
             j[1] = "x";
             return j[1];
         },
         R"([1,"x",3])", "\"x\""},
        {"index beyond the end never grows the array", [] { return text("[1,2,3]"); },
         [](json& j) {
             // `j[5]` on a three-element array yields a handle tied to no element, so it takes the
             // value 1 while the array stays `[1,2,3]`.
             json r = j[5];
             r = 1;
             return r;
         },
         "[1,2,3]", "1"},
        {"key on a number changes nothing", [] { return json(7); },
         [](json& j) {
             json r = j["k"];
             r = 1;
             return r;
         },
         "7", "1"},
        {"at, front and back give references", [] { return text(R"([1,2,3,{"a":1}])"); },
         [](json& j) {
             j.front() = 0;
             j.at(1) = 5;
             j.back().at("a") = 2;
             return j.back();
         },
         R"([0,5,3,{"a":2}])", R"({"a":2})"},
        {"a value from the same document is copied", [] { return text(R"({"a":[1],"b":0})"); },
         [](json& j) {
             // The assigned value does not share nodes with `"a"`, so appending to `"b"` leaves
             // `"a"` as `[1]`.
             j["b"] = j["a"];
             j["b"].push_back(2);
             return j["b"];
         },
         R"({"a":[1],"b":[1,2]})", "[1,2]"},
        {"a container stored into itself is copied first", [] { return text(R"({"a":1})"); },
         [](json& j) {
             // `j["self"]` appends the member as null before `j` is copied, which is why the
             // snapshot holds `"self":null`.
             j["self"] = j;
             return j["self"];
         },
         // The member exists (as null) by the time the copy is made.
         R"({"a":1,"self":{"a":1,"self":null}})", R"({"a":1,"self":null})"},
        {"assigning to a view leaves the container unchanged", [] { return text(R"({"k":[1]})"); },
         [](json& j) {
             // `std::as_const` picks the const subscript, which yields a view. Assigning to a view
             // gives the view a value of its own instead of writing into the document.
             json v = std::as_const(j)["k"];
             v = 5;
             return v;
         },
         R"({"k":[1]})", "5"},
        {"push_back through a view appends in the shared document",
         [] { return text(R"({"k":[1]})"); },
         [](json& j) {
             // Mutating calls on a view, unlike assignment, act on the shared document.
             json v = std::as_const(j)["k"];
             v.push_back(2);
             return v;
         },
         R"({"k":[1,2]})", "[1,2]"},
        {"non-const access through a view of an object adds to it",
         [] { return text(R"({"k":{}})"); },
         [](json& j) {
             json v = std::as_const(j)["k"];
             v["x"] = 1;
             return v;
         },
         R"({"k":{"x":1}})", R"({"x":1})"},
        {"a view of null becomes a container of its own", [] { return text(R"({"k":null})"); },
         [](json& j) {
             // A view of null does not write back: `push_back` gives `v` an array of its own, and
             // after `v` is reset to a new view, `v["x"]` gives it an object of its own. The
             // member stays null throughout.
             json v = std::as_const(j)["k"];
             v.push_back(1);
             v = std::as_const(j)["k"];
             v["x"] = 2;
             return v;
         },
         R"({"k":null})", R"({"x":2})"},
        {"const access to a missing key is a detached null", [] { return text(R"({"a":1})"); },
         [](json& j) {
             // A missing key or an out-of-range index under const access yields a detached null,
             // and writing to either leaves the container as it was.
             json v = std::as_const(j)["missing"];
             v = 5;
             json w = std::as_const(j)[size_t{9}];
             w = 6;
             return v;
         },
         R"({"a":1})", "5"},
        {"moving into a reference copies and keeps the source", [] { return text(R"({"k":0})"); },
         [](json& j) {
             // The moved value is copied into the member, so `source` still reads `[1]`
             // afterwards.
             json source = json::array({1});
             j["k"] = std::move(source);
             return source;
         },
         R"({"k":[1]})", "[1]"},
    };
    for (const auto& c : cases) run(c);
}

// Non-const access creates structure only on null, and only through keys: a key turns null into an
// object, `push_back` turns null into an array, and an index or a key on any other type never
// alters the container.
TEST(JsonHandles, NonConstAccessCreatesOnlyWhatTheRulesSay) {
    const EditCase cases[] = {
        {"key on null makes an object with a null member", [] { return json(); },
         [](json& j) { return j["a"]; }, R"({"a":null})", "null"},
        {"reading a missing key through non-const access appends it",
         [] { return text(R"({"a":1})"); }, [](json& j) { return j["b"]; }, R"({"a":1,"b":null})",
         "null"},
        {"chained keys on null build nested objects", [] { return json(); },
         [](json& j) {
             // Each missing level is appended as null and then becomes an object when the next key
             // is applied to it.
             j["a"]["b"]["c"] = 1;
             return j["a"];
         },
         R"({"a":{"b":{"c":1}}})", R"({"b":{"c":1}})"},
        {"key through the reference of a null member", [] { return text(R"({"c":null,"d":0})"); },
         [](json& j) {
             json r = j["c"];
             r["x"] = 1;
             return r;
         },
         R"({"c":{"x":1},"d":0})", R"({"x":1})"},
        {"key through an index reference of a null element", [] { return text("[null,2]"); },
         [](json& j) {
             j[0]["x"] = 1;
             return j[0];
         },
         R"([{"x":1},2])", R"({"x":1})"},
        {"index on null leaves it null", [] { return json(); },
         [](json& j) {
             // An index does not turn null into an array, so the container stays null and only the
             // handle gets 1.
             json r = j[0];
             r = 1;
             return r;
         },
         "null", "1"},
        {"index on an object changes nothing", [] { return text(R"({"a":1})"); },
         [](json& j) { return j[0]; }, R"({"a":1})", "null"},
        {"key on a string changes nothing", [] { return json("s"); },
         [](json& j) {
             j["k"] = 1;
             return j["k"];
         },
         "\"s\"", "null"},
        {"key on an array changes nothing", [] { return text("[1]"); },
         [](json& j) {
             // The first `j["k"]` on an array reaches no element, so the nested key lands in a
             // detached value and the array stays `[1]`.
             j["k"]["deeper"] = 1;
             return j["k"];
         },
         "[1]", "null"},
        {"key on a handle without a value reaches no container",
         [] { return json(std::string_view{}); },
         [](json& j) {
             // A string view without data makes a handle that dumps as null. A key on it reaches
             // no container.
             json r = j["k"];
             r = 1;
             return r;
         },
         "null", "1"},
        {"push_back on null makes an array", [] { return json(); },
         [](json& j) {
             j.push_back(1);
             return j[0];
         },
         "[1]", "1"},
        {"push_back of a handle without a value appends null", [] { return json::array(); },
         [](json& j) {
             // A handle without a value is appended as null.
             j.push_back(json(std::string_view{}));
             return j[0];
         },
         "[null]", "null"},
        {"push_back through the reference of a null member", [] { return text(R"({"a":null})"); },
         [](json& j) {
             j["a"].push_back(1);
             j["a"].push_back(json{{"b", 2}});
             return j["a"];
         },
         R"({"a":[1,{"b":2}]})", R"([1,{"b":2}])"},
        {"push_back of an rvalue copies and leaves it unchanged", [] { return json::array(); },
         [](json& j) {
             json item = json::array({1, 2});
             // `push_back` copies even from an rvalue, so `item` is still `[1,2]` and the second
             // append adds an equal array.
             j.push_back(std::move(item));
             j.push_back(item);
             return item;
         },
         "[[1,2],[1,2]]", "[1,2]"},
        {"push_back of the container itself appends a snapshot", [] { return text("[1]"); },
         [](json& j) {
             // Appending the container to itself stores a copy taken before the append, giving
             // `[1,[1]]` rather than a cycle.
             j.push_back(j);
             return j[1];
         },
         "[1,[1]]", "[1]"},
    };
    for (const auto& c : cases) run(c);
}

// A plain value is built in the target document instead of in one of its own; wherever it
// goes, it must end up exactly as the same value wrapped in a json would.
struct PlainValue {
    // Four ways to apply one value: assigned or appended, either raw or after wrapping it in
    // `json`. The raw and wrapped forms are compared pairwise.
    std::string name;
    std::function<void(json&)> assign_plain;
    std::function<void(json&)> assign_wrapped;
    std::function<void(json&)> append_plain;
    std::function<void(json&)> append_wrapped;
};

// Each lambda captures its own copy of `value`, so the four edits can be run independently on
// fresh containers.
template <class T>
PlainValue plain(std::string name, T value) {
    return {std::move(name), [value](json& h) { h = value; }, [value](json& h) { h = json(value); },
            [value](json& h) { h.push_back(value); },
            [value](json& h) { h.push_back(json(value)); }};
}

// `start` builds the container and `handle` derives the kind of handle under test from it.
struct Target {
    const char* name;
    std::function<json()> start;
    std::function<json(json&)> handle;
};

// Applies edit through the target's handle: the container, the handle and its kind afterwards,
// or the failure.
std::string outcome_of(const Target& target, const std::function<void(json&)>& edit) {
    // A fresh container on every call makes the plain and wrapped runs start from the same state.
    json container = target.start();
    json handle = target.handle(container);
    // A `json::exception` becomes part of the outcome text, so both forms must either throw the
    // same message or succeed in the same way.
    try {
        edit(handle);
    } catch (const json::exception& e) {
        return std::string("threw ") + e.what();
    }
    // Equal strings mean the edit changed the same container, produced the same handle text and
    // left the same handle kind.
    return container.dump(-1) + " | " + handle.dump(-1) + " | " + kind_of(handle);
}

TEST(JsonHandles, PlainValuesLandAsTheSameValueInAJsonWould) {
    // A typed null pointer, so `plain` deduces `T` as `const char*` rather than `std::nullptr_t`.
    const char* no_text = nullptr;
    const std::vector<PlainValue> values = {
        plain("literal", "text"),
        plain("string", std::string("s\"q")),
        plain("string view", std::string_view("view")),
        plain("string view without data", std::string_view{}),
        plain("null text pointer", no_text),
        plain("int", -7),
        plain("char", 'c'),
        plain("long", 7L),
        plain("unsigned", 7u),
        plain("unsigned long long", 18446744073709551615ULL),
        plain("double", 2.5),
        plain("float", 0.1f),
        plain("bool", true),
        plain("null", nullptr),
        plain("strings", std::vector<std::string>{"a", "b"}),
        plain("no strings", std::vector<std::string>{}),
    };
    // One target per handle kind and edge case: owner, view, references to existing, new,
    // duplicate and null members, element and out-of-range references, a key on a number, a
    // valueless handle, and a moved-from handle.
    const std::vector<Target> targets = {
        {"owner", [] { return text("1"); }, [](json& j) { return json(j); }},
        {"view of a member", [] { return text(R"({"k":[1]})"); },
         [](json& j) { return std::as_const(j)["k"]; }},
        {"reference to a member", [] { return text(R"({"k":[1],"z":0})"); },
         [](json& j) { return j["k"]; }},
        {"reference to a new member", [] { return text(R"({"z":0})"); },
         [](json& j) { return j["k"]; }},
        {"reference to duplicate members", [] { return text(R"({"k":1,"z":0,"k":2})"); },
         [](json& j) { return j["k"]; }},
        {"reference to a null member", [] { return text(R"({"k":null})"); },
         [](json& j) { return j["k"]; }},
        {"reference to an element", [] { return text("[1,[2],3]"); }, [](json& j) { return j[1]; }},
        {"reference beyond the end", [] { return text("[1]"); }, [](json& j) { return j[5]; }},
        {"reference into a number", [] { return text("7"); }, [](json& j) { return j["k"]; }},
        {"handle without a value", [] { return json(std::string_view{}); },
         [](json& j) { return j["k"]; }},
        {"moved-from handle", [] { return text("[1]"); },
         [](json& j) {
             // Copying from the lvalue `j` gives an owner. After it is moved from, the returned
             // handle is in the moved-from state that the move tests below report as kind
             // `"none"`.
             json moved = j;
             json taker(std::move(moved));
             return moved;
         }},
    };
    // 11 targets by 16 values give 176 pairs, each checked once for assignment and once for
    // appending.
    for (const Target& target : targets) {
        for (const PlainValue& value : values) {
            SCOPED_TRACE(std::string(target.name) + ", " + value.name);
            EXPECT_EQ(outcome_of(target, value.assign_plain),
                      outcome_of(target, value.assign_wrapped));
            EXPECT_EQ(outcome_of(target, value.append_plain),
                      outcome_of(target, value.append_wrapped));
        }
    }
}

// A handle that takes part in a move-assignment as its source while being a reference must not
// make the target an alias of the reference's container.
TEST(JsonHandles, MoveAssigningAReferenceCopiesItsValue) {
    json obj = json::parse(R"({"k":{"a":1},"list":[1]})");

    json owner = 0;
    // Move-assigning from the reference that `obj["k"]` returns copies its value, so the edits to
    // `owner` leave `obj` untouched.
    owner = obj["k"];
    owner["b"] = 2;
    owner["a"] = 9;
    EXPECT_EQ(obj.dump(-1), R"({"k":{"a":1},"list":[1]})");
    EXPECT_EQ(owner.dump(-1), R"({"a":9,"b":2})");

    json view = std::as_const(obj)["list"];
    // A view that is move-assigned from a reference also receives a copy, so its `push_back` does
    // not reach `obj["list"]`.
    view = obj["list"];
    view.push_back(2);
    EXPECT_EQ(obj.dump(-1), R"({"k":{"a":1},"list":[1]})");
    EXPECT_EQ(view.dump(-1), "[1,2]");

    // The source reference stays a reference.
    json source = obj["k"];
    json target;
    // Even an explicit move copies out of a reference. `source` remains a reference, so `source =
    // 5` writes into `obj` while `target` keeps `{"a":1}`.
    target = std::move(source);
    source = 5;
    EXPECT_EQ(obj.dump(-1), R"({"k":5,"list":[1]})");
    EXPECT_EQ(target.dump(-1), R"({"a":1})");
}

TEST(JsonHandles, MoveAssigningAnOwnerOrViewTakesOverItsDocument) {
    json obj = json::parse(R"({"list":[1]})");
    json view = std::as_const(obj)["list"];
    json target;
    // A view that is moved from hands over its document: `view` becomes kind `"none"` and `target`
    // now views `obj`'s array.
    target = std::move(view);
    EXPECT_EQ(kind_of(view), "none");
    target.push_back(2);  // target now views obj's array
    EXPECT_EQ(obj.dump(-1), R"({"list":[1,2]})");

    json owner = json::array({1});
    json other;
    // Moving an owner transfers its value and leaves the source with kind `"none"`.
    other = std::move(owner);
    EXPECT_EQ(kind_of(owner), "none");
    EXPECT_EQ(other.dump(-1), "[1]");
}

// Nulls made in every way are owners of their own: changing one, directly or through a
// reference into it, changes no other null.
TEST(JsonHandles, NullOwnersStayIndependentWhenOneIsChanged) {
    json a;
    json b(nullptr);
    json c(a);
    json d = std::as_const(a)["missing"];
    const json stored = json::parse(R"({"n":null})");
    // `stored` is const, so `stored["n"]` is a view. Direct-initialising `e` from it gives `e` a
    // null of its own.
    json e(stored["n"]);
    json f = b;
    a["k"] = 1;
    b.push_back(2);
    // A reference into `c` created by a key on null: `c` becomes `{"x":...}` and no other null is
    // touched.
    json through = c["x"];
    through = "written";
    d = 3;
    e["m"] = true;
    EXPECT_EQ(a.dump(-1), R"({"k":1})");
    EXPECT_EQ(b.dump(-1), "[2]");
    EXPECT_EQ(c.dump(-1), R"({"x":"written"})");
    EXPECT_EQ(d.dump(-1), "3");
    EXPECT_EQ(e.dump(-1), R"({"m":true})");
    EXPECT_EQ(kind_of(f), "null");
    EXPECT_EQ(stored.dump(-1), R"({"n":null})");
    EXPECT_EQ(kind_of(json()), "null");
    // A default null reports size 0.
    EXPECT_EQ(json().size(), 0u);
}

TEST(JsonHandles, HandlesKeepTheirDocumentAlive) {
    json view;
    json ref;
    {
        json obj = json::parse(R"({"a":{"b":[1,2]}})");
        // Move-assigning from a view shares the document, so the view still reads correctly after
        // `obj` is destroyed.
        view = std::as_const(obj)["a"];
        ref = obj["a"]["b"];
    }
    // ref was move-assigned from a reference, so it holds a copy; the view shares the document.
    EXPECT_EQ(view.dump(-1), R"({"b":[1,2]})");
    EXPECT_EQ(ref.dump(-1), "[1,2]");

    // The reference returned out of the lambda outlives `obj`, and `r` can still be appended to,
    // so the handle holds the document.
    json r = [] {
        json obj = json::parse(R"({"a":[1]})");
        return obj["a"];
    }();
    r.push_back(2);
    EXPECT_EQ(r.dump(-1), "[1,2]");
}

}  // namespace
