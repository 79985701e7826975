// Writing a mutable value as compact or pretty (4-space) JSON text.
//
// The tree is walked with an explicit stack, so depth is unbounded. Output
// goes into one growing buffer; every write first reserves room for its worst
// case, so the inner loops never check capacity per byte.
#include "yyjson_decimal.hpp"
#include "yyjson_internal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace yyjson_impl;

namespace {

constexpr const char *msg_null = "input JSON is NULL";
constexpr const char *msg_memory = "memory allocation failed";
constexpr const char *msg_type = "invalid JSON value type";
constexpr const char *msg_nan_inf = "nan or inf number is not allowed";
constexpr const char *msg_utf8 = "invalid utf-8 encoding in string";

// ----------------------------------------------------------------- strings

// How an ASCII byte is written: len 0 means copied as is. text is padded to
// 8 bytes so one fixed-size copy writes any escape.
struct escape {
    char text[7];
    uint8_t len;
};

constexpr std::array<escape, 128> make_escapes() {
    std::array<escape, 128> table{};
    constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned c = 0; c < 0x20; ++c)
        table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
    table['\b'] = {{'\\', 'b'}, 2};
    table['\t'] = {{'\\', 't'}, 2};
    table['\n'] = {{'\\', 'n'}, 2};
    table['\f'] = {{'\\', 'f'}, 2};
    table['\r'] = {{'\\', 'r'}, 2};
    table['"'] = {{'\\', '"'}, 2};
    table['\\'] = {{'\\', '\\'}, 2};
    return table;
}
constexpr std::array<escape, 128> escapes = make_escapes();
static_assert(sizeof(escape) == 8);

