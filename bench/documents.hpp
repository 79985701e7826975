// Deterministic JSON texts of about one megabyte for the benchmarks.
#ifndef KESTRUNE_BENCH_DOCUMENTS_HPP
#define KESTRUNE_BENCH_DOCUMENTS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench_docs {

// Each generator keeps appending until its text reaches 1,048,576 bytes, checked once per element,
// so the text ends slightly past this, by at most one element and the closing bracket.
constexpr std::size_t target_size = 1 << 20;

// A small linear congruential generator, so every run sees the same bytes.
class Lcg {
  public:
    std::uint64_t next() {
        // Unsigned arithmetic wraps modulo 2^64, so starting from the fixed seed the sequence is
        // the same on every run and platform.
        return state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    // Uses the high 31 bits of the state, so the result lies in [0, n); n must be nonzero.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 33) % n); }

  private:
    std::uint64_t state_ = 42;
};

// A chat history: messages with long contents full of escapes and non-ASCII
// text, and tool calls whose arguments are JSON held as strings.
inline std::string chat_history() {
    // Entries are pasted between the quotes unchanged, so each must already be valid JSON string
    // text, with its escapes written out.
    static const char* words[] = {"the",
                                  "agent",
                                  "graph",
                                  "calls",
                                  "a",
                                  "tool",
                                  "and",
                                  "waits",
                                  "for",
                                  "r\\u00e9sum\\u00e9",
                                  "caf\xc3\xa9",
                                  "\\\"quoted\\\"",
                                  "line\\nbreak",
                                  "tab\\there",
                                  "\xe2\x80\x94",
                                  "path/to/file",
                                  "\xf0\x9f\x99\x82",
                                  "x"};
    Lcg rng;
    std::string out = "[";
    // The i % 3 cycle gives user, assistant with a tool call, then a reply naming that call, for
    // example i = 4 makes call_4 and i = 5 refers back to call_4.
    for (int i = 0; out.size() < target_size; ++i) {
        if (i) out += ',';
        out += i % 3 == 0 ? R"({"role":"user","content":")" : R"({"role":"assistant","content":")";
        // From 40 to 239 words per message.
        int n = 40 + static_cast<int>(rng.below(200));
        for (int w = 0; w < n; ++w) {
            if (w) out += ' ';
            // The divisor is the entry count, 18.
            out += words[rng.below(sizeof words / sizeof *words)];
        }
        out += '"';
        if (i % 3 == 1) {
            out +=
                R"(,"tool_calls":[{"id":"call_)" + std::to_string(i) +
                R"(","name":"search","arguments":"{\"query\":\"weather in Z\\u00fcrich\",\"limit\":)" +
                std::to_string(rng.below(50)) + R"(}"}])";
        }
        if (i % 3 == 2)
            out +=
                R"(,"tool_call_id":"call_)" + std::to_string(i - 1) + R"(","tool_name":"search")";
        out += '}';
    }
    out += ']';
    return out;
}

// Rows of reals and integers of every magnitude.
inline std::string numbers() {
    Lcg rng;
    std::string out = "[";
    for (int row = 0; out.size() < target_size; ++row) {
        if (row) out += ',';
        out += '[';
        for (int col = 0; col < 16; ++col) {
            if (col) out += ',';
            switch (col % 4) {
                case 0:
                    // Shifting by 1 to 60 bits spreads the unsigned integers over magnitudes from
                    // 0 up to 2^63 - 1.
                    out += std::to_string(rng.next() >> (rng.below(60) + 1));
                    break;
                case 1:
                    out += std::to_string(-static_cast<std::int64_t>(rng.below(1000000)));
                    break;
                case 2:
                    // The fraction is not zero-padded: below(1000000) returning 42 gives ".42".
                    out += std::to_string(rng.below(100000));
                    out += '.';
                    out += std::to_string(rng.below(1000000));
                    break;
                default:
                    out += std::to_string(rng.below(9) + 1);
                    out += '.';
                    // Mantissa of one digit 1 to 9 and up to 12 fraction digits, with exponents
                    // from -300 to 299.
                    out += std::to_string(rng.next() % 1000000000000ULL);
                    out += 'e';
                    out += std::to_string(static_cast<int>(rng.below(600)) - 300);
            }
        }
        out += ']';
    }
    out += ']';
    return out;
}

// Trees of objects and arrays nested 500 levels deep, side by side.
inline std::string nested() {
    std::string out = "[";
    for (int tree = 0; out.size() < target_size; ++tree) {
        if (tree) out += ',';
        constexpr int depth = 500;
        // Even depths open an object and odd depths an array, so each tree has 250 of each; the
        // closing loop walks the depths in reverse so every bracket matches its opener.
        for (int d = 0; d < depth; ++d) out += d % 2 ? R"([)" : R"({"k":)";
        out += "null";
        for (int d = depth - 1; d >= 0; --d) out += d % 2 ? "]" : "}";
    }
    out += ']';
    return out;
}

}  // namespace bench_docs

#endif
