// kestrune::json: a handle onto one value inside a shared mutable yyjson document.
//
// There are three kinds of handle, fixed when the handle is made:
//   - an owner (value constructors, copies, parse, get<json>) holds a document of its own; a
//     null owner takes one only when it is first changed, so a null costs no allocation;
//   - a view (const element access, iterator dereference) shares the document of the handle it
//     was taken from;
//   - a reference (non-const element access) shares the document and remembers the container
//     slot it designates, so that assigning to it stores into that slot.
//
// Assigning to an owner or view replaces its value (copy forms copy deeply; move forms from an
// owner or view take over its document). Assigning to a reference stores a deep copy into its
// container slot and leaves the source unchanged.
//
// No locks are taken. Handles on one document may be copied and destroyed on different threads,
// and reading through const handles (copying included) never writes to the document; handles
// that share a document are otherwise used from one thread at a time while any of them writes.
#pragma once

#include <kestrune/core/export.hpp>
#include <kestrune/core/json_config.hpp>

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The two yyjson types that the signatures below name, declared as yyjson declares them, so that
// an application may include a yyjson of its own before or after this header, or none.
typedef struct yyjson_mut_doc yyjson_mut_doc;
typedef struct yyjson_mut_val yyjson_mut_val;

namespace kestrune {

namespace detail {
struct json_internals;

// A plain value built in doc as the value constructors of json take it; NULL when doc cannot
// grow, and for a string view without data.
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, std::nullptr_t);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, bool b);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, int n);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, long n);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, long long n);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, unsigned int n);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, unsigned long n);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, unsigned long long n);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, float x);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, double x);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, const char* s);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, const std::string& s);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, std::string_view s);
KESTRUNE_API yyjson_mut_val* make_json_value(yyjson_mut_doc* doc,
                                             const std::vector<std::string>& strings);

// What a value constructor other than the copy, move and list ones takes, picked as that
// constructor would be.
template <class T>
concept json_plain_value = requires(yyjson_mut_doc* doc, T&& value) {
    make_json_value(doc, std::forward<T>(value));
};

}  // namespace detail

