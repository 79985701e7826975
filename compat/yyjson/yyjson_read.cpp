// The reader: strict RFC 8259 text into a document of compact values, in one
// pass and without recursion (the layout is in yyjson_doc.hpp).
//
// While a container is open its uni.ofs
// holds the distance back to its parent in bytes (0 for the root) and its
// length field holds the parent's child count, so the stack of open
// containers lives in the values themselves. The block holds no pointers into
// itself, so it moves as a plain copy when it grows.
#include "yyjson_decimal.hpp"
#include "yyjson_doc.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

typedef yyjson_val val;

inline uint8_t type_of(const val *v) { return (uint8_t)(v->tag & YYJSON_TYPE_MASK); }
inline size_t len_of(const val *v) { return (size_t)(v->tag >> YYJSON_TAG_BIT); }
inline void set_tag(val *v, uint8_t tag, size_t len) {
    v->tag = ((uint64_t)len << YYJSON_TAG_BIT) | tag;
}

constexpr uint8_t tag_null = YYJSON_TYPE_NULL;
constexpr uint8_t tag_true = YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE;
constexpr uint8_t tag_false = YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE;
constexpr uint8_t tag_uint = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT;
constexpr uint8_t tag_sint = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT;
constexpr uint8_t tag_real = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
constexpr uint8_t tag_str = YYJSON_TYPE_STR;
constexpr uint8_t tag_arr = YYJSON_TYPE_ARR;
constexpr uint8_t tag_obj = YYJSON_TYPE_OBJ;
using yyjson_impl::tag_last;

const char msg_null_input[] = "input data is NULL";
const char msg_zero_length[] = "input length is 0";
const char msg_memory[] = "memory allocation failed";
const char msg_empty[] = "input data is empty";
const char msg_after_document[] = "unexpected content after document";
const char msg_end_of_data[] = "unexpected end of data";
const char msg_expect_value[] = "unexpected character, expected a JSON value";
const char msg_expect_arr_sep[] = "unexpected character, expected ',' or ']'";
const char msg_expect_key[] = "unexpected character, expected a string key";
const char msg_expect_colon[] = "unexpected character, expected ':' after key";
const char msg_expect_obj_sep[] = "unexpected character, expected ',' or '}'";
const char msg_bom[] = "UTF-8 byte order mark (BOM) is not supported";
const char msg_utf16[] = "UTF-16 encoding is not supported";
const char msg_utf32[] = "UTF-32 encoding is not supported";
const char msg_trailing_comma[] = "trailing comma is not allowed";
const char msg_no_digit_sign[] = "no digit after sign";
const char msg_leading_zero[] = "number with leading zero is not allowed";
const char msg_no_digit_dot[] = "no digit after decimal point";
const char msg_no_digit_exp[] = "no digit after exponent sign";
const char msg_infinity[] = "number is infinity when parsed as double";
const char msg_control[] = "unexpected control character in string";
const char msg_utf8_plain[] = "invalid UTF-8 encoding in string";
const char msg_utf8_escaped[] = "invalid utf-8 encoding in string";
const char msg_bad_escape[] = "invalid escaped sequence in string";
const char msg_bad_high[] = "invalid high surrogate in string";
const char msg_no_low[] = "no low surrogate in string";
const char msg_bad_low_escape[] = "invalid escape in string";
const char msg_bad_low[] = "invalid low surrogate in string";
const char msg_true[] = "invalid literal, expected 'true'";
const char msg_false[] = "invalid literal, expected 'false'";
const char msg_null[] = "invalid literal, expected 'null'";

struct failure {
    yyjson_read_code code;
    const char *msg;
    const uint8_t *at;
};

struct byte_tables {
    bool plain[256];        // stands for itself in a string: 0x20-0x7F but '"' and '\\'
    int8_t hex[256];        // value of a hex digit, or -1
    char escaped[256];      // what a one-letter escape stands for, or 0
    uint8_t utf8_len[256];  // length of a UTF-8 sequence by its lead byte, or 0
    uint8_t second_lo[256], second_hi[256];  // the range allowed for its second byte

