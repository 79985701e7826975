#pragma once

// A calculator for the example agent: evaluates arithmetic expressions with a small
// recursive-descent parser. It understands decimal numbers, + - * /, unary signs and
// parentheses, and nothing else: the text is never run, looked up or handed to a shell.
//
//   expression := term (("+" | "-") term)*
//   term       := factor (("*" | "/") factor)*
//   factor     := ("+" | "-") factor | number | "(" expression ")"
//
// Bad input fails with std::invalid_argument naming the fault and its position.

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/tool.hpp>

namespace calculator {

// Inputs longer than this, or nested deeper, are refused rather than parsed.
inline constexpr std::size_t kMaxLength = 1000;
inline constexpr int kMaxDepth = 64;

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    double parse() {
        if (text_.size() > kMaxLength) {
            throw std::invalid_argument("expression longer than " + std::to_string(kMaxLength) +
                                        " characters");
        }
        const double value = expression(0);
        skip_spaces();
        if (pos_ < text_.size()) fail("unexpected '" + std::string(1, text_[pos_]) + "'");
        if (!std::isfinite(value)) fail("the result is too large");
        return value;
    }

  private:
    double expression(int depth) {
        double value = term(depth);
        while (true) {
            skip_spaces();
            if (accept('+')) {
                value += term(depth);
            } else if (accept('-')) {
                value -= term(depth);
            } else {
                return value;
            }
        }
    }

    double term(int depth) {
        double value = factor(depth);
        while (true) {
            skip_spaces();
            if (accept('*')) {
                value *= factor(depth);
            } else if (accept('/')) {
                skip_spaces();
                const std::size_t at = pos_;
                const double divisor = factor(depth);
                if (divisor == 0.0) fail_at(at, "division by zero");
                value /= divisor;
            } else {
                return value;
            }
        }
    }

    double factor(int depth) {
        if (depth >= kMaxDepth) fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        skip_spaces();
        if (accept('+')) return factor(depth + 1);
        if (accept('-')) return -factor(depth + 1);
        if (accept('(')) {
            const double value = expression(depth + 1);
            skip_spaces();
            if (!accept(')')) fail("expected ')'");
            return value;
        }
        return number();
    }

    double number() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        }
        if (pos_ == start || (pos_ - start == 1 && text_[start] == '.')) {
            pos_ = start;
            if (pos_ >= text_.size()) fail("expected a number at the end");
            fail("expected a number, found '" + std::string(1, text_[pos_]) + "'");
        }
        const std::string digits(text_.substr(start, pos_ - start));
        const double value = std::strtod(digits.c_str(), nullptr);
        if (!std::isfinite(value)) fail_at(start, "number too large");
        return value;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void skip_spaces() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    bool accept(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    [[noreturn]] void fail(const std::string& what) const { fail_at(pos_, what); }
    [[noreturn]] static void fail_at(std::size_t at, const std::string& what) {
        throw std::invalid_argument(what + " (at position " + std::to_string(at + 1) + ")");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The value of `text`; throws std::invalid_argument for bad input.
inline double evaluate(std::string_view text) { return Parser(text).parse(); }

// A value as a person writes it: whole numbers without a decimal point, others with up to 12
// significant digits.
inline std::string format(double value) {
    if (value == 0.0) return "0";  // also for -0
    char buffer[32];
    if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.12g", value);
    }
    return buffer;
}

// The tool "calculator": arguments {"expression": "<text>"}, result the value's text.
class CalculatorTool : public kestrune::Tool {
  public:
    kestrune::ToolDefinition get_definition() const override {
        return kestrune::ToolDefinition{
            "calculator",
            "Evaluates an arithmetic expression with + - * / and parentheses.",
            kestrune::json::parse(R"({"type":"object","properties":{"expression":)"
                                  R"({"type":"string","description":"e.g. (12 + 30) * 2"}},)"
                                  R"("required":["expression"]})")};
    }

    std::string get_name() const override { return "calculator"; }

    // Safe to call from several threads at once: it keeps no state.
    std::string execute(const kestrune::json& arguments) override {
        if (!arguments.is_object() || !arguments.contains("expression") ||
            !arguments.at("expression").is_string()) {
            throw std::invalid_argument("calculator: the arguments need a string \"expression\"");
        }
        try {
            return format(evaluate(arguments.at("expression").get<std::string>()));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("calculator: ") + e.what());
        }
    }
};

}  // namespace calculator
