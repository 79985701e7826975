/*
 * Checks tool_error_content against a table of messages, each with a colon spacing and the exact
 * text expected back. The message becomes the body of a JSON string under "error". Quotation
 * marks, backslashes and control bytes are escaped. UTF-8, slash, DEL and invalid bytes pass
 * through unchanged.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/graph/detail/tool_error_content.hpp>

namespace kestrune::graph {
namespace {

TEST(ToolErrorContent, EscapesTheMessageAsAJsonStringBody) {
    struct Case {
        std::string label;
        std::string message;
        // The spacing decides only whether a space follows the colon after "error", as the first
        // two cases show.
        ErrorColonSpacing spacing;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"plain, no space", "Tool not found: x", ErrorColonSpacing::none,
         R"({"error":"Tool not found: x"})"},
        {"plain, one space", "Tool not found: x", ErrorColonSpacing::one_space,
         R"({"error": "Tool not found: x"})"},
        {"quotation mark and backslash", R"(say "hi" \ now)", ErrorColonSpacing::none,
         R"({"error":"say \"hi\" \\ now"})"},
        {"named control escapes", "\b\f\n\r\t", ErrorColonSpacing::none,
         R"({"error":"\b\f\n\r\t"})"},
        {"other control bytes", std::string("\x01\x1f\0", 3), ErrorColonSpacing::none,
         R"({"error":"\u0001\u001F\u0000"})"},
        {"UTF-8, slash and DEL unchanged", "caf\xC3\xA9 / \x7F", ErrorColonSpacing::none,
         "{\"error\":\"caf\xC3\xA9 / \x7F\"}"},
        {"invalid UTF-8 unchanged", "\xFF", ErrorColonSpacing::none, "{\"error\":\"\xFF\"}"},
        {"empty", "", ErrorColonSpacing::none, R"({"error":""})"},
    };
    // Each case is labelled, so a failing row names itself in the output.
    for (const Case& c : cases) {
        EXPECT_EQ(tool_error_content(c.message, c.spacing), c.content) << c.label;
    }
}

}  // namespace
}  // namespace kestrune::graph
