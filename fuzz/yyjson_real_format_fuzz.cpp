// The writer's reals against the shortest round-trip digits of std::to_chars, over decimals of
// up to 17 digits at every scale (the writer's fast path) and their neighbours, and over raw
// bit patterns: the sweep behind the unit test's sample.
#include <yyjson.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Digits without leading or trailing zeros and the decimal exponent of the first digit.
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
        exponent = std::atoi(text.c_str() + e + 1);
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

void check(yyjson_mut_doc* doc, double d) {
    if (d == 0 || !std::isfinite(d)) return;
    size_t len = 0;
    char* text = yyjson_mut_val_write_opts(yyjson_mut_real(doc, d), 0, nullptr, &len, nullptr);
    if (!text) std::abort();
    std::string written(text, len);
    std::free(text);
    char buf[64];
    char* end =
        std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
    if (!(normalise(written) == normalise(std::string(buf, end)))) std::abort();
    if (std::strtod(written.c_str(), nullptr) != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    uint64_t bits;
    std::memcpy(&bits, data, 8);
    yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
    check(doc, std::bit_cast<double>(bits));
    // A decimal of 1 to 17 digits scaled by 10^-30 to 10^+30.
    int digits = 1 + data[8] % 17;
    uint64_t mantissa = bits % static_cast<uint64_t>(std::pow(10.0, digits));
    int scale = data[9] % 61 - 30;
    std::string text = std::to_string(mantissa) + "e" + std::to_string(scale);
    double d = std::strtod(text.c_str(), nullptr);
    check(doc, d);
    check(doc, std::nextafter(d, 0.0));
    check(doc, std::nextafter(d, INFINITY));
    yyjson_mut_doc_free(doc);
    return 0;
}
