/*
 * Turns a planner's free-form reply into step strings by trying successively looser readings. Each
 * helper returns an empty vector when its reading finds nothing, so extract_plan_steps moves on to
 * the next one. The first three readings all end in parse_string_array, which absorbs every
 * exception. The line reading scans by hand with string_view and copies only the steps it keeps.
 */
#include <kestrune/graph/prebuilt/detail/plan_parsing.hpp>

#include <cstddef>
#include <string_view>

#include <kestrune/core/json.hpp>

namespace kestrune::graph::detail {

namespace {

constexpr std::string_view fence = "```";

// The block between the line after the first fence and the next fence; empty when a piece
// is missing.
std::vector<std::string> fenced_block_steps(const std::string& text) {
    const std::size_t open = text.find(fence);
    if (open == std::string::npos) return {};
    const std::size_t line_feed = text.find('\n', open);
    if (line_feed == std::string::npos) return {};
    // The search for the closing fence starts after the line feed so the opening fence is not
    // matched again; "```json\n[\"a\"]\n```" yields the text "[\"a\"]\n".
    const std::size_t close = text.find(fence, line_feed + 1);
    if (close == std::string::npos) return {};
    return parse_string_array(text.substr(line_feed + 1, close - line_feed - 1));
}

std::vector<std::string> bracket_span_steps(const std::string& text) {
    const std::size_t open = text.find('[');
    const std::size_t close = text.rfind(']');
    // The span runs from the first "[" to the last "]", so "Plan: [\"a\"] done" parses; "] then ["
    // gives nothing.
    if (open == std::string::npos || close == std::string::npos || open > close) return {};
    return parse_string_array(text.substr(open, close - open + 1));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The step that one list line holds, or an empty view when it holds none.
std::string_view list_line_step(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return {};
    if (is_digit(line[i])) {
        while (i < line.size() && is_digit(line[i])) ++i;
        // Digits must be followed by "." or ")": "12) go" gives "go", while "12 go" gives nothing.
        if (i == line.size() || (line[i] != '.' && line[i] != ')')) return {};
    } else if (line[i] != '-' && line[i] != '*') {
        return {};
    }
    ++i;  // the marker
    while (i < line.size() && is_space(line[i])) ++i;
    return line.substr(i);
}

std::vector<std::string> list_line_steps(std::string_view text) {
    std::vector<std::string> steps;
    std::size_t start = 0;
    // "<=" also examines the final line when the text has no trailing line feed; after a trailing
    // line feed it examines one empty line, which yields nothing.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view step = list_line_step(text.substr(start, end - start));
        if (!step.empty()) steps.emplace_back(step);
        start = end + 1;
    }
    return steps;
}

}  // namespace

std::vector<std::string> parse_string_array(const std::string& text) {
    try {
        const json value = json::parse(text);
        std::vector<std::string> strings;
        if (!value.is_array()) return strings;
        for (const json element : value) {
            if (element.is_string()) strings.push_back(element.get<std::string>());
        }
        return strings;
    } catch (...) {
        return {};
    }
}

std::vector<std::string> extract_plan_steps(const std::string& text) {
    std::vector<std::string> steps = parse_string_array(text);
    if (steps.empty()) steps = fenced_block_steps(text);
    if (steps.empty()) steps = bracket_span_steps(text);
    if (steps.empty()) steps = list_line_steps(text);
    return steps;
}

}  // namespace kestrune::graph::detail
