/*
 * Checks append_in_place, which grows a JSON list in place. A list argument contributes its
 * elements and any other value is added as one element. A target that is not a list, such as null
 * or an object, is replaced by a fresh list first.
 */
#include <kestrune/graph/detail/append_reducer.hpp>

#include <gtest/gtest.h>

#include <vector>

using kestrune::graph::detail::append_in_place;
using kestrune::graph::detail::append_reducer;

namespace kestrune::graph {
namespace {

TEST(AppendInPlaceTest, AddsTheElementsOfAListOrTheValueItself) {
    struct Case {
        const char* list;
        const char* incoming;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"[1]", R"([2,{"a":[3]}])", R"([1,2,{"a":[3]}])"},
        {"[1]", R"({"a":1})", R"([1,{"a":1}])"},
        {"[1]", "[]", "[1]"},
        {"null", "[1]", "[1]"},
        {R"({"not":"a list"})", "5", "[5]"},
    };
    for (const Case& c : cases) {
        json list = json::parse(c.list);
        append_in_place(list, json::parse(c.incoming));
        EXPECT_EQ(list.dump(-1), c.after) << c.list << " + " << c.incoming;
    }
}

TEST(AppendInPlaceTest, AListAppendedToItselfGainsItsOwnElementsOnce) {
    json list = json::parse(R"([1,[2]])");
    // Both arguments are the same object; the expected text shows each original element appended
    // exactly once, with no further growth.
    append_in_place(list, list);
    EXPECT_EQ(list.dump(-1), "[1,[2],1,[2]]");
}

}  // namespace
}  // namespace kestrune::graph