// Length of the well-formed UTF-8 sequence at s (s[0] >= 0x80), or 0.
inline size_t utf8_length(const unsigned char *s, const unsigned char *end) {
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    unsigned char c = s[0];
    size_t avail = (size_t)(end - s);
    if (c < 0xC2) return 0;
    if (c < 0xE0) return avail >= 2 && cont(s[1]) ? 2 : 0;
    if (c < 0xF0) {
        if (avail < 3) return 0;
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (avail < 4) return 0;
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    return 0;
}

// Escapes and checks a string a byte (or UTF-8 sequence) at a time: for
// short strings, and where there are no vector instructions.
class scalar_escaper {
   public:
    // Writes the bytes from s to at least stop (a sequence may run past it)
    // and returns the new output end; on bad UTF-8 stops at the end.
    char *run(const unsigned char *&s, const unsigned char *stop, const unsigned char *end,
              char *o) {
        const unsigned char *in = s;
        while (in < stop) {
            unsigned char c = *in;
            if (c >= 0x80) {
                size_t n = utf8_length(in, end);
                if (!n) {
                    valid_ = false;
                    in = end;
                    break;
                }
                if (end - in >= 4) {
                    std::memcpy(o, in, 4);
                } else {
                    std::memcpy(o, in, n);
                }
                o += n;
                in += n;
            } else if (escapes[c].len) {
                std::memcpy(o, &escapes[c], 8);
                o += escapes[c].len;
                ++in;
            } else {
                *o++ = (char)c;
                ++in;
            }
        }
        s = in;
        return o;
    }

    bool valid() const { return valid_; }

   private:
    bool valid_ = true;
};

#if defined(__SSE2__)

// Escapes and checks a string of at least one block 16 bytes at a time. Escapes come from one
// mask per block; UTF-8 is checked for whole blocks against the previous one
// (sequences cross blocks) and the errors are tested once, at the end.
class vector_escaper {
   public:
    static constexpr size_t block = 16;

    // Writes the bytes from s to stop (a whole number of blocks, or the end of
    // the string, which is then finished) and returns the new output end.
    char *run(const unsigned char *&s, const unsigned char *stop, const unsigned char *end,
              char *o) {
        // Locals, so that stores through o cannot force reloads.
        const unsigned char *in = s;
        const unsigned char *blocks_end = in + (size_t)(stop - in) / block * block;
        utf8_state state = state_;
        // Whether to check UTF-8 is decided for the whole run: a branch per
        // block would be mispredicted all the time on mixed text.
        if (state.prev_ascii && all_ascii(in, blocks_end)) {
            o = write_blocks<false>(in, blocks_end, end, o, state);
        } else {
            o = write_blocks<true>(in, blocks_end, end, o, state);
        }
        in = blocks_end;
        if (stop != end) {
            s = in;
            state_ = state;
            return o;
        }
        // The tail, padded with zeros: a sequence cut by the end meets a zero
        // and fails the check.
        alignas(16) unsigned char tail[2 * block] = {};
        size_t n = (size_t)(end - in);
        copy_short(tail, in, n);
        __m128i x = _mm_load_si128((const __m128i *)tail);
        if (!state.prev_ascii || _mm_movemask_epi8(x)) check(state, x);
        _mm_storeu_si128((__m128i *)o, x);
        unsigned bits = escape_bits(x) & ((1u << n) - 1);
        s = end;
        state_ = state;
        return bits ? write_escapes<block>(o, tail, bits) - (block - n) : o + n;
    }

    bool valid() const {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(state_.errors, _mm_setzero_si128())) == 0xFFFF;
    }

   private:
    // Copies n < 16 bytes with fixed-size moves.
    static void copy_short(unsigned char *dst, const unsigned char *src, size_t n) {
        if (n >= 8) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + n - 8, src + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(dst, src, 4);
            std::memcpy(dst + n - 4, src + n - 4, 4);
        } else if (n) {
            dst[0] = src[0];
            dst[n / 2] = src[n / 2];
            dst[n - 1] = src[n - 1];
        }
    }

    struct utf8_state {
        __m128i prev;     // the block before
        __m128i errors;   // nonzero bytes where UTF-8 broke
        bool prev_ascii;  // prev has no byte >= 0x80 (so it needs no look-back)
    };

    static bool all_ascii(const unsigned char *in, const unsigned char *stop) {
        __m128i any = _mm_setzero_si128();
        for (; in < stop; in += block)
            any = _mm_or_si128(any, _mm_loadu_si128((const __m128i *)in));
        return _mm_movemask_epi8(any) == 0;
    }

    // Two blocks per step share one test for escapes: in mixed text a test
    // per block is mispredicted too often.
    template <bool Check>
    static char *write_blocks(const unsigned char *in, const unsigned char *stop,
                              const unsigned char *end, char *o, utf8_state &state) {
        for (; (size_t)(stop - in) >= 2 * block; in += 2 * block) {
            __m128i x0 = _mm_loadu_si128((const __m128i *)in);
            __m128i x1 = _mm_loadu_si128((const __m128i *)(in + block));
            if (Check) {
                check(state, x0);
                check(state, x1);
            }
            _mm_storeu_si128((__m128i *)o, x0);
            _mm_storeu_si128((__m128i *)(o + block), x1);
            unsigned bits = escape_bits(x0) | escape_bits(x1) << block;
            if (!bits) {
                o += 2 * block;
            } else if (end - in >= (ptrdiff_t)(4 * block)) {
                o = write_escapes<2 * block>(o, in, bits);
            } else {
                alignas(16) unsigned char copy[4 * block];
                _mm_store_si128((__m128i *)copy, x0);
                _mm_store_si128((__m128i *)(copy + block), x1);
                o = write_escapes<2 * block>(o, copy, bits);
            }
        }
        if (in < stop) {
            __m128i x = _mm_loadu_si128((const __m128i *)in);
            if (Check) check(state, x);
            _mm_storeu_si128((__m128i *)o, x);
            alignas(16) unsigned char copy[2 * block];
            _mm_store_si128((__m128i *)copy, x);
            unsigned bits = escape_bits(x);
            o = bits ? write_escapes<block>(o, copy, bits) : o + block;
        }
        return o;
    }

    // Bit i set when byte i is a control byte, '"' or '\\'.
    static unsigned escape_bits(__m128i x) {
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
        __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
        __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
        return (unsigned)_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
    }

    // The Span bytes at o already hold a copy of src; rewrites them from the
    // first escape on. src must have 2 * Span bytes readable.
    template <size_t Span>
    static char *write_escapes(char *o, const unsigned char *src, unsigned bits) {
        size_t done = 0;
        do {
            size_t k = (size_t)std::countr_zero(bits);
            bits &= bits - 1;
            o += k - done;
            const escape &e = escapes[src[k]];
            std::memcpy(o, &e, 8);
            o += e.len;
            done = k + 1;
            std::memcpy(o, src + done, Span);
        } while (bits);
        return o + (Span - done);
    }

    // Collects into errors every way block x (after prev) breaks UTF-8.
    static void check(utf8_state &st, __m128i x) {
        const __m128i zero = _mm_setzero_si128();
        __m128i prev1 = _mm_or_si128(_mm_slli_si128(x, 1), _mm_srli_si128(st.prev, 15));
        __m128i prev2 = _mm_or_si128(_mm_slli_si128(x, 2), _mm_srli_si128(st.prev, 14));
        __m128i prev3 = _mm_or_si128(_mm_slli_si128(x, 3), _mm_srli_si128(st.prev, 13));
        // A continuation byte (80..BF) exactly where a lead byte before asks
        // for one: C0.. one back, E0.. two back, F0.. three back.
        __m128i is_cont = _mm_cmpgt_epi8(_mm_set1_epi8(-64), x);
        __m128i leads = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(prev1, _mm_set1_epi8((char)0xBF)),
                                                  _mm_subs_epu8(prev2, _mm_set1_epi8((char)0xDF))),
                                     _mm_subs_epu8(prev3, _mm_set1_epi8((char)0xEF)));
        __m128i err = _mm_cmpeq_epi8(is_cont, _mm_cmpeq_epi8(leads, zero));
        // Bytes that never occur: C0, C1, F5..FF.
        err = _mm_or_si128(err, _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8((char)0xFE)),
                                               _mm_set1_epi8((char)0xC0)));
        err = _mm_or_si128(err, _mm_subs_epu8(x, _mm_set1_epi8((char)0xF4)));
        // Second bytes out of range: overlong E0 80..9F and F0 80..8F,
        // surrogates ED A0..BF, above U+10FFFF F4 90..BF. (Compares are signed:
        // continuation bytes are -128..-65.)
        auto after = [&](int lead) { return _mm_cmpeq_epi8(prev1, _mm_set1_epi8((char)lead)); };
        err = _mm_or_si128(err, _mm_and_si128(after(0xE0), _mm_cmpgt_epi8(_mm_set1_epi8(-96), x)));
        err = _mm_or_si128(err, _mm_and_si128(after(0xED), _mm_cmpgt_epi8(x, _mm_set1_epi8(-97))));
        err = _mm_or_si128(err, _mm_and_si128(after(0xF0), _mm_cmpgt_epi8(_mm_set1_epi8(-112), x)));
        err = _mm_or_si128(err, _mm_and_si128(after(0xF4), _mm_cmpgt_epi8(x, _mm_set1_epi8(-113))));
        st.errors = _mm_or_si128(st.errors, err);
        st.prev = x;
        st.prev_ascii = _mm_movemask_epi8(x) == 0;
    }

    utf8_state state_ = {_mm_setzero_si128(), _mm_setzero_si128(), true};
};