class KESTRUNE_API json {
  public:
    class exception : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };
    // Text that is not JSON.
    class parse_error : public exception {
      public:
        using exception::exception;
    };
    // An access or conversion of the wrong kind.
    class type_error : public exception {
      public:
        using exception::exception;
    };
    // A missing key or an index beyond the end.
    class out_of_range : public exception {
      public:
        using exception::exception;
    };

    // Selects the reference constructors.
    struct ref_tag {};

    class iterator;

    // Value constructors: each makes a new document whose root is the value.
    json();
    json(std::nullptr_t);
    json(bool b);
    json(int n);
    json(long n);
    json(long long n);
    json(unsigned int n);
    json(unsigned long n);
    json(unsigned long long n);
    json(float x);
    json(double x);
    json(const char* s);  // a null pointer gives ""
    json(const std::string& s);
    json(std::string_view s);  // a view with a null data pointer gives no value
    json(const std::vector<std::string>& strings);
    // An object when the list is non-empty and every element is a two-item array whose first
    // item is a string (duplicate keys kept, in order); otherwise an array.
    json(std::initializer_list<json> list);

    // An owner holding a deep copy of the source's value (JSON null when it has none).
    json(const json& other);
    // Takes everything over, the reference information included.
    json(json&& other) noexcept
        : doc_(std::move(other.doc_)),
          val_(std::exchange(other.val_, nullptr)),
          parent_(std::exchange(other.parent_, nullptr)),
          is_index_(std::exchange(other.is_index_, false)),
          key_(std::move(other.key_)),
          index_(std::exchange(other.index_, 0)) {
        other.key_.clear();
    }
    // A view of val inside doc.
    json(std::shared_ptr<yyjson_mut_doc> doc, yyjson_mut_val* val) noexcept
        : doc_(std::move(doc)), val_(val) {}
    // A reference to the member `key` of parent; val is its current value (may be null).
    json(ref_tag, std::shared_ptr<yyjson_mut_doc> doc, yyjson_mut_val* val, yyjson_mut_val* parent,
         std::string key) noexcept
        : doc_(std::move(doc)), val_(val), parent_(parent), key_(std::move(key)) {}
    // A reference to element `index` of parent; val is its current value (may be null).
    json(ref_tag, std::shared_ptr<yyjson_mut_doc> doc, yyjson_mut_val* val, yyjson_mut_val* parent,
         size_t index) noexcept
        : doc_(std::move(doc)), val_(val), parent_(parent), is_index_(true), index_(index) {}

    ~json() = default;

    json& operator=(const json& other) &;
    json& operator=(json&& other) &;
    // For assignments to the temporary that element access returns.
    json& operator=(const json& other) &&;
    json& operator=(json&& other) &&;
    // A plain value gives the same result as assigning json(value), but is built straight in
    // the slot a reference designates instead of in a document of its own that is then copied.
    template <detail::json_plain_value T>
    json& operator=(T&& value) & {
        assign_plain(std::forward<T>(value));
        return *this;
    }
    template <detail::json_plain_value T>
    json& operator=(T&& value) && {
        assign_plain(std::forward<T>(value));
        return *this;
    }

    static json object();
    static json array();
    // Always an array, also for a list of pairs.
    static json array(std::initializer_list<json> list);
    // A new empty document, freed with its last share.
    static std::shared_ptr<yyjson_mut_doc> make_doc();

    // Designates val and makes it the document's root.
    void reset_to(yyjson_mut_val* val);
    // Gives a handle without a document (a null owner, or a moved-from handle) a new document
    // holding JSON null.
    void ensure_own_doc();
    // Stores a deep copy of source's value into the slot this reference designates and then
    // designates the stored value. Does nothing for a handle that is no reference.
    void write_through(const json& source);

    bool is_null() const;  // JSON null or no value
    bool is_boolean() const;
    bool is_number() const;
    bool is_number_integer() const;
    bool is_number_unsigned() const;
    bool is_number_float() const;
    bool is_string() const;
    bool is_array() const;
    bool is_object() const;
    bool is_primitive() const;  // boolean, number or string

    // A string's byte length, an array's or object's member count, otherwise 0.
    size_t size() const;
    bool empty() const { return size() == 0; }

    // Non-const access by key turns null into an object and appends a missing member as null
    // at once. Non-const access by index never creates anything. Keys given as a null pointer
    // are "".
    //
    // Access by index i walks i elements from the front, and writing through an index
    // reference walks again; a key is found by scanning the members. So a loop over an array's
    // positions takes time in the square of its length: loop with the iterators instead.
    json operator[](const char* key);
    json operator[](const std::string& key);
    json operator[](size_t index);
    template <std::integral I>
    json operator[](I index) {
        return (*this)[static_cast<size_t>(index)];
    }
    // A view of the first member with the key or of the element; a new null owner when missing.
    json operator[](const char* key) const;
    json operator[](const std::string& key) const;
    json operator[](size_t index) const;
    template <std::integral I>
    json operator[](I index) const {
        return (*this)[static_cast<size_t>(index)];
    }

    // As element access, but throwing type_error or out_of_range instead of creating.
    json at(const char* key);
    json at(const std::string& key);
    json at(size_t index);
    template <std::integral I>
    json at(I index) {
        return at(static_cast<size_t>(index));
    }
    json at(const char* key) const;
    json at(const std::string& key) const;
    json at(size_t index) const;
    template <std::integral I>
    json at(I index) const {
        return at(static_cast<size_t>(index));
    }
    // Constant time, as size() is. Writing through the reference back() gives walks the array.
    json front();
    json front() const;
    json back();
    json back() const;

    bool contains(const char* key) const;
    bool contains(const std::string& key) const;
    iterator find(const char* key) const;
    iterator find(const std::string& key) const;

    // Appends a deep copy of value (null when it has none); turns null into an array first.
    void push_back(const json& value);
    void push_back(json&& value);
    // As push_back(json(value)), with the value built straight in this document.
    template <detail::json_plain_value T>
    void push_back(T&& value) {
        yyjson_mut_val* array = array_to_append_to();
        append_built(array, detail::make_json_value(doc_.get(), std::forward<T>(value)));
    }

    // T is json, bool, int, unsigned int, long, unsigned long, long long, unsigned long long,
    // double, float, std::string or std::vector<std::string>. Integer forms take an integer's
    // low bits and truncate a real toward zero (saturating outside the range, NaN gives 0).
    template <class T>
    T get() const;

    // Strict standard JSON; throws parse_error.
    static json parse(std::string_view text);
    static json parse(std::istream& in);
    // Compact text for indent <= 0, four spaces per level otherwise; "" when a value cannot be
    // written (NaN, infinity, invalid UTF-8).
    std::string dump(int indent) const;
    // Equal compact texts; values that cannot be written are compared member by member.
    bool operator==(const json& other) const;

    // Iteration walks a snapshot of the members taken by begin().
    iterator begin() const;
    iterator end() const;

  private:
    friend struct detail::json_internals;

    // The object a member is appended to, after turning null into an object; throws type_error
    // for anything else.
    yyjson_mut_val* object_to_add_to();
    // Appends built (made in this document after object_to_add_to) under key, without looking
    // for a member of that name, and gives it back. Throws std::bad_alloc when built is NULL or
    // the key cannot be stored.
    yyjson_mut_val* add_built_member(yyjson_mut_val* object, std::string_view key,
                                     yyjson_mut_val* built);
    // A deep copy of value's value made in this document, or JSON null when it has none; NULL
    // when the document cannot grow.
    yyjson_mut_val* copy_here(const json& value);
    // Shares out doc, freeing it with the last share (also when the share cannot be made).
    static std::shared_ptr<yyjson_mut_doc> adopt_doc(yyjson_mut_doc* doc);
    // An array of deep copies of the elements that have a value.
    static yyjson_mut_val* array_of(yyjson_mut_doc* doc, std::initializer_list<json> list);
    json key_ref(const char* key, size_t len);
    json key_view(const char* key, size_t len) const;
    json key_at(const char* key, size_t len);
    json key_at_view(const char* key, size_t len) const;
    bool has_key(const char* key, size_t len) const;
    iterator find_key(const char* key, size_t len) const;
    void assign_copy(const json& other);
    void assign_move(json&& other);
    template <class T>
    void assign_plain(T&& value) {
        if (parent_) {
            if (doc_) store_built(detail::make_json_value(doc_.get(), std::forward<T>(value)));
            return;
        }
        std::shared_ptr<yyjson_mut_doc> doc = make_doc();
        yyjson_mut_val* built = detail::make_json_value(doc.get(), std::forward<T>(value));
        doc_ = std::move(doc);
        reset_to(built);
    }
    // Stores a value built in this reference's document into its slot (JSON null when built is
    // NULL), as write_through stores a copy.
    void store_built(yyjson_mut_val* built);
    // The array push_back appends to, after turning null into an array; throws type_error for
    // anything else.
    yyjson_mut_val* array_to_append_to();
    // Appends a value built in this document (JSON null when built is NULL); the appended
    // value, or NULL when the document cannot grow.
    yyjson_mut_val* append_built(yyjson_mut_val* array, yyjson_mut_val* built);
    // Puts a value that lies in no container into this reference's slot.
    void store_in_parent(yyjson_mut_val* fresh);
    // Replaces a JSON null by a fresh container, stored into the parent slot for a reference.
    void become(yyjson_mut_val* container);

    bool as_bool() const;
    int as_int() const;
    long long as_long_long() const;
    unsigned long long as_unsigned_long_long() const;
    double as_double() const;
    float as_float() const;
    std::string as_string() const;
    std::vector<std::string> as_strings() const;

    std::shared_ptr<yyjson_mut_doc> doc_;
    yyjson_mut_val* val_ = nullptr;
    yyjson_mut_val* parent_ = nullptr;
    bool is_index_ = false;
    std::string key_;
    size_t index_ = 0;
};

