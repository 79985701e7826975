/*
 * Tests extract_plan_steps, which turns a model's free-text reply into a list of plan steps, and
 * parse_string_array, which reads a JSON array of strings. The case labels give the stages in
 * order: the whole reply, a fenced block, a bracket span, then list lines with a marker. When a
 * stage yields no string steps the reply falls through to the next stage, as the fence cases show.
 * Each result is flattened by joined so that one string comparison covers the number, order and
 * exact text of the steps.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/graph/prebuilt/detail/plan_parsing.hpp>

namespace kestrune::graph::detail {
namespace {

// Wraps each step in angle brackets so empty steps and trailing white space stay visible. {"a",
// "b"} gives "<a><b>", a list holding one empty step gives "<>", and only an empty list gives
// "(none)".
std::string joined(const std::vector<std::string>& steps) {
    std::string text;
    for (const std::string& step : steps) text += "<" + step + ">";
    return text.empty() ? "(none)" : text;
}

// A table row: label names the row in failure messages, reply is the input text and steps is the
// expected output of joined.
struct Case {
    std::string label;
    std::string reply;
    std::string steps;
};

// Non-string elements are dropped, not turned into text: ["a", 1, ["b"], null, "c"] keeps only a
// and c, so an array of numbers alone yields no steps and the reply falls through to the end.
TEST(PlanParsing, EveryStageAndItsOddities) {
    const std::vector<Case> cases = {
        // 1. the whole reply
        {"whole reply array", R"(["search flights", "book hotel"])",
         "<search flights><book hotel>"},
        {"whole reply skips non-strings, nested arrays included", R"(["a", 1, ["b"], null, "c"])",
         "<a><c>"},
        {"array of numbers only gives nothing at every stage", "[1, 2, 3]", "(none)"},
        {"a one-step plan", R"(["only"])", "<only>"},
        // 2. fenced block
        {"fence with a language tag", "Here you go:\n```json\n[\"x\", \"y\"]\n```\nDone.",
         "<x><y>"},
        {"fence without a tag", "```\n[\"x\"]\n```", "<x>"},
        {"fence without a line feed after it falls to the bracket span", "see ```[\"a\"]``` there",
         "<a>"},
        {"fence without a closing fence falls to the bracket span", "```json\n[\"a\", \"b\"]",
         "<a><b>"},
        {"fence holding no array falls to the list lines", "```\nnot json\n```\n- step one",
         "<step one>"},
        // 3. bracket span
        {"inline array inside a sentence", R"(The plan is ["a", 7, "b"] as agreed.)", "<a><b>"},
        {"an object reply is read through its bracket span", R"({"steps":["a"]})", "<a>"},
        {"two arrays on one line give nothing", R"(["a"] and ["b"])", "(none)"},
        {"a closing bracket before the opening one gives nothing there", "] then [", "(none)"},
        // 4. list lines
        {"numbered with a full stop", "1. First\n2. Second", "<First><Second>"},
        {"numbered with a parenthesis", "1) First\n10) Tenth", "<First><Tenth>"},
        {"indented hyphen and tab-indented asterisk", "  - alpha\n\t* beta", "<alpha><beta>"},
        {"number and full stop straight before a word", "1.Done", "<Done>"},
        {"a decimal fraction starts after its point", "3.14 is pi", "<14 is pi>"},
        {"a hyphen straight before a word", "-foo", "<foo>"},
        {"double asterisk keeps the second one", "**Bold**", "<*Bold**>"},
        {"trailing white space and carriage return are kept", "- a  \r\n- b\t", "<a  \r><b\t>"},
        {"lines without a marker give nothing", "Intro\n-\n-   \n5 apples\n7\n+ plus\n\n",
         "(none)"},
        {"mixed lines keep only the marked ones", "Plan:\n1. one\nnote\n* two\n", "<one><two>"},
        {"white space after the marker includes vertical tab and form feed", "-\v\fx", "<x>"},
        {"a reply with no plan", "I cannot help with that.", "(none)"},
        {"an empty reply", "", "(none)"},
    };
    // EXPECT rather than ASSERT, so every row runs and each failure carries its label.
    for (const Case& c : cases) {
        EXPECT_EQ(joined(extract_plan_steps(c.reply)), c.steps) << c.label;
    }
}

// Five hundred numbered lines check that nothing caps the step count and that markers of up to
// three digits are removed. For example, the line "123. step 123" must yield "<step 123>".
TEST(PlanParsing, ALongPlanKeepsEveryStepInOrder) {
    std::string reply;
    std::string expected;
    for (int i = 1; i <= 500; ++i) {
        reply += std::to_string(i) + ". step " + std::to_string(i) + "\n";
        expected += "<step " + std::to_string(i) + ">";
    }
    EXPECT_EQ(joined(extract_plan_steps(reply)), expected);
}

// Only a reply that is a whole JSON array yields steps. Broken JSON, an object, a bare string or
// text after the array all give an empty list, and none of them may throw.
TEST(PlanParsing, StringArraysNeverThrow) {
    const std::vector<Case> cases = {
        {"not JSON", "[\"a\",", "(none)"},          {"an object", R"({"a": "b"})", "(none)"},
        {"a string", R"("a")", "(none)"},           {"trailing text", R"(["a"] x)", "(none)"},
        {"strings only", R"(["a","b"])", "<a><b>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joined(parse_string_array(c.reply)), c.steps) << c.label;
    }
}

}  // namespace
}  // namespace kestrune::graph::detail
