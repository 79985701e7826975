// The example agent's calculator: what it evaluates and how it refuses bad input.
#include "../../examples/calculator.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace {

// Turns a refusal into "invalid: " plus its message, so results and refusals compare as one
// string. Exceptions of any other type escape and fail the test.
std::string outcome_of(const std::string& arguments_text) {
    calculator::CalculatorTool tool;
    try {
        return tool.execute(kestrune::json::parse(arguments_text));
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    }
}

// Building the object through json keeps any quotes and backslashes in text escaped. dump(-1)
// gives compact text such as {"expression":"7 / 2"}.
std::string expression(const std::string& text) {
    kestrune::json arguments = kestrune::json::object();
    arguments["expression"] = text;
    return arguments.dump(-1);
}

TEST(CalculatorTest, EvaluatesArithmeticAndRefusesEverythingElse) {
    struct Case {
        std::string label;
        std::string arguments;
        std::string outcome;
    };
    // Positions count from 1 and may point one past the end. In "2 + x" the x is at 5, and in "7 /
    // (3 - 3)" the divisor's '(' is at 5. "(1 + 2" has six characters, so the missing ')' is
    // reported at 7, and the 601-character product of two 300-digit numbers overflows at 602. Of
    // 100 opening parentheses, the 65th is the first beyond 64 levels. The over-long text has no
    // position, and every argument that is not an object with a string "expression" gets one
    // message.
    const std::vector<Case> cases = {
        {"precedence", expression("2 + 3 * 4"), "14"},
        {"parentheses", expression("(12 + 30) * 2"), "84"},
        {"left to right", expression("20 - 5 - 3"), "12"},
        {"division", expression("7 / 2"), "3.5"},
        {"unary signs", expression("-(-3) + +2"), "5"},
        {"decimals", expression("0.1 + 0.2"), "0.3"},
        {"leading point", expression(".5 * 4"), "2"},
        {"negative zero", expression("-0"), "0"},
        {"large whole number", expression("123456789 * 1000"), "123456789000"},
        {"division by zero", expression("7 / (3 - 3)"),
         "invalid: calculator: division by zero (at position 5)"},
        {"a name", expression("2 + x"),
         "invalid: calculator: expected a number, found 'x' (at position 5)"},
        {"shell text", expression("$(rm -rf /)"),
         "invalid: calculator: expected a number, found '$' (at position 1)"},
        {"trailing text", expression("2 2"), "invalid: calculator: unexpected '2' (at position 3)"},
        {"open parenthesis", expression("(1 + 2"),
         "invalid: calculator: expected ')' (at position 7)"},
        {"empty", expression(""), "invalid: calculator: expected a number at the end (at position 1)"},
        {"a lone point", expression("."),
         "invalid: calculator: expected a number, found '.' (at position 1)"},
        {"too deep", expression(std::string(100, '(') + "1" + std::string(100, ')')),
         "invalid: calculator: nested deeper than 64 levels (at position 65)"},
        {"too long", expression(std::string(1001, '1')),
         "invalid: calculator: expression longer than 1000 characters"},
        {"a number too large", expression("1 + " + std::string(400, '9')),
         "invalid: calculator: number too large (at position 5)"},
        {"a result too large", expression(std::string(300, '9') + "*" + std::string(300, '9')),
         "invalid: calculator: the result is too large (at position 602)"},
        {"no expression", R"({"text":"1+1"})",
         "invalid: calculator: the arguments need a string \"expression\""},
        {"a number instead of a text", R"({"expression":2})",
         "invalid: calculator: the arguments need a string \"expression\""},
        {"arguments that are no object", "[1]",
         "invalid: calculator: the arguments need a string \"expression\""},
    };
    // The label is printed only when a case fails.
    for (const Case& c : cases) EXPECT_EQ(outcome_of(c.arguments), c.outcome) << c.label;
}

}  // namespace