// Walks the members (or elements) that the container held when begin() was called.
class json::iterator {
  public:
    // A view of the current element; a new null owner at the end.
    json operator*() const;
    json value() const { return **this; }
    // The current member's key; "" for arrays, at the end, or for a key that is no string.
    std::string key() const;

    iterator& operator++() {
        if (!at_end_ && ++pos_ >= values_.size()) at_end_ = true;
        return *this;
    }
    // Same container, and both at the end or at the same position.
    bool operator==(const iterator& other) const {
        return container_ == other.container_ &&
               ((at_end_ && other.at_end_) || (pos_ == other.pos_ && at_end_ == other.at_end_));
    }

  private:
    friend class json;

    std::shared_ptr<yyjson_mut_doc> doc_;
    yyjson_mut_val* container_ = nullptr;
    std::vector<yyjson_mut_val*> keys_;
    std::vector<yyjson_mut_val*> values_;
    size_t pos_ = 0;
    bool is_object_ = false;
    bool at_end_ = true;
};

namespace detail {

// The types that json::get<T> converts to.
template <class T>
inline constexpr bool json_get_supports =
    std::is_same_v<T, json> || std::is_same_v<T, bool> || std::is_same_v<T, int> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, long> ||
    std::is_same_v<T, unsigned long> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned long long> || std::is_same_v<T, double> ||
    std::is_same_v<T, float> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::vector<std::string>>;

// Views of text, which no conversion hands out: the text belongs to the document.
template <class T>
inline constexpr bool json_text_view = std::is_same_v<T, std::string_view> ||
                                       std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// False for every T: a static_assert on it names T in the compiler's note.
template <class>
inline constexpr bool json_unsupported_type = false;

}  // namespace detail

