// Reading and writing JSON text, and equality.
#include <kestrune/core/detail/yyjson.hpp>
#include <kestrune/core/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <istream>

namespace kestrune {

namespace {

// Releases the writer's buffer, which is allocated through the default allocator (the nullptr
// passed to the writer), with std::free.
struct free_deleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

// Negative integers print with a sign; the rest by their unsigned bits.
bool is_negative(yyjson_mut_val* integer) {
    // For example, -1 stored as a signed integer is negative, while 18446744073709551615 stored as
    // an unsigned integer is not, even though both have the same bits.
    return yyjson_mut_is_sint(integer) && yyjson_mut_get_sint(integer) < 0;
}

// Compares lengths before bytes, and skips memcmp when both strings are empty.
bool same_bytes(yyjson_mut_val* a, yyjson_mut_val* b) {
    size_t len = yyjson_mut_get_len(a);
    return len == yyjson_mut_get_len(b) &&
           (len == 0 || std::memcmp(yyjson_mut_get_str(a), yyjson_mut_get_str(b), len) == 0);
}

// Reals as their text would compare them, with every NaN alike.
bool same_real(double a, double b) {
    // Any NaN equals any NaN, while 0.0 and -0.0 differ because their sign bits differ, just as
    // their texts do.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

yyjson_type type_of(yyjson_mut_val* val) {
    // A null pointer counts as JSON null.
    return val ? yyjson_mut_get_type(val) : YYJSON_TYPE_NULL;
}

// Member by member, for values that have no text. Walks with its own stack, so depth is
// unbounded.
bool structurally_equal(yyjson_mut_val* a, yyjson_mut_val* b) {
    // Holds the pairs still to compare. They are popped last-in first-out, so the order of visits
    // is not document order, but every pair is checked before true is returned.
    std::vector<std::pair<yyjson_mut_val*, yyjson_mut_val*>> pending{{a, b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        yyjson_type type = type_of(x);
        if (type != type_of(y)) return false;
        switch (type) {
            case YYJSON_TYPE_NULL:
                break;
            case YYJSON_TYPE_BOOL:
                if (yyjson_mut_get_bool(x) != yyjson_mut_get_bool(y)) return false;
                break;
            case YYJSON_TYPE_NUM:
                // A real never equals an integer, so 1.0 and 1 compare unequal.
                if (yyjson_mut_is_real(x) || yyjson_mut_is_real(y)) {
                    if (!yyjson_mut_is_real(x) || !yyjson_mut_is_real(y) ||
                        !same_real(yyjson_mut_get_real(x), yyjson_mut_get_real(y))) {
                        return false;
                    }
                } else if (is_negative(x) != is_negative(y) ||
                           yyjson_mut_get_uint(x) != yyjson_mut_get_uint(y)) {
                    return false;
                }
                break;
            case YYJSON_TYPE_STR:
                if (!same_bytes(x, y)) return false;
                break;
            case YYJSON_TYPE_ARR: {
                if (yyjson_mut_arr_size(x) != yyjson_mut_arr_size(y)) return false;
                yyjson_mut_arr_iter xi, yi;
                yyjson_mut_arr_iter_init(x, &xi);
                yyjson_mut_arr_iter_init(y, &yi);
                while (yyjson_mut_val* xe = yyjson_mut_arr_iter_next(&xi)) {
                    // The sizes are already equal, so yi runs out exactly when xi does.
                    pending.emplace_back(xe, yyjson_mut_arr_iter_next(&yi));
                }
                break;
            }
            case YYJSON_TYPE_OBJ: {
                if (yyjson_mut_obj_size(x) != yyjson_mut_obj_size(y)) return false;
                yyjson_mut_obj_iter xi, yi;
                yyjson_mut_obj_iter_init(x, &xi);
                yyjson_mut_obj_iter_init(y, &yi);
                // Members are paired by position, so two objects with the same members in a
                // different order compare unequal.
                while (yyjson_mut_val* xk = yyjson_mut_obj_iter_next(&xi)) {
                    yyjson_mut_val* yk = yyjson_mut_obj_iter_next(&yi);
                    if (!same_bytes(xk, yk)) return false;
                    pending.emplace_back(yyjson_mut_obj_iter_get_val(xk),
                                         yyjson_mut_obj_iter_get_val(yk));
                }
                break;
            }
            default:
                // Any other value type makes the two values unequal.
                return false;
        }
    }
    return true;
}

}  // namespace

json json::parse(std::string_view text) {
    yyjson_read_err err{};
    // With no flags the reader does not change its input.
    yyjson_doc* read = yyjson_read_opts(const_cast<char*>(text.data()), text.size(),
                                        YYJSON_READ_NOFLAG, nullptr, &err);
    // Reports the reader's message behind a fixed prefix.
    if (!read) throw parse_error(std::string("json::parse: ") + (err.msg ? err.msg : ""));
    yyjson_mut_doc* copy = yyjson_doc_mut_copy(read, nullptr);
    // The immutable document is freed as soon as the copy exists, because the root is taken from
    // the copy.
    yyjson_doc_free(read);
    if (!copy) throw parse_error("json::parse: failed to create mutable copy");
    std::shared_ptr<yyjson_mut_doc> doc = adopt_doc(copy);
    yyjson_mut_val* root = yyjson_mut_doc_get_root(copy);
    return json(std::move(doc), root);
}

json json::parse(std::istream& in) {
    std::string text;
    // A stream with no buffer yields empty text, which the reader rejects with a parse_error.
    if (std::streambuf* buf = in.rdbuf()) {
        char chunk[1 << 16];
        for (;;) {
            std::streamsize n = 0;
            // A file buffer throws on a read error (a directory opened as a file, say), whatever
            // the stream's exception mask.
            try {
                // sgetn reads from the buffer directly, so the stream's state flags play no part.
                // A return of 0 marks the end of the data.
                n = buf->sgetn(chunk, sizeof chunk);
            } catch (const std::ios_base::failure& e) {
                throw parse_error(std::string("json::parse: cannot read the stream: ") + e.what());
            }
            if (n == 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    return parse(text);
}

std::string json::dump(int indent) const {
    if (!val_) return "null";
    // Only the sign of indent matters: any positive value gives the same pretty output, and zero
    // or below gives compact output.
    yyjson_write_flag flags = indent > 0 ? YYJSON_WRITE_PRETTY : YYJSON_WRITE_NOFLAG;
    size_t len = 0;
    std::unique_ptr<char, free_deleter> text(
        yyjson_mut_val_write_opts(val_, flags, nullptr, &len, nullptr));
    // A write failure yields an empty string, which operator== treats as having no text.
    if (!text) return {};
    return std::string(text.get(), len);
}

bool json::operator==(const json& other) const {
    // Compares the compact texts, so member order and the difference between 1 and 1.0 both count.
    std::string mine = dump(-1);
    std::string theirs = other.dump(-1);
    // When either side could not be written, as with a NaN or an infinity, the comparison falls
    // back to walking both trees.
    if (mine.empty() || theirs.empty()) return structurally_equal(val_, other.val_);
    return mine == theirs;
}

}  // namespace kestrune