    constexpr byte_tables() : plain(), hex(), escaped(), utf8_len(), second_lo(), second_hi() {
        for (int c = 0; c < 256; ++c) {
            plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
            hex[c] = c >= '0' && c <= '9'   ? (int8_t)(c - '0')
                     : c >= 'a' && c <= 'f' ? (int8_t)(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? (int8_t)(c - 'A' + 10)
                                            : (int8_t)-1;
            utf8_len[c] = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
            second_lo[c] = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
            second_hi[c] = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        }
        escaped[(uint8_t)'"'] = '"';
        escaped[(uint8_t)'\\'] = '\\';
        escaped[(uint8_t)'/'] = '/';
        escaped[(uint8_t)'b'] = '\b';
        escaped[(uint8_t)'f'] = '\f';
        escaped[(uint8_t)'n'] = '\n';
        escaped[(uint8_t)'r'] = '\r';
        escaped[(uint8_t)'t'] = '\t';
    }
};
constexpr byte_tables tables;

inline bool is_ws(uint8_t c) {
    constexpr uint64_t ws = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r');
    return c <= ' ' && ((ws >> c) & 1);
}

inline bool is_digit(uint8_t c) { return (uint8_t)(c - '0') < 10; }

inline const uint8_t *skip_ws(const uint8_t *p, const uint8_t *end) {
    // Compact text has no white space at all: one test for that case.
    if (p != end && *p > ' ') return p;
    while (p != end && is_ws(*p)) ++p;
    return p;
}

// The value of four hex digits, or -1 if one is not a hex digit.
inline int hex4(const uint8_t *p) {
    int a = tables.hex[p[0]], b = tables.hex[p[1]], c = tables.hex[p[2]], d = tables.hex[p[3]];
    return (a | b | c | d) < 0 ? -1 : (a << 12) | (b << 8) | (c << 4) | d;
}

inline bool is_cont(uint8_t c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
inline size_t utf8_sequence(const uint8_t *p, const uint8_t *end) {
    uint8_t c = p[0];
    size_t n = tables.utf8_len[c];
    if (n == 0 || (size_t)(end - p) < n) return 0;
    bool ok = p[1] >= tables.second_lo[c] && p[1] <= tables.second_hi[c];
    if (n >= 3) ok &= is_cont(p[2]);
    if (n == 4) ok &= is_cont(p[3]);
    return ok ? n : 0;
}

inline char *put_utf8(char *d, uint32_t cp) {
    if (cp < 0x80) {
        *d++ = (char)cp;
    } else if (cp < 0x800) {
        *d++ = (char)(0xC0 | (cp >> 6));
        *d++ = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = (char)(0xE0 | (cp >> 12));
        *d++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *d++ = (char)(0x80 | (cp & 0x3F));
    } else {
        *d++ = (char)(0xF0 | (cp >> 18));
        *d++ = (char)(0x80 | ((cp >> 12) & 0x3F));
        *d++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *d++ = (char)(0x80 | (cp & 0x3F));
    }
    return d;
}

inline const uint8_t *fail(failure *f, yyjson_read_code code, const char *msg, const uint8_t *at) {
    f->code = code;
    f->msg = msg;
    f->at = at;
    return nullptr;
}

// Reads a string body (p is just past the opening quote) into v, unescaping
// to out, which has room for the rest of the input plus 16 bytes; the string
// and its NUL end len_of(v) + 1 bytes on. Returns the byte after the closing
// quote, or NULL with *f set.
const uint8_t *read_string(const uint8_t *p, const uint8_t *end, char *out, val *v, failure *f) {
    char *const start = out;
    char *d = start;
    // A bad byte after an escape gets the lower-case message.
    const char *utf8_msg = msg_utf8_plain;
    for (;;) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(' ');
        while (end - p >= 16) {
            __m128i x = _mm_loadu_si128((const __m128i *)p);
            _mm_storeu_si128((__m128i *)d, x);
            // Signed compare: catches control bytes and bytes >= 0x80 at once.
            __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                             _mm_cmplt_epi8(x, space));
            unsigned mask = (unsigned)_mm_movemask_epi8(special);
            if (mask) {
                unsigned n = (unsigned)__builtin_ctz(mask);
                p += n;
                d += n;
                goto special_byte;
            }
            p += 16;
            d += 16;
        }
#endif
        while (p != end && tables.plain[*p]) *d++ = (char)*p++;
        if (p == end) return fail(f, YYJSON_READ_ERROR_UNEXPECTED_END, msg_end_of_data, p);
#if defined(__SSE2__)
    special_byte:
#endif
        uint8_t c = *p;
        if (c == '"') break;
        if (c == '\\') {
            utf8_msg = msg_utf8_escaped;
            if (end - p < 2) return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_bad_escape, p);
            if (char e = tables.escaped[p[1]]) {
                *d++ = e;
            } else if (p[1] == 'u') {
                int cp = end - p >= 6 ? hex4(p + 2) : -1;
                if (cp < 0) return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_bad_escape, p);
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_bad_high, p);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end - p < 8 || p[6] != '\\' || p[7] != 'u')
                        return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_no_low, p);
                    int lo = end - p >= 12 ? hex4(p + 8) : -1;
                    if (lo < 0)
                        return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_bad_low_escape, p);
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_bad_low, p);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    p += 6;
                }
                d = put_utf8(d, (uint32_t)cp);
                p += 4;
            } else {
                return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_bad_escape, p);
            }
            p += 2;
        } else if (c < 0x20) {
            return fail(f, YYJSON_READ_ERROR_INVALID_STRING, msg_control, p);
        } else {
            size_t n = utf8_sequence(p, end);
            if (!n) return fail(f, YYJSON_READ_ERROR_INVALID_STRING, utf8_msg, p);
            // Output never runs ahead of input, so four bytes always fit.
            if (end - p >= 4) {
                std::memcpy(d, p, 4);
            } else {
                for (size_t i = 0; i < n; ++i) d[i] = (char)p[i];
            }
            p += n;
            d += n;
        }
    }
    *d = '\0';
    set_tag(v, tag_str, (size_t)(d - start));
    v->uni.str = start;
    return p + 1;
}