template <class T>
T json::get() const {
    if constexpr (std::is_same_v<T, json>) {
        return json(*this);
    } else if constexpr (std::is_same_v<T, bool>) {
        return as_bool();
    } else if constexpr (std::is_same_v<T, int>) {
        return as_int();
    } else if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, long>) {
        return static_cast<T>(as_long_long());
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        return static_cast<unsigned int>(as_long_long());
    } else if constexpr (std::is_same_v<T, unsigned long long> ||
                         std::is_same_v<T, unsigned long>) {
        return static_cast<T>(as_unsigned_long_long());
    } else if constexpr (std::is_same_v<T, double>) {
        return as_double();
    } else if constexpr (std::is_same_v<T, float>) {
        return as_float();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return as_string();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return as_strings();
    } else if constexpr (detail::json_text_view<T>) {
        static_assert(detail::json_unsupported_type<T>,
                      "json::get<T>: text is read as std::string: write get<std::string>()");
    } else {
        static_assert(detail::json_unsupported_type<T>,
                      "json::get<T>: no conversion to this T: use json, bool, int, unsigned int, "
                      "long, unsigned long, long long, unsigned long long, double, float, "
                      "std::string or std::vector<std::string>");
    }
}

// The current member as (key, view of value).
inline std::pair<std::string, json> key_value_pair(const json::iterator& it) {
    return {it.key(), it.value()};
}

// The member `key` of obj converted to T, or fallback when obj is no object, the member is
// missing or null, or the conversion throws.
template <class T>
T json_value_or(const json& obj, const std::string& key, const T& fallback) {
    if constexpr (detail::json_text_view<T>) {
        static_assert(detail::json_unsupported_type<T>,
                      "json_value_or: text is read as std::string: give the fallback as a "
                      "std::string or a string literal");
        return fallback;
    } else if constexpr (!detail::json_get_supports<T>) {
        static_assert(detail::json_unsupported_type<T>,
                      "json_value_or: the fallback's type is no json::get<T> type: use json, bool, "
                      "int, unsigned int, long, unsigned long, long long, unsigned long long, "
                      "double, float, std::string or std::vector<std::string>");
        return fallback;
    } else {
        if (!obj.is_object()) return fallback;
        json member = obj[key];
        if (member.is_null()) return fallback;
        try {
            return member.get<T>();
        } catch (...) {
            return fallback;
        }
    }
}

inline std::string json_value_or(const json& obj, const std::string& key, const char* fallback) {
    return json_value_or<std::string>(obj, key, fallback ? fallback : "");
}

}  // namespace kestrune