#endif

// --------------------------------------------------------------- numbers

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void write_pair(char *o, uint32_t v) { std::memcpy(o, digit_pairs + 2 * v, 2); }

// v < 10^8 as exactly 8 digits; the halves are independent, so they overlap.
inline void write_8_digits(char *o, uint32_t v) {
    uint32_t hi = v / 10000, lo = v % 10000;
    write_pair(o, hi / 100);
    write_pair(o + 2, hi % 100);
    write_pair(o + 4, lo / 100);
    write_pair(o + 6, lo % 100);
}

// v < 10^8 without leading zeros: all 8 digits, then the significant ones
// moved down. Stores up to 8 bytes past the text's end.
inline char *write_short_uint(char *o, uint32_t v) {
    if (v < 10) {
        *o = (char)('0' + v);
        return o + 1;
    }
    // The digit count without a tree of branches, which numbers of mixed
    // lengths mispredict: from the bit length, less one below a power of ten.
    constexpr uint32_t powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    unsigned t = (unsigned)std::bit_width(v) * 1233 >> 12;
    unsigned n = t + 1 - (v < powers[t]);
    char digits[16] = {};
    write_8_digits(digits, v);
    std::memcpy(o, digits + 8 - n, 8);
    return o + n;
}

inline char *write_uint(char *o, uint64_t v) {
    constexpr uint64_t e8 = 100000000;
    if (v < e8) return write_short_uint(o, (uint32_t)v);
    if (v < e8 * e8) {
        o = write_short_uint(o, (uint32_t)(v / e8));
        write_8_digits(o, (uint32_t)(v % e8));
        return o + 8;
    }
    o = write_short_uint(o, (uint32_t)(v / (e8 * e8)));
    write_8_digits(o, (uint32_t)(v / e8 % e8));
    write_8_digits(o + 8, (uint32_t)(v % e8));
    return o + 16;
}