// Tells an out-of-range decimal number [p, end) that overflows (true) from
// one that underflows: the sign of its decimal magnitude.
bool overflows(const uint8_t *p, const uint8_t *end) {
    if (*p == '-') ++p;
    int64_t magnitude = 0;
    bool seen_nonzero = false;
    for (; p != end && is_digit(*p); ++p) {
        seen_nonzero |= *p != '0';
        magnitude += seen_nonzero;
    }
    if (!seen_nonzero && p != end && *p == '.') {
        for (++p; p != end && *p == '0'; ++p) --magnitude;
    }
    while (p != end && (*p | 0x20) != 'e') ++p;
    if (p == end) return magnitude > 0;
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t exponent = 0;
    for (; p != end; ++p) {
        if (exponent < ((int64_t)1 << 40)) exponent = exponent * 10 + (*p - '0');
    }
    return (negative ? magnitude - exponent : magnitude + exponent) > 0;
}

constexpr uint64_t powers_of_ten[] = {1,      10,      100,      1000,     10000,
                                      100000, 1000000, 10000000, 100000000};

inline uint64_t load8(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// For eight bytes w (first byte lowest) less '0' each: how many are digits
// before the first non-digit. A borrow only reaches bytes after a non-digit.
inline unsigned leading_digits(uint64_t x) {
    uint64_t high = (x | (x + 0x7676767676767676)) & 0x8080808080808080;
    return high ? (unsigned)__builtin_ctzll(high) >> 3 : 8;
}

// The value of the first n (1 to 8) digits in x, eight bytes less '0' each.
inline uint64_t digits_value(uint64_t x, unsigned n) {
    // Keep the n digits, as the low end of eight with leading zeros.
    uint64_t v = x << (8 * (8 - n));
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FF) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ull << 32)))) >>
        32;
    return v;
}

// Scans the digits at p, appending them to *mantissa while *count (all the
// digits so far) stays at most 19; past that *mantissa is meaningless.
inline const uint8_t *read_digits(const uint8_t *p, const uint8_t *end, uint64_t *mantissa,
                                  size_t *count) {
    uint64_t m = *mantissa;
    size_t c = *count;
    while (end - p >= 8) {
        uint64_t x = load8(p) - 0x3030303030303030;
        unsigned n = leading_digits(x);
        if (n == 0) break;
        if (c + n <= 19) m = m * powers_of_ten[n] + digits_value(x, n);
        c += n;
        p += n;
        if (n < 8) goto done;
    }
    for (; p != end && is_digit(*p); ++p, ++c) {
        if (c < 19) m = m * 10 + (uint64_t)(*p - '0');
    }
done:
    *mantissa = m;
    *count = c;
    return p;
}

