// The writer's real numbers against the shortest round-trip digits of
// std::to_chars, over short decimals (the writer's fast path) and random bits.
#include <yyjson.h>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Digits without leading or trailing zeros and the decimal exponent of the
// first digit, read from any decimal or exponent text.
struct Decimal {
    std::string digits;
    int exponent = 0;
    bool operator==(const Decimal&) const = default;
};

Decimal normalise(const std::string& text) {
    std::string mantissa = text, digits;
    int exponent = 0;
    if (auto e = text.find('e'); e != std::string::npos) {
        mantissa = text.substr(0, e);
        exponent = std::stoi(text.substr(e + 1));
    }
    int point = -1;
    for (char c : mantissa) {
        if (c == '.') point = static_cast<int>(digits.size());
        if (c >= '0' && c <= '9') digits += c;
    }
    if (point < 0) point = static_cast<int>(digits.size());
    size_t first = digits.find_first_not_of('0');
    digits.erase(0, first);
    point -= static_cast<int>(first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return {digits, exponent + point - 1};
}

std::string written(double d) {
    yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
    size_t len = 0;
    char* text = yyjson_mut_val_write_opts(yyjson_mut_real(doc, d), 0, nullptr, &len, nullptr);
    std::string out = text ? std::string(text, len) : std::string();
    std::free(text);
    yyjson_mut_doc_free(doc);
    return out;
}

Decimal shortest(double d) {
    char buf[64];
    char* end =
        std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
    return normalise(std::string(buf, end));
}

void expect_shortest(double d) {
    std::string text = written(d);
    ASSERT_EQ(normalise(text), shortest(d))
        << "bits " << std::hex << std::bit_cast<uint64_t>(d) << " written " << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
}

// Every digit count at every scale of the fast path, a few random mantissas each, with both
// neighbours. The fuzz target yyjson_real_format_fuzz sweeps the same space without end.
TEST(YyjsonRealFormat, ShortDecimalsGetTheShortestDigits) {
    std::mt19937_64 rng(7);
    for (int digits = 1; digits <= 17; ++digits) {
        const auto limit = static_cast<uint64_t>(std::pow(10.0, digits));
        for (int scale = -8; scale < 22; ++scale) {
            for (int i = 0; i < 12; ++i) {
                // The largest mantissa of the digit count, then random ones.
                uint64_t mantissa = i == 0 ? limit - 1 : rng() % limit;
                double d = std::strtod(
                    (std::to_string(mantissa) + "e" + std::to_string(-scale)).c_str(), nullptr);
                if (d == 0 || !std::isfinite(d)) continue;
                expect_shortest(d);
                expect_shortest(std::nextafter(d, 0.0));
                expect_shortest(std::nextafter(d, INFINITY));
            }
        }
    }
}

TEST(YyjsonRealFormat, RandomBitPatternsGetTheShortestDigits) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200000; ++i) {
        double d = std::bit_cast<double>(rng());
        if (d == 0 || !std::isfinite(d)) continue;
        expect_shortest(d);
    }
}

}  // namespace