inline char *write_sint(char *o, int64_t v) {
    if (v >= 0) return write_uint(o, (uint64_t)v);
    *o++ = '-';
    return write_uint(o, 0 - (uint64_t)v);
}

// Finds the shortest digits of the many reals that have at most 15 of them
// without the general algorithm. Decimals of at most 15 significant digits
// name distinct normal doubles, so d has such a form exactly when its 15-digit
// rounding m / 10^p reads back as d, and every shorter form is m with trailing
// zeros dropped. m comes from the 128-bit power of five the reader uses (near
// enough that only a product within 2^-13 of a half can round wrongly), and
// the exact read-back check rejects any such miss. false when d is no such
// decimal.
inline bool fifteen_digits(double d, uint64_t *m, int *p) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    int biased = (int)(bits >> 52);
    if (biased == 0) return false;  // subnormals hold fewer than 15 digits
    uint64_t f = (bits & (((uint64_t)1 << 52) - 1)) | ((uint64_t)1 << 52);
    int e2 = biased - 1075;  // d = f * 2^e2
    // floor(log10(2^(biased - 1023))): the first digit's exponent or one less.
    int lead = ((biased - 1023) * 78913) >> 18;
    for (int tries = 0; tries < 2; ++tries) {
        int scale = 14 - lead;
        if (scale < -342 || scale > 308) return false;
        const uint64_t *pow5 = yyjson_impl::powers_of_five[scale + 342];
        // 5^scale ~ pow5 * 2^(floor(scale * log2(5)) - 127).
        int log2_pow5 = ((217706 * scale) >> 16) - scale;
        int shift = -(e2 + scale + log2_pow5 - 63);
        __extension__ typedef unsigned __int128 u128;
        u128 product = (u128)(f << 11) * pow5[0];
        shift += 11;
        if (shift <= 0 || shift >= 128) return false;
        uint64_t r = (uint64_t)((product + ((u128)1 << (shift - 1))) >> shift);
        if (r >= 1000000000000000) {
            ++lead;
            continue;
        }
        if (r < 100000000000000) return false;
        if (yyjson_impl::decimal_to_double(r, -scale) != d) return false;
        *m = r;
        *p = scale;
        return true;
    }
    return false;
}

// The '0' bytes that end the 15 digits at buf + 1 (buf[1] is no '0').
inline int trailing_zeros(const char *buf) {
    if constexpr (std::endian::native == std::endian::little) {
        // The last digit is a word's top byte: zeros are top bytes equal to '0'.
        constexpr uint64_t zeros = 0x3030303030303030;
        uint64_t lo, hi;
        std::memcpy(&lo, buf + 8, 8);
        std::memcpy(&hi, buf, 8);
        if (lo != zeros) return std::countl_zero(lo ^ zeros) / 8;
        return 8 + std::countl_zero(hi ^ zeros) / 8;
    } else {
        int k = 15;
        while (buf[k] == '0') --k;
        return 15 - k;
    }
}

// Room reserved before writing any scalar; write_real stores blindly past
// its text within this room.
constexpr size_t max_scalar_size = 64;