// Finishes a real number [start, p...) whose integer part is read: `digits`
// digits, the first 19 of them in `mantissa`. Returns the byte after it, or
// NULL with *f set.
const uint8_t *read_real(const uint8_t *start, const uint8_t *p, const uint8_t *end,
                         uint64_t mantissa, size_t digits, val *v, failure *f) {
    bool negative = *start == '-';
    int64_t exponent = 0;  // of the last digit in `mantissa`
    if (p != end && *p == '.') {
        ++p;
        if (p == end || !is_digit(*p))
            return fail(f, YYJSON_READ_ERROR_INVALID_NUMBER, msg_no_digit_dot, p);
        const uint8_t *first = p;
        p = read_digits(p, end, &mantissa, &digits);
        exponent = -(int64_t)(p - first);
    }
    if (p != end && (*p | 0x20) == 'e') {
        ++p;
        bool negative_exp = p != end && *p == '-';
        p += p != end && (*p == '-' || *p == '+');
        if (p == end || !is_digit(*p))
            return fail(f, YYJSON_READ_ERROR_INVALID_NUMBER, msg_no_digit_exp, p);
        // Leading zeros carry no magnitude: count only the significant digits.
        while (p != end && *p == '0') ++p;
        uint64_t e = 0;
        size_t e_digits = 0;
        p = read_digits(p, end, &e, &e_digits);
        // Far beyond any double; the exact value no longer matters.
        if (e_digits > 9) e = 1000000000;
        exponent += negative_exp ? -(int64_t)e : (int64_t)e;
    }

    double d;
    if (digits <= 19 && mantissa <= (uint64_t)1 << 53 && exponent >= -22 && exponent <= 22) {
        // Both operands are exact, so one rounding gives the correct result.
        d = (double)mantissa;
        d = exponent < 0 ? d / yyjson_impl::exact_powers_of_ten[-exponent]
                         : d * yyjson_impl::exact_powers_of_ten[exponent];
    } else if (digits <= 19) {
        d = mantissa ? yyjson_impl::decimal_to_double(mantissa, exponent) : 0.0;
    } else {
        auto result = std::from_chars((const char *)start + negative, (const char *)p, d);
        if (result.ec == std::errc::result_out_of_range)
            d = overflows(start, p) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (d == std::numeric_limits<double>::infinity())
        return fail(f, YYJSON_READ_ERROR_INVALID_NUMBER, msg_infinity, start);
    set_tag(v, tag_real, 0);
    v->uni.f64 = negative ? -d : d;
    return p;
}

// Reads a number starting at p (its first byte is '-', '+', '.' or a digit)
// into v. Returns the byte after it, or NULL with *f set.
inline const uint8_t *read_number(const uint8_t *p, const uint8_t *end, val *v, failure *f) {
    const uint8_t *const start = p;
    bool negative = *p == '-';
    p += negative;
    if (p == end || !is_digit(*p))
        return fail(f, YYJSON_READ_ERROR_INVALID_NUMBER, msg_no_digit_sign, p);

    uint64_t mantissa = 0;
    size_t digits = 1;
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p))
            return fail(f, YYJSON_READ_ERROR_INVALID_NUMBER, msg_leading_zero, p - 1);
    } else {
        digits = 0;
        p = read_digits(p, end, &mantissa, &digits);
    }
    if ((p != end && (*p == '.' || (*p | 0x20) == 'e')) || digits > 20)
        return read_real(start, p, end, mantissa, digits, v, f);
    if (digits == 20) {
        // Redo the last digit with an overflow check.
        uint64_t head = 0;
        for (const uint8_t *q = p - 20; q != p - 1; ++q) head = head * 10 + (uint64_t)(*q - '0');
        uint64_t last = (uint64_t)(p[-1] - '0');
        if (head > (UINT64_MAX - last) / 10) return read_real(start, p, end, 0, digits, v, f);
        mantissa = head * 10 + last;
    }
    if (!negative) {
        set_tag(v, tag_uint, 0);
        v->uni.u64 = mantissa;
        return p;
    }
    if (mantissa > (uint64_t)1 << 63) return read_real(start, p, end, mantissa, digits, v, f);
    set_tag(v, tag_sint, 0);
    v->uni.u64 = 0 - mantissa;
    return p;
}

