// Test-side decoder for the JSON-lines vector files. Independent of the JSON
// code under test: a small recursive parser into a plain tree, plus base64.
#ifndef KESTRUNE_TESTS_COMPAT_VECTOR_FILE_HPP
#define KESTRUNE_TESTS_COMPAT_VECTOR_FILE_HPP

#include <charconv>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// A parsed JSON value as a plain tree, where type says which fields count. Objects keep keys and
// items in source order, duplicates included, and numbers keep their text instead of a converted
// value.
struct vector_node {
    enum class kind { null, boolean, number, string, array, object };

    kind type = kind::null;
    bool boolean = false;
    std::string text;                // a string's bytes (UTF-8) or a number's spelling
    std::vector<vector_node> items;  // array elements, or object values
    std::vector<std::string> keys;   // object keys, parallel to items

    bool is_null() const { return type == kind::null; }

    // The value of the first member named key, or nullptr.
    const vector_node* find(std::string_view key) const {
        // A linear scan, so with duplicate keys the earliest one wins. On arrays and scalars keys
        // is empty and the result is nullptr.
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &items[i];
        return nullptr;
    }
    const vector_node& operator[](std::string_view key) const {
        const vector_node* n = find(key);
        if (!n) throw std::runtime_error("vector has no member '" + std::string(key) + "'");
        return *n;
    }
    // Accepts only a number whose whole spelling is decimal digits that fit in 64 bits. "42" gives
    // 42, while "-1", "+5", "4.0" and "1e3" throw, and so does 18446744073709551616, which is out
    // of range.
    std::uint64_t as_uint() const {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (type != kind::number || ec != std::errc() || p != text.data() + text.size())
            throw std::runtime_error("vector value is not an unsigned number: " + text);
        return v;
    }
};

namespace vector_detail {

// A recursive-descent reader over one line. pos is the byte offset of the next unread character,
// and every error throws runtime_error quoting that offset.
struct parser {
    std::string_view in;
    size_t pos = 0;

    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("bad vector line at ") + std::to_string(pos) + ": " +
                                 what);
    }
    void skip_ws() {
        while (pos < in.size() &&
               (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r'))
            ++pos;
    }
    char peek() {
        skip_ws();
        if (pos >= in.size()) fail("unexpected end");
        return in[pos];
    }
    void expect(char c) {
        if (peek() != c) fail("unexpected character");
        ++pos;
    }
    // Skips no whitespace first: value calls it only after peek has done so and has checked the
    // first letter.
    void literal(std::string_view word) {
        if (in.substr(pos, word.size()) != word) fail("bad literal");
        pos += word.size();
    }
    // Reads exactly four hex digits in either case: "00e9" gives 0xE9.
    unsigned hex4() {
        if (pos + 4 > in.size()) fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = in[pos++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                fail("bad hex digit");
        }
        return v;
    }
    // Encodes a code point as one to four UTF-8 bytes, chosen by range. 0x41 gives 41, 0xE9 gives
    // C3 A9, and 0x1F600 gives F0 9F 98 80.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (pos >= in.size()) fail("unterminated string");
            char c = in[pos++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos >= in.size()) fail("unterminated escape");
            switch (char e = in[pos++]) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && in.substr(pos, 2) == "\\u") {
                        pos += 2;
                        unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("bad low surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    fail("bad escape");
            }
        }
    }
    // Dispatches on the first non-blank character, and objects and arrays recurse. An empty {} or
    // [] is closed right after its opening bracket. The comma form `return ++pos, n` steps past
    // the closing bracket, then returns n.
    vector_node value() {
        vector_node n;
        char c = peek();
        if (c == '{') {
            n.type = vector_node::kind::object;
            ++pos;
            if (peek() == '}') return ++pos, n;
            for (;;) {
                n.keys.push_back(string());
                expect(':');
                n.items.push_back(value());
                if (peek() == '}') return ++pos, n;
                expect(',');
            }
        }
        if (c == '[') {
            n.type = vector_node::kind::array;
            ++pos;
            if (peek() == ']') return ++pos, n;
            for (;;) {
                n.items.push_back(value());
                if (peek() == ']') return ++pos, n;
                expect(',');
            }
        }
        if (c == '"') {
            n.type = vector_node::kind::string;
            n.text = string();
        } else if (c == 't' || c == 'f') {
            n.type = vector_node::kind::boolean;
            n.boolean = c == 't';
            literal(n.boolean ? "true" : "false");
        } else if (c == 'n') {
            // Only the spelling is checked here; type keeps its default kind::null.
            literal("null");
        } else {
            // Any run of sign, digit, point and exponent characters becomes the number's text as
            // written, and readers such as as_uint check it when it is read.
            n.type = vector_node::kind::number;
            size_t start = pos;
            while (pos < in.size() &&
                   std::string_view("+-.eE0123456789").find(in[pos]) != std::string_view::npos)
                ++pos;
            if (pos == start) fail("unexpected character");
            n.text = std::string(in.substr(start, pos - start));
        }
        return n;
    }
};

}  // namespace vector_detail

// The line must hold exactly one value; anything but whitespace after it throws "trailing
// content".
inline vector_node parse_vector_line(std::string_view line) {
    vector_detail::parser p{line};
    vector_node n = p.value();
    p.skip_ws();
    if (p.pos != line.size()) p.fail("trailing content");
    return n;
}

// Every non-empty line of the file, in order.
inline std::vector<vector_node> read_vector_file(const std::string& path) {
    // Binary mode leaves a '\r' at the end of each CRLF line. That '\r' counts as blank both in
    // the emptiness test below and in the parser's whitespace skip, so such lines still parse.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open vector file " + path);
    std::vector<vector_node> lines;
    std::string line;
    while (std::getline(file, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            lines.push_back(parse_vector_line(line));
    return lines;
}

// Collects 6 bits per character of the + and / alphabet and emits a byte whenever 8 are gathered.
// Four characters carry 24 bits, so they give three bytes, and fewer than 8 bits left at the end
// are dropped.
inline std::string base64_decode(std::string_view in) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        // Decoding stops at the first '=', so padding and anything after it are ignored. Any other
        // character outside the alphabet, whitespace included, throws.
        if (c == '=') break;
        int v = sextet(c);
        if (v < 0) throw std::runtime_error("bad base64 character");
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        // acc only grows leftwards and may wrap, but only its low bits + 8 bits are read, and
        // wrapping leaves those intact. Bit counts per character: 6, then 12 (emit, 4 left), 10
        // (emit, 2 left), 8 (emit, 0 left).
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace kestrune::testing

#endif