// A finite double: shortest round-trip digits, laid out as a decimal with a
// '.' when the point falls within 21 digits left or 6 digits right of the
// digits, else as d[.ddd]e[-]x.
char *write_real(char *o, double d) {
    if (std::signbit(d)) {
        *o++ = '-';
        d = -d;
    }
    if (d == 0) {
        std::memcpy(o, "0.0", 3);
        return o + 3;
    }
    char buf[40];
    const char *digits;
    int k, exp;
    uint64_t m;
    int p;
    if (fifteen_digits(d, &m, &p)) {
        // m has exactly 15 digits: a zero and the high 7, then the low 8.
        write_8_digits(buf, (uint32_t)(m / 100000000));
        write_8_digits(buf + 8, (uint32_t)(m % 100000000));
        digits = buf + 1;
        k = 15 - trailing_zeros(buf);
        exp = 14 - p;
    } else {
        // "d[.ddd]e+XX": at most 17 digits and a 2 or 3 digit exponent.
        char *sci = buf;
        char *sci_end = std::to_chars(sci, sci + sizeof buf, d, std::chars_format::scientific).ptr;
        const char *e = sci_end - 4;
        if (*e != 'e') --e;
        exp = 0;
        for (const char *q = e + 2; q < sci_end; ++q) exp = exp * 10 + (*q - '0');
        if (e[1] == '-') exp = -exp;
        // Make the digits contiguous at sci + 1 by moving the first over the '.'
        // (or over the 'e' of a single digit).
        k = e == sci + 1 ? 1 : (int)(e - sci) - 1;
        sci[1] = sci[0];
        digits = sci + 1;
        while (k > 1 && digits[k - 1] == '0') --k;
    }

    // The copies below move fixed sizes: bytes past the text are overwritten
    // or lie beyond the returned end.
    int n = exp + 1;  // position of the decimal point after the first digit
    if (n > 21 || n <= -6) {
        o[0] = digits[0];
        o[1] = '.';
        std::memcpy(o + 2, digits + 1, 16);
        o += k > 1 ? k + 1 : 1;
        *o++ = 'e';
        if (exp < 0) *o++ = '-';
        return write_uint(o, (uint64_t)(exp < 0 ? -exp : exp));
    }
    if (n >= k) {
        std::memcpy(o, digits, 17);
        std::memset(o + k, '0', 24);
        std::memcpy(o + n, ".0", 2);
        return o + n + 2;
    }
    if (n > 0) {
        std::memcpy(o, digits, 17);
        o[n] = '.';
        std::memcpy(o + n + 1, digits + n, 16);
        return o + k + 1;
    }
    std::memcpy(o, "0.000000", 8);
    o += 2 - n;
    std::memcpy(o, digits, 17);
    return o + k;
}

// ---------------------------------------------------------------- writer

// An open container: the item last written (a value, for objects) and how
// many are left.
struct frame {
    const yyjson_mut_val *cur;
    size_t left;
    bool obj;
};

class writer {
   public:
    ~writer() {
        std::free(buf_);
        std::free(stack_);
    }

    // Writes the tree under root; returns a write code (0 on success).
    template <bool Pretty>
    yyjson_write_code write(const yyjson_mut_val *root);

    // Hands the NUL-terminated text over to the caller.
    char *release(size_t *len) {
        *cur_ = '\0';
        if (len) *len = (size_t)(cur_ - buf_);
        char *text = buf_;
        buf_ = nullptr;
        return text;
    }

   private:
    static constexpr size_t segment = 4096;  // string bytes per reservation

    bool reserve(size_t n) { return (size_t)(end_ - cur_) >= n || grow(n); }
    bool grow(size_t n);
    bool save_frame(size_t index, const frame &f) {
        if (index == stack_cap_ && !grow_stack()) return false;
        stack_[index] = f;
        return true;
    }
    bool grow_stack();
    yyjson_write_code write_string(const yyjson_mut_val *str);
    template <class Escaper>
    yyjson_write_code write_escaped(const unsigned char *s, const unsigned char *end);