// Whether the rest of the input from p looks like a literal cut short.
bool cut_literal(const uint8_t *p, const uint8_t *end) {
    const char *word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
    size_t rest = (size_t)(end - p);
    return rest < std::strlen(word) && std::memcmp(p, word, rest) == 0;
}

// Whether the rest of the input from p (a backslash) is an escape cut short:
// `\`, `\u` + hex digits, or a surrogate `\uXXXX` + a beginning of `\uDC..`.
bool cut_escape(const uint8_t *p, const uint8_t *end) {
    size_t rest = (size_t)(end - p);
    if (rest == 1) return true;
    if (p[1] != 'u') return false;
    if (rest <= 5) {
        for (size_t i = 2; i < rest; ++i)
            if (tables.hex[p[i]] < 0) return false;
        return true;
    }
    if (rest > 11) return false;
    int cp = hex4(p + 2);
    if (cp < 0xD800 || cp > 0xDFFF) return false;
    static const char *const low = "\\ud";
    for (size_t i = 6; i < rest; ++i) {
        uint8_t c = p[i];
        bool ok = i < 8    ? c == (uint8_t)low[i - 6]
                  : i == 8 ? (c | 0x20) == 'd'
                  : i == 9 ? (c | 0x20) >= 'c' && (c | 0x20) <= 'f'
                           : tables.hex[c] >= 0;
        if (!ok) return false;
    }
    return true;
}

// Whether the rest of the input from p (fewer than 4 bytes, the first >= 0x80)
// is a proper beginning of a well-formed UTF-8 sequence.
bool cut_utf8(const uint8_t *p, const uint8_t *end) {
    size_t rest = (size_t)(end - p);
    uint8_t c = p[0];
    if (rest >= tables.utf8_len[c]) return false;
    if (rest >= 2 && (p[1] < tables.second_lo[c] || p[1] > tables.second_hi[c])) return false;
    return rest < 3 || is_cont(p[2]);
}

// Whether a failure is really the input ending early.
bool cut_short(const failure &f, const uint8_t *end) {
    if (f.at >= end) return true;
    size_t rest = (size_t)(end - f.at);
    if (f.code == YYJSON_READ_ERROR_LITERAL) return cut_literal(f.at, end);
    if (f.code != YYJSON_READ_ERROR_INVALID_STRING) return false;
    if (*f.at == '\\') return cut_escape(f.at, end);
    return rest < 4 && *f.at >= 0x80 && cut_utf8(f.at, end);
}

// The message for input in an encoding other than UTF-8 without BOM, or NULL.
const char *encoding_message(const uint8_t *p, size_t len) {
    if (len >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return msg_bom;
    if (len >= 4 && ((p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) ||
                     (p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0)))
        return msg_utf32;
    if (len >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE)))
        return msg_utf16;
    return nullptr;
}

// Inputs up to this many bytes get a value block that cannot fill up.
constexpr size_t max_unchecked_len = (size_t)1 << 21;
constexpr size_t max_reserved_vals = (size_t)1 << 20;

class reader {
   public:
    reader(const uint8_t *dat, size_t len) : beg_(dat), end_(dat + len) {}
    ~reader() {
        std::free(vals_);
        std::free(strs_);
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    // Reads the whole input; on failure fail_ tells why.
    bool run() { return input_size() <= max_unchecked_len ? run<false>() : run<true>(); }
    // Hands the blocks over to a new document (NULL when out of memory).
    yyjson_doc *release();

    failure fail_{};

   private:
    bool grow(val **inside);
    bool stop(yyjson_read_code code, const char *msg, const uint8_t *at) {
        fail(&fail_, code, msg, at);
        return false;
    }

    size_t input_size() const { return (size_t)(end_ - beg_); }
    // Without may_grow the first block holds a value for every input byte.
    template <bool may_grow>
    bool run();

    const uint8_t *const beg_;
    const uint8_t *const end_;
    val *vals_ = nullptr;  // the root, then every other value in document order
    val *vcur_ = nullptr;  // next free value
    val *vend_ = nullptr;
    char *strs_ = nullptr;
    char *scur_ = nullptr;  // next free string byte
};

// Moves the values up to vcur_ into a block twice as big, *inside with them.
bool reader::grow(val **inside) {
    size_t used = (size_t)(vcur_ - vals_);
    if (used > (SIZE_MAX / sizeof(val) - 16) / 2) return false;
    size_t capacity = used * 2 + 16;
    val *moved = (val *)std::malloc(capacity * sizeof(val));
    if (!moved) return false;
    std::memcpy(moved, vals_, used * sizeof(val));
    *inside = moved + (*inside - vals_);
    std::free(vals_);
    vals_ = moved;
    vcur_ = moved + used;
    vend_ = moved + capacity;
    return true;
}

template <bool may_grow>
bool reader::run() {
    const uint8_t *const end = end_;
    size_t len = (size_t)(end - beg_);
    failure *const f = &fail_;

    // Unescaped strings plus their NULs never outgrow their quoted text; the
    // slack takes the string reader's 16-byte stores.
    if (len > SIZE_MAX / 2) return stop(YYJSON_READ_ERROR_MEMORY_ALLOCATION, msg_memory, beg_);
    strs_ = (char *)std::malloc(len + 16);
    if (!strs_) return stop(YYJSON_READ_ERROR_MEMORY_ALLOCATION, msg_memory, beg_);
    char *scur = strs_;
    // Each value starts at a byte of its own. Valid text has at most len / 2 + 1,
    // as every value but the root owns a separator byte besides its first one;
    // so larger inputs start from that, at most max_reserved_vals, and grow.
    size_t guess = !may_grow                         ? len
                   : len / 2 + 1 < max_reserved_vals ? len / 2 + 1
                                                     : max_reserved_vals;
    vals_ = (val *)std::malloc(guess * sizeof(val));
    if (!vals_) return stop(YYJSON_READ_ERROR_MEMORY_ALLOCATION, msg_memory, beg_);
    val *vcur = vals_;
    val *vend = vals_ + guess;

    const uint8_t *p = skip_ws(beg_, end);
    if (p == end) return stop(YYJSON_READ_ERROR_EMPTY_CONTENT, msg_empty, beg_);

    // The innermost open container; before the root, the root's own slot,
    // which makes the root's distance to its parent 0.
    val *container = vals_;
    size_t count = 0;     // its children so far, keys and values counted alike
    val *last = nullptr;  // its last child so far
    val *v;

    // Moves p past white space, which must not run to the end of the input.
#define SKIP_WS()                                                                            \
    do {                                                                                     \
        if (p == end || *p <= ' ') {                                                         \
            p = skip_ws(p, end);                                                             \
            if (p == end) return stop(YYJSON_READ_ERROR_UNEXPECTED_END, msg_end_of_data, p); \
        }                                                                                    \
    } while (0)

    // Takes the next value at the current level.
#define NEW_VAL()                                                                   \
    do {                                                                            \
        if (may_grow && vcur == vend) {                                             \
            vcur_ = vcur;                                                           \
            if (!grow(&container))                                                  \
                return stop(YYJSON_READ_ERROR_MEMORY_ALLOCATION, msg_memory, beg_); \
            vcur = vcur_;                                                           \
            vend = vend_;                                                           \
        }                                                                           \
        v = vcur++;                                                                 \
        last = v;                                                                   \
        ++count;                                                                    \
    } while (0)

    // Reads the value at p into v, when it is no container, then goes to `next`.
#define READ_SCALAR(next)                                                                 \
    do {                                                                                  \
        if (is_digit(*p) || *p == '-') {                                                  \
            p = read_number(p, end, v, f);                                                \
            if (!p) return false;                                                         \
            goto next;                                                                    \
        }                                                                                 \
        switch (*p) {                                                                     \
            case '"':                                                                     \
                p = read_string(p + 1, end, scur, v, f);                                  \
                if (!p) return false;                                                     \
                scur += len_of(v) + 1;                                                    \
                goto next;                                                                \
            case '+':                                                                     \
            case '.':                                                                     \
                p = read_number(p, end, v, f);                                            \
                if (!p) return false;                                                     \
                goto next;                                                                \
            case 't':                                                                     \
                if (end - p < 4 || std::memcmp(p, "true", 4) != 0)                        \
                    return stop(YYJSON_READ_ERROR_LITERAL, msg_true, p);                  \
                set_tag(v, tag_true, 0);                                                  \
                p += 4;                                                                   \
                goto next;                                                                \
            case 'f':                                                                     \
                if (end - p < 5 || std::memcmp(p, "false", 5) != 0)                       \
                    return stop(YYJSON_READ_ERROR_LITERAL, msg_false, p);                 \
                set_tag(v, tag_false, 0);                                                 \
                p += 5;                                                                   \
                goto next;                                                                \
            case 'n':                                                                     \
                if (end - p < 4 || std::memcmp(p, "null", 4) != 0)                        \
                    return stop(YYJSON_READ_ERROR_LITERAL, msg_null, p);                  \
                set_tag(v, tag_null, 0);                                                  \
                p += 4;                                                                   \
                goto next;                                                                \
            default:                                                                      \
                return stop(YYJSON_READ_ERROR_UNEXPECTED_CHARACTER, msg_expect_value, p); \
        }                                                                                 \
    } while (0)

    // Opens the container v: its tag keeps the parent's count, its uni.ofs
    // the distance back to the parent in bytes.
#define OPEN(type_tag)                                                    \
    do {                                                                  \
        v->tag = ((uint64_t)count << YYJSON_TAG_BIT) | (type_tag);        \
        v->uni.ofs = (size_t)((const char *)v - (const char *)container); \
        container = v;                                                    \
        count = 0;                                                        \
        ++p;                                                              \
        SKIP_WS();                                                        \
    } while (0)

    // The root: the parent distance of a container is 0 only here.
    NEW_VAL();
    if (*p == '[') goto open_arr;
    if (*p == '{') goto open_obj;
    READ_SCALAR(done);

open_arr:  // p at '[', v its value
    OPEN(tag_arr);
    if (*p == ']') {
        ++p;
        goto close_arr;
    }
arr_value:  // p at the first byte of an element
    NEW_VAL();
    if (*p == '{') goto open_obj;
    if (*p == '[') goto open_arr;
    READ_SCALAR(arr_next);
arr_next:  // p just past an element
    SKIP_WS();
    if (*p == ',') {
        ++p;
        SKIP_WS();
        if (*p != ']') goto arr_value;
        goto trailing_comma;
    }
    if (*p == ']') {
        ++p;
        goto close_arr;
    }
    return stop(YYJSON_READ_ERROR_UNEXPECTED_CHARACTER, msg_expect_arr_sep, p);

open_obj:  // p at '{', v its value
    OPEN(tag_obj);
    if (*p == '}') {
        ++p;
        goto close_obj;
    }
    if (*p == '"') goto obj_key;
    return stop(YYJSON_READ_ERROR_UNEXPECTED_CHARACTER, msg_expect_key, p);
obj_key:  // p at the opening quote of a key
    NEW_VAL();
#if defined(__SSE2__)
    // Most keys are short and plain: one block holds the whole of them.
    if (end - p > 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)(p + 1));
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(x, _mm_set1_epi8(' ')));
        unsigned mask = (unsigned)_mm_movemask_epi8(special);
        unsigned n = (unsigned)__builtin_ctz(mask | 0x10000);
        if (n < 16 && p[1 + n] == '"') {
            _mm_storeu_si128((__m128i *)scur, x);
            scur[n] = '\0';
            set_tag(v, tag_str, n);
            v->uni.str = scur;
            scur += n + 1;
            p += n + 2;
            goto key_read;
        }
    }