    // Output; cur_ is only up to date around calls that write or grow.
    char *buf_ = nullptr;
    char *cur_ = nullptr;
    char *end_ = nullptr;
    frame *stack_ = nullptr;  // the open containers outside the innermost one
    size_t stack_cap_ = 0;
};

bool writer::grow(size_t n) {
    size_t used = (size_t)(cur_ - buf_);
    size_t cap = (size_t)(end_ - buf_);
    size_t want = std::max<size_t>(cap * 2, 1024);
    if (want - used < n) {
        if (n > SIZE_MAX / 2 - used) return false;
        want = used + n;
    }
    char *p = (char *)std::realloc(buf_, want);
    if (!p) return false;
    buf_ = p;
    cur_ = p + used;
    end_ = p + want;
    return true;
}

bool writer::grow_stack() {
    size_t cap = stack_cap_ ? stack_cap_ * 2 : 32;
    if (cap > SIZE_MAX / sizeof(frame)) return false;
    auto *p = (frame *)std::realloc(stack_, cap * sizeof(frame));
    if (!p) return false;
    stack_ = p;
    stack_cap_ = cap;
    return true;
}

yyjson_write_code writer::write_string(const yyjson_mut_val *str) {
    const auto *s = (const unsigned char *)str->uni.str;
    const unsigned char *end = s + len_of(str);
#if defined(__SSE2__)
    if ((size_t)(end - s) >= vector_escaper::block) return write_escaped<vector_escaper>(s, end);
#endif
    if ((size_t)(end - s) > segment) return write_escaped<scalar_escaper>(s, end);
    // Short strings (keys, mostly) in one go.
    if (!reserve((size_t)(end - s) * 6 + 16)) return YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
    scalar_escaper escaper;
    *cur_++ = '"';
    cur_ = escaper.run(s, end, end, cur_);
    if (!escaper.valid()) return YYJSON_WRITE_ERROR_INVALID_STRING;
    *cur_++ = '"';
    return YYJSON_WRITE_SUCCESS;
}

template <class Escaper>
yyjson_write_code writer::write_escaped(const unsigned char *s, const unsigned char *end) {
    // Per segment of S input bytes at most 6S bytes, 3 more for a UTF-8
    // sequence crossing its end, two blocks for the blind stores and quotes.
    auto room = [&] { return std::min((size_t)(end - s), segment) * 6 + 64; };
    Escaper escaper;
    if (!reserve(room())) return YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
    *cur_++ = '"';
    while ((size_t)(end - s) > segment) {
        cur_ = escaper.run(s, s + segment, end, cur_);
        if (!reserve(room())) return YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
    }
    cur_ = escaper.run(s, end, end, cur_);
    if (!escaper.valid()) return YYJSON_WRITE_ERROR_INVALID_STRING;
    *cur_++ = '"';
    return YYJSON_WRITE_SUCCESS;
}

inline char *indent(char *o, size_t depth) {
    *o++ = '\n';
    std::memset(o, ' ', depth * 4);
    return o + depth * 4;
}