#endif
    p = read_string(p + 1, end, scur, v, f);
    if (!p) return false;
    scur += len_of(v) + 1;
#if defined(__SSE2__)
key_read:
#endif
    SKIP_WS();
    if (*p != ':') return stop(YYJSON_READ_ERROR_UNEXPECTED_CHARACTER, msg_expect_colon, p);
    ++p;
    SKIP_WS();
    NEW_VAL();
    if (*p == '{') goto open_obj;
    if (*p == '[') goto open_arr;
    READ_SCALAR(obj_next);
obj_next:  // p just past a member's value
    SKIP_WS();
    if (*p == ',') {
        ++p;
        SKIP_WS();
        if (*p == '"') goto obj_key;
        if (*p == '}') goto trailing_comma;
        return stop(YYJSON_READ_ERROR_UNEXPECTED_CHARACTER, msg_expect_key, p);
    }
    if (*p == '}') {
        ++p;
        goto close_obj;
    }
    return stop(YYJSON_READ_ERROR_UNEXPECTED_CHARACTER, msg_expect_obj_sep, p);

    // Closes `container`, whose children number `len`, and goes on in its parent.
#define CLOSE(type_tag, len)                                               \
    do {                                                                   \
        uint64_t saved = container->tag;                                   \
        size_t up = container->uni.ofs;                                    \
        if (count) last->tag |= tag_last;                                  \
        container->tag = ((uint64_t)(len) << YYJSON_TAG_BIT) | (type_tag); \
        container->uni.ofs = (size_t)(vcur - container);                   \
        count = (size_t)(saved >> YYJSON_TAG_BIT);                         \
        last = container;                                                  \
        if (!up) goto done;                                                \
        container = (val *)((char *)container - up);                       \
        if (type_of(container) == YYJSON_TYPE_OBJ) goto obj_next;          \
        goto arr_next;                                                     \
    } while (0)