template <bool Pretty>
yyjson_write_code writer::write(const yyjson_mut_val *v) {
    // The walk keeps its state in locals: stores through the output pointer
    // could otherwise alias it and force reloads.
    char *o = cur_;
    char *lim = end_;
    auto room = [&](size_t n) {
        if ((size_t)(lim - o) >= n) return true;
        cur_ = o;
        bool ok = grow(n);
        o = cur_;
        lim = end_;
        return ok;
    };
    auto string = [&](const yyjson_mut_val *str) {
        cur_ = o;
        yyjson_write_code code = write_string(str);
        o = cur_;
        lim = end_;
        return code;
    };
    size_t depth = 0;  // open containers; the innermost one is top
    frame top{};
    for (;;) {
        // Room for a scalar, or a bracket and the next line's indentation.
        if (!room(max_scalar_size + (Pretty ? depth * 4 + 8 : 0)))
            return YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
        bool done = true;  // v is complete once written here
        switch (tag_of(v)) {
            case YYJSON_TYPE_NULL:
                std::memcpy(o, "null", 4);
                o += 4;
                break;
            case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE:
                std::memcpy(o, "true", 4);
                o += 4;
                break;
            case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE:
                std::memcpy(o, "false", 5);
                o += 5;
                break;
            case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT:
                o = write_uint(o, v->uni.u64);
                break;
            case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT:
                o = write_sint(o, v->uni.i64);
                break;
            case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL:
                if (!std::isfinite(v->uni.f64)) return YYJSON_WRITE_ERROR_NAN_OR_INF;
                o = write_real(o, v->uni.f64);
                break;
            case YYJSON_TYPE_STR:
            case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC:
                if (yyjson_write_code code = string(v)) return code;
                break;
            case YYJSON_TYPE_ARR:
            case YYJSON_TYPE_OBJ: {
                bool obj = type_of(v) == YYJSON_TYPE_OBJ;
                if (len_of(v) == 0) {
                    std::memcpy(o, obj ? "{}" : "[]", 2);
                    o += 2;
                    break;
                }
                *o++ = obj ? '{' : '[';
                if (depth && !save_frame(depth - 1, top))
                    return YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
                ++depth;
                // An object's walk starts at its last value, whose next is the
                // first key.
                top = {obj ? last_of(v)->next : last_of(v), len_of(v), obj};
                done = false;
                break;
            }
            default:
                return YYJSON_WRITE_ERROR_INVALID_VALUE_TYPE;
        }
        if (done) {
            // Close every container this value completes.
            for (;;) {
                if (depth == 0) {
                    cur_ = o;
                    return room(1) ? YYJSON_WRITE_SUCCESS : YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
                }
                if (!room(Pretty ? depth * 4 + 8 : 2)) return YYJSON_WRITE_ERROR_MEMORY_ALLOCATION;
                if (top.left) break;
                if (Pretty) o = indent(o, depth - 1);
                *o++ = top.obj ? '}' : ']';
                if (--depth) top = stack_[depth - 1];
            }
            *o++ = ',';
        }
        // Start the next item of the innermost container.
        if (Pretty) o = indent(o, depth);
        v = top.cur->next;
        --top.left;
        if (top.obj) {
            // Short plain keys are copied here; the rest take the full path.
            const auto *key = (const unsigned char *)v->uni.str;
            size_t n = len_of(v), i = 0;
            bool copied = n <= 16 && room(n + 4);
            if (copied) {
                while (i < n && key[i] < 0x80 && !escapes[key[i]].len) {
                    o[1 + i] = (char)key[i];
                    ++i;
                }
                copied = i == n;
            }
            if (copied) {
                o[0] = '"';
                o[n + 1] = '"';
                o += n + 2;
            } else if (yyjson_write_code code = string(v)) {
                return code;
            }
            v = v->next;
            *o++ = ':';
            if (Pretty) *o++ = ' ';
        }
        top.cur = v;
    }
}

const char *message_of(yyjson_write_code code) {
    switch (code) {
        case YYJSON_WRITE_ERROR_NAN_OR_INF:
            return msg_nan_inf;
        case YYJSON_WRITE_ERROR_INVALID_STRING:
            return msg_utf8;
        case YYJSON_WRITE_ERROR_INVALID_VALUE_TYPE:
            return msg_type;
        default:
            return msg_memory;
    }
}

}  // namespace

extern "C" char *yyjson_mut_val_write_opts(const yyjson_mut_val *val, yyjson_write_flag flg,
                                           const yyjson_alc *, size_t *len, yyjson_write_err *err) {
    if (len) *len = 0;
    yyjson_write_code code = YYJSON_WRITE_ERROR_INVALID_PARAMETER;
    const char *msg = msg_null;
    if (val) {
        writer w;
        code = (flg & YYJSON_WRITE_PRETTY) ? w.write<true>(val) : w.write<false>(val);
        if (code == YYJSON_WRITE_SUCCESS) {
            if (err) *err = yyjson_write_err{0, nullptr};
            return w.release(len);
        }
        msg = message_of(code);
    }
    if (err) *err = yyjson_write_err{code, msg};
    return nullptr;
}