close_arr:  // p just past the closing bracket
    CLOSE(tag_arr, count);
close_obj:  // p just past the closing brace
    CLOSE(tag_obj, count / 2);

#undef CLOSE
#undef OPEN
#undef READ_SCALAR
#undef NEW_VAL
#undef SKIP_WS

trailing_comma : {  // p at a closing bracket right after a comma
    // Reported at a comma just after the bracket, else at the comma before it.
    const uint8_t *at = p + 1;
    if (at == end || *at != ',') {
        at = p;
        while (*at != ',') --at;
    }
    return stop(YYJSON_READ_ERROR_JSON_STRUCTURE, msg_trailing_comma, at);
}

done:
    p = skip_ws(p, end);
    if (p != end) return stop(YYJSON_READ_ERROR_UNEXPECTED_CONTENT, msg_after_document, p);
    vcur_ = vcur;
    scur_ = scur;
    return true;
}

yyjson_doc *reader::release() {
    yyjson_doc *doc = (yyjson_doc *)std::malloc(sizeof(yyjson_doc));
    if (!doc) return nullptr;
    doc->vals = vals_;
    doc->nvals = (size_t)(vcur_ - vals_);
    doc->strs = strs_;
    doc->nstrs = (size_t)(scur_ - strs_);
    vals_ = nullptr;
    strs_ = nullptr;
    return doc;
}

void set_error(yyjson_read_err *err, yyjson_read_code code, const char *msg, size_t pos) {
    if (!err) return;
    err->code = code;
    err->msg = msg;
    err->pos = pos;
}

}  // namespace

extern "C" {

// Only flags 0 and the default allocator are supported.
yyjson_doc *yyjson_read_opts(char *dat, size_t len, yyjson_read_flag /*flg*/,
                             const yyjson_alc * /*alc*/, yyjson_read_err *err) {
    if (!dat) {
        set_error(err, YYJSON_READ_ERROR_INVALID_PARAMETER, msg_null_input, 0);
        return nullptr;
    }
    if (!len) {
        set_error(err, YYJSON_READ_ERROR_INVALID_PARAMETER, msg_zero_length, 0);
        return nullptr;
    }
    const uint8_t *in = (const uint8_t *)dat;
    reader r(in, len);
    if (r.run()) {
        yyjson_doc *doc = r.release();
        if (doc) {
            set_error(err, YYJSON_READ_SUCCESS, nullptr, 0);
            return doc;
        }
        set_error(err, YYJSON_READ_ERROR_MEMORY_ALLOCATION, msg_memory, 0);
        return nullptr;
    }
    failure f = r.fail_;
    if (f.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
        set_error(err, f.code, f.msg, 0);
        return nullptr;
    }
    size_t pos = (size_t)(f.at - in);
    if (cut_short(f, in + len)) {
        f.code = YYJSON_READ_ERROR_UNEXPECTED_END;
        f.msg = msg_end_of_data;
        pos = len;
    }
    if (pos == 0) {
        if (const char *msg = encoding_message(in, len)) f.msg = msg;
    }
    set_error(err, f.code, f.msg, pos);
    return nullptr;
}

void yyjson_doc_free(yyjson_doc *doc) {
    if (!doc) return;
    std::free(doc->vals);
    std::free(doc->strs);
    std::free(doc);
}

}  // extern "C"
