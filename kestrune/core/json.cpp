/*
 * Implements the json handle over yyjson mutable documents. An owner holds a shared_ptr to its
 * document and a value pointer kept as that document's root. A reference from the non-const
 * operator[], at or back also records its parent container and a key or index; assigning to it
 * writes a fresh value into the parent instead of rebinding. Null owners designate one
 * process-wide null until their first change, when ensure_own_doc gives them a document. The
 * doc_deleter in each document's control block keeps documents linked in by append_taken_member
 * alive and lets take_linked hand them back. Numeric reads truncate and saturate rather than
 * overflow.
 */
#include <kestrune/core/json.hpp>

#include <kestrune/core/detail/json_copy.hpp>
#include <kestrune/core/detail/json_internals.hpp>
#include <kestrune/core/detail/yyjson.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace kestrune {

namespace {

struct doc_deleter {
    void operator()(yyjson_mut_doc* doc) const noexcept { yyjson_mut_doc_free(doc); }
    // Documents holding values linked into this one, freed after it.
    std::vector<std::shared_ptr<yyjson_mut_doc>> taken;
    // Whether a value was built into this document while it held linked ones: the value may
    // have gone into a linked one, which then needs this document to live.
    bool built_among_links = false;
};

// Notes that a value built in doc is being stored in one of its containers.
void note_built(const std::shared_ptr<yyjson_mut_doc>& doc) {
    // get_deleter gives null for an empty pointer or one made without doc_deleter, so each caller
    // checks keeper.
    doc_deleter* keeper = std::get_deleter<doc_deleter>(doc);
    // Only a document that already holds linked ones is marked.
    if (keeper && !keeper->taken.empty()) keeper->built_among_links = true;
}

// A deep copy of val made in doc, or NULL when doc cannot grow; never recursive.
yyjson_mut_val* deep_copy(yyjson_mut_doc* doc, yyjson_mut_val* val) {
#if KESTRUNE_YYJSON_OWN
    // The own subset's copy already works without recursion, a block of children at a time.
    return yyjson_mut_val_mut_copy(doc, val);
#else
    // An installed yyjson copies recursively, one stack frame per nesting level.
    return detail::copy_without_recursion(doc, val);
#endif
}

// A deep copy of val made in doc, or a new JSON null when there is no value.
yyjson_mut_val* copy_or_null(yyjson_mut_doc* doc, yyjson_mut_val* val) {
    return val ? deep_copy(doc, val) : yyjson_mut_null(doc);
}

// The one JSON null that null owners designate until they are first changed, so that making,
// copying and dropping a null allocates nothing. It lies in a document of its own that lives as
// long as the process and is never written to: every change first gives the handle a document
// (ensure_own_doc), and reading it from any number of threads at once is safe.
yyjson_mut_val* shared_null() {
    // The document, not only its null, is held here, so that it stays reachable to the end.
    static yyjson_mut_doc* const doc = [] {
        // Function-local static initialisation runs once even with many threads; if the lambda
        // throws, the next call runs it again.
        yyjson_mut_doc* made = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val* null = made ? yyjson_mut_null(made) : nullptr;
        if (!null) {
            yyjson_mut_doc_free(made);
            throw std::bad_alloc();
        }
        // The null is made the root so that yyjson_mut_doc_get_root below finds it.
        yyjson_mut_doc_set_root(made, null);
        return made;
    }();
    return yyjson_mut_doc_get_root(doc);
}

// Whether a copy of val is a JSON null: val is one, or there is no value.
bool copies_as_null(yyjson_mut_val* val) {
    return !val || yyjson_mut_is_null(val);
}

// An array of two items whose first item is a string.
bool is_pair(yyjson_mut_val* val) {
    // Used by the initializer-list constructor to decide whether the list spells an object.
    return yyjson_mut_is_arr(val) && yyjson_mut_arr_size(val) == 2 &&
           yyjson_mut_is_str(yyjson_mut_arr_get(val, 0));
}

// Truncates toward zero, saturating at the bounds of T; NaN gives 0.
template <class T>
T truncate_real(double x) {
    using limits = std::numeric_limits<T>;
    // Both bounds are powers of two (or 0), so they are exact as doubles; max() + 1 rounds to
    // the power of two just above max().
    constexpr double low = static_cast<double>(limits::min());
    // For int, high is 2147483648.0: 3e9 gives INT_MAX and -3e9 gives INT_MIN; for unsigned types
    // low is 0, so -2.5 gives 0.
    constexpr double high = static_cast<double>(limits::max()) + 1.0;
    if (std::isnan(x)) return 0;
    if (x <= low) return limits::min();
    if (x >= high) return limits::max();
    // Inside (low, high) truncation lands in range, so the cast is defined.
    return static_cast<T>(x);
}

}  // namespace

// ---- plain values ---------------------------------------------------------------------------

namespace detail {

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, std::nullptr_t) {
    return yyjson_mut_null(doc);
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, bool b) {
    return yyjson_mut_bool(doc, b);
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, int n) {
    // int and long widen to long long and are stored signed; the unsigned overloads below widen
    // the same way and are stored unsigned.
    return make_json_value(doc, static_cast<long long>(n));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, long n) {
    return make_json_value(doc, static_cast<long long>(n));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, long long n) {
    return yyjson_mut_sint(doc, static_cast<int64_t>(n));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, unsigned int n) {
    return make_json_value(doc, static_cast<unsigned long long>(n));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, unsigned long n) {
    return make_json_value(doc, static_cast<unsigned long long>(n));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, unsigned long long n) {
    return yyjson_mut_uint(doc, static_cast<uint64_t>(n));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, float x) {
    return make_json_value(doc, static_cast<double>(x));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, double x) {
    return yyjson_mut_real(doc, x);
}

// A null pointer gives "".
yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, const char* s) {
    return make_json_value(doc, s ? std::string_view(s) : std::string_view("", 0));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, const std::string& s) {
    return make_json_value(doc, std::string_view(s));
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, std::string_view s) {
    // yyjson_mut_strncpy copies the bytes into doc by length, so embedded NULs are kept and s need
    // not outlive the call.
    return yyjson_mut_strncpy(doc, s.data(), s.size());
}

yyjson_mut_val* make_json_value(yyjson_mut_doc* doc, const std::vector<std::string>& strings) {
    yyjson_mut_val* arr = yyjson_mut_arr(doc);
    for (const std::string& s : strings) {
        yyjson_mut_arr_append(arr, yyjson_mut_strncpy(doc, s.data(), s.size()));
    }
    return arr;
}

}  // namespace detail

// ---- documents and construction ------------------------------------------------------------

std::shared_ptr<yyjson_mut_doc> json::make_doc() {
    // A null allocator argument makes yyjson use its default allocator.
    return adopt_doc(yyjson_mut_doc_new(nullptr));
}

std::shared_ptr<yyjson_mut_doc> json::adopt_doc(yyjson_mut_doc* doc) {
    // A failed allocation gives an empty pointer rather than throwing.
    if (!doc) return {};
    // On std::bad_alloc this constructor frees doc through the deleter.
    return std::shared_ptr<yyjson_mut_doc>(doc, doc_deleter{});
}

json::json() : json(nullptr) {}

// A null owner has no doc_ and points at the shared null, so construction allocates nothing.
json::json(std::nullptr_t) : val_(shared_null()) {}

json::json(bool b) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), b));
}

json::json(int n) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), n));
}

json::json(long n) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), n));
}

json::json(long long n) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), n));
}

json::json(unsigned int n) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), n));
}

json::json(unsigned long n) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), n));
}

json::json(unsigned long long n) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), n));
}

json::json(float x) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), x));
}

json::json(double x) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), x));
}

json::json(const char* s) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), s));
}

json::json(const std::string& s) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), s));
}

json::json(std::string_view s) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), s));
}

json::json(const std::vector<std::string>& strings) : doc_(make_doc()) {
    reset_to(detail::make_json_value(doc_.get(), strings));
}

json::json(std::initializer_list<json> list) : doc_(make_doc()) {
    yyjson_mut_doc* doc = doc_.get();
    // An empty list becomes an array; {{"a", 1}, {"b", 2}} becomes {"a": 1, "b": 2}, but {{"a",
    // 1}, 2} becomes [["a", 1], 2] because one element is not a pair.
    bool as_object = list.size() > 0;
    for (const json& element : list) as_object = as_object && is_pair(element.val_);
    if (!as_object) {
        reset_to(array_of(doc, list));
        return;
    }
    yyjson_mut_val* obj = yyjson_mut_obj(doc);
    for (const json& element : list) {
        yyjson_mut_val* key = yyjson_mut_arr_get(element.val_, 0);
        yyjson_mut_val* key_copy =
            yyjson_mut_strncpy(doc, yyjson_mut_get_str(key), yyjson_mut_get_len(key));
        // Key and value are copied into this document; yyjson_mut_obj_add does not check for an
        // existing key, so a repeated name gives two members.
        yyjson_mut_obj_add(obj, key_copy, deep_copy(doc, yyjson_mut_arr_get(element.val_, 1)));
    }
    reset_to(obj);
}

json::json(const json& other) {
    // Null and absent sources share the process-wide null instead of allocating a document.
    if (copies_as_null(other.val_)) {
        val_ = shared_null();
        return;
    }
    doc_ = make_doc();
    reset_to(deep_copy(doc_.get(), other.val_));
}

json json::object() {
    json result;
    result.doc_ = make_doc();
    result.reset_to(yyjson_mut_obj(result.doc_.get()));
    return result;
}

json json::array() {
    json result;
    result.doc_ = make_doc();
    result.reset_to(yyjson_mut_arr(result.doc_.get()));
    return result;
}

json json::array(std::initializer_list<json> list) {
    json result;
    result.doc_ = make_doc();
    result.reset_to(array_of(result.doc_.get(), list));
    return result;
}

yyjson_mut_val* json::array_of(yyjson_mut_doc* doc, std::initializer_list<json> list) {
    yyjson_mut_val* arr = yyjson_mut_arr(doc);
    for (const json& element : list) {
        // Elements with no value are left out, so the array can be shorter than the list; a JSON
        // null is kept.
        if (element.val_) yyjson_mut_arr_append(arr, deep_copy(doc, element.val_));
    }
    return arr;
}

// ---- assignment and write-through ---------------------------------------------------------

json& json::operator=(const json& other) & {
    // The && overloads serve temporaries such as the reference operator[] returns, so j["a"] = 1
    // stores into j.
    if (this != &other) assign_copy(other);
    return *this;
}

json& json::operator=(json&& other) & {
    if (this != &other) assign_move(std::move(other));
    return *this;
}

json& json::operator=(const json& other) && {
    assign_copy(other);
    return *this;
}

json& json::operator=(json&& other) && {
    assign_move(std::move(other));
    return *this;
}

void json::assign_copy(const json& other) {
    // A reference stores into its parent rather than rebinding.
    if (parent_) {
        write_through(other);
        return;
    }
    if (copies_as_null(other.val_)) {
        // Dropping doc_ returns the handle to the shared null without allocating.
        doc_.reset();
        val_ = shared_null();
        return;
    }
    // The copy goes into a new document before doc_ is replaced, so a value taken from inside this
    // handle's own document is copied before that document can be freed.
    std::shared_ptr<yyjson_mut_doc> doc = make_doc();
    yyjson_mut_val* val = copy_or_null(doc.get(), other.val_);
    doc_ = std::move(doc);
    reset_to(val);
}

void json::assign_move(json&& other) {
    // A reference source is copied, never taken over: taking over would make this handle an
    // alias of the source's container.
    if (parent_ || other.parent_) {
        assign_copy(other);
        return;
    }
    doc_ = std::move(other.doc_);
    // The source is left with no document and no value.
    val_ = std::exchange(other.val_, nullptr);
}

void json::write_through(const json& source) {
    // Does nothing for a handle that is no reference or has no document.
    if (!parent_ || !doc_) return;
    // The copy is made in the document shared with the parent, so it lives as long as the
    // container does.
    yyjson_mut_val* stored = copy_or_null(doc_.get(), source.val_);
    if (stored) store_in_parent(stored);
}

void json::store_built(yyjson_mut_val* built) {
    // A failed build stores a JSON null instead.
    yyjson_mut_val* stored = built ? built : yyjson_mut_null(doc_.get());
    if (stored) store_in_parent(stored);
}

void json::store_in_parent(yyjson_mut_val* fresh) {
    note_built(doc_);
    if (is_index_) {
        // An index past the array's end stores nothing in the parent.
        if (yyjson_mut_is_arr(parent_) && index_ < yyjson_mut_arr_size(parent_)) {
            yyjson_mut_arr_replace(parent_, index_, fresh);
        }
    } else if (yyjson_mut_is_obj(parent_)) {
        yyjson_mut_val* key = yyjson_mut_strncpy(doc_.get(), key_.data(), key_.size());
        // yyjson_mut_obj_put puts the member under key, replacing the members already under that
        // key.
        if (key) yyjson_mut_obj_put(parent_, key, fresh);
    }
    val_ = fresh;
}

// Turns this null into a new container in place: a reference stores it in its parent, an owner
// makes it the document's root.
void json::become(yyjson_mut_val* container) {
    if (!container) return;
    if (parent_) {
        store_in_parent(container);
    } else {
        note_built(doc_);
        reset_to(container);
    }
}

void json::reset_to(yyjson_mut_val* val) {
    val_ = val;
    // Keeps an owner's document root equal to val_; take_linked finds a linked document by
    // comparing its root with a value.
    if (doc_) yyjson_mut_doc_set_root(doc_.get(), val);
}

void json::ensure_own_doc() {
    // Any change to a null owner comes here first, so the shared null itself is never written.
    if (doc_) return;
    doc_ = make_doc();
    reset_to(yyjson_mut_null(doc_.get()));
}

// ---- predicates and size ------------------------------------------------------------------

bool json::is_null() const {
    // A handle with no value counts as null too.
    return !val_ || yyjson_mut_is_null(val_);
}
bool json::is_boolean() const {
    // The yyjson type tests give false for a null value pointer, so these predicates are false on
    // a handle with no value.
    return yyjson_mut_is_bool(val_);
}
bool json::is_number() const {
    return yyjson_mut_is_num(val_);
}
bool json::is_number_integer() const {
    // True for both signed and unsigned integers.
    return yyjson_mut_is_int(val_);
}
bool json::is_number_unsigned() const {
    return yyjson_mut_is_uint(val_);
}
bool json::is_number_float() const {
    return yyjson_mut_is_real(val_);
}
bool json::is_string() const {
    return yyjson_mut_is_str(val_);
}
bool json::is_array() const {
    return yyjson_mut_is_arr(val_);
}
bool json::is_object() const {
    return yyjson_mut_is_obj(val_);
}

bool json::is_primitive() const {
    return yyjson_mut_is_bool(val_) || yyjson_mut_is_num(val_) || yyjson_mut_is_str(val_);
}

size_t json::size() const {
    if (yyjson_mut_is_str(val_) || yyjson_mut_is_arr(val_) || yyjson_mut_is_obj(val_)) {
        // For a string this is its length in bytes.
        return yyjson_mut_get_len(val_);
    }
    return 0;
}

// ---- element access -----------------------------------------------------------------------

json json::operator[](const char* key) {
    // A null key pointer is read as the empty key.
    return key ? key_ref(key, std::strlen(key)) : key_ref("", 0);
}

json json::operator[](const std::string& key) {
    return key_ref(key.data(), key.size());
}

json json::key_ref(const char* key, size_t len) {
    ensure_own_doc();
    // A handle with a document but no value gives a reference with no member and no parent, so
    // writes to it store nothing.
    if (!val_) return json(ref_tag{}, doc_, nullptr, nullptr, std::string(key, len));
    // Non-const access turns a null into an empty object, so j["a"]["b"] = 1 on a null j builds
    // both levels.
    if (yyjson_mut_is_null(val_)) become(yyjson_mut_obj(doc_.get()));
    if (!yyjson_mut_is_obj(val_))
        return json(ref_tag{}, doc_, nullptr, val_, std::string(key, len));
    yyjson_mut_val* member = yyjson_mut_obj_getn(val_, key, len);
    if (!member) {
        note_built(doc_);
        yyjson_mut_doc* doc = doc_.get();
        yyjson_mut_val* key_val = yyjson_mut_strncpy(doc, key, len);
        member = yyjson_mut_null(doc);
        // A failed add leaves the reference with no member.
        if (!yyjson_mut_obj_add(val_, key_val, member)) member = nullptr;
    }
    return json(ref_tag{}, doc_, member, val_, std::string(key, len));
}

yyjson_mut_val* json::object_to_add_to() {
    ensure_own_doc();
    note_built(doc_);
    if (yyjson_mut_is_null(val_)) become(yyjson_mut_obj(doc_.get()));
    if (!yyjson_mut_is_obj(val_)) throw type_error("json::append_new_member: not an object");
    return val_;
}

yyjson_mut_val* json::add_built_member(yyjson_mut_val* object, std::string_view key,
                                       yyjson_mut_val* built) {
    yyjson_mut_val* key_val = yyjson_mut_strncpy(doc_.get(), key.data(), key.size());
    // Any failure, a failed build included, throws std::bad_alloc.
    if (!key_val || !built || !yyjson_mut_obj_add(object, key_val, built)) throw std::bad_alloc();
    return built;
}

void detail::json_internals::append_taken_member(json& object, std::string_view key, json&& value) {
    yyjson_mut_val* target = object.object_to_add_to();
    doc_deleter* keeper = std::get_deleter<doc_deleter>(object.doc_);
    // The value is copied when this document has no doc_deleter, when sole_owner(value) does not
    // hold, or when the value already lives in this document.
    if (!keeper || !sole_owner(value) || value.doc_ == object.doc_) {
        object.add_built_member(target, key, object.copy_here(value));
        return;
    }
    // The values of a document are never freed one by one, so the taken document's can be
    // linked into this one's as long as it lives.
    keeper->taken.push_back(std::move(value.doc_));
    // value keeps neither document nor value afterwards.
    object.add_built_member(target, key, std::exchange(value.val_, nullptr));
}

json detail::json_internals::take_linked(json& object, yyjson_mut_val* value, std::size_t& cursor) {
    doc_deleter* keeper = std::get_deleter<doc_deleter>(object.doc_);
    // Once a value was built among links it may sit inside a linked document, so handing that
    // document out could leave it holding values of this one; then the value is taken through the
    // fallback below instead.
    if (keeper && value && !keeper->built_among_links) {
        std::vector<std::shared_ptr<yyjson_mut_doc>>& linked = keeper->taken;
        for (std::size_t seen = 0; seen < linked.size(); ++seen) {
            // The search starts where the last match left off, so members taken in the order they
            // were linked are found at the first step; with three links and cursor 1 it tries 1,
            // 2, then 0.
            const std::size_t at = (cursor + seen) % linked.size();
            if (!linked[at] || yyjson_mut_doc_get_root(linked[at].get()) != value) continue;
            cursor = at + 1;
            // The move empties the slot, which is skipped from then on.
            return json(std::move(linked[at]), value);
        }
    }
    return borrowed(value).get<json>();
}

void detail::json_internals::settle_links(json& object) {
    if (doc_deleter* keeper = std::get_deleter<doc_deleter>(object.doc_)) {
        // Clears the mark so take_linked may hand linked documents out again.
        keeper->built_among_links = false;
    }
}

yyjson_mut_val* json::copy_here(const json& value) {
    return copy_or_null(doc_.get(), value.val_);
}

json json::operator[](size_t index) {
    ensure_own_doc();
    // Unlike key access, an index neither turns a null into an array nor grows one; on a non-array
    // the element is absent.
    return json(ref_tag{}, doc_, yyjson_mut_arr_get(val_, index), val_, index);
}

json json::operator[](const char* key) const {
    return key ? key_view(key, std::strlen(key)) : key_view("", 0);
}

json json::operator[](const std::string& key) const {
    return key_view(key.data(), key.size());
}

json json::key_view(const char* key, size_t len) const {
    yyjson_mut_val* member = yyjson_mut_obj_getn(val_, key, len);
    // A missing key gives a null handle, not an exception.
    if (!member) return json();
    return json(doc_, member);
}

json json::operator[](size_t index) const {
    yyjson_mut_val* element = yyjson_mut_arr_get(val_, index);
    if (!element) return json();
    return json(doc_, element);
}

json json::at(const char* key) {
    return key ? key_at(key, std::strlen(key)) : key_at("", 0);
}

json json::at(const std::string& key) {
    return key_at(key.data(), key.size());
}

json json::key_at(const char* key, size_t len) {
    if (!yyjson_mut_is_obj(val_)) throw type_error("json::at: not an object");
    yyjson_mut_val* member = yyjson_mut_obj_getn(val_, key, len);
    if (!member) throw out_of_range("json::at: key not found: " + std::string(key, len));
    return json(ref_tag{}, doc_, member, val_, std::string(key, len));
}

json json::at(const char* key) const {
    return key ? key_at_view(key, std::strlen(key)) : key_at_view("", 0);
}

json json::at(const std::string& key) const {
    return key_at_view(key.data(), key.size());
}

json json::key_at_view(const char* key, size_t len) const {
    if (!yyjson_mut_is_obj(val_)) throw type_error("json::at: not an object");
    yyjson_mut_val* member = yyjson_mut_obj_getn(val_, key, len);
    if (!member) throw out_of_range("json::at: key not found: " + std::string(key, len));
    return json(doc_, member);
}

json json::at(size_t index) {
    if (!yyjson_mut_is_arr(val_)) throw type_error("json::at: not an array");
    yyjson_mut_val* element = yyjson_mut_arr_get(val_, index);
    if (!element) throw out_of_range("json::at: index out of range");
    return json(ref_tag{}, doc_, element, val_, index);
}

json json::at(size_t index) const {
    if (!yyjson_mut_is_arr(val_)) throw type_error("json::at: not an array");
    yyjson_mut_val* element = yyjson_mut_arr_get(val_, index);
    if (!element) throw out_of_range("json::at: index out of range");
    return json(doc_, element);
}

json json::front() {
    return at(size_t{0});
}

json json::front() const {
    return at(size_t{0});
}

// The array points at its last element, so back() walks nothing (at(size() - 1) would).
json json::back() {
    if (!yyjson_mut_is_arr(val_)) throw type_error("json::back: not an array");
    yyjson_mut_val* last = yyjson_mut_arr_get_last(val_);
    if (!last) throw out_of_range("json::back: empty array");
    // The reference records size() - 1 as its index, so writes through it replace the last
    // element.
    return json(ref_tag{}, doc_, last, val_, yyjson_mut_arr_size(val_) - 1);
}

json json::back() const {
    if (!yyjson_mut_is_arr(val_)) throw type_error("json::back: not an array");
    yyjson_mut_val* last = yyjson_mut_arr_get_last(val_);
    if (!last) throw out_of_range("json::back: empty array");
    return json(doc_, last);
}

bool json::contains(const char* key) const {
    return key ? has_key(key, std::strlen(key)) : has_key("", 0);
}

bool json::contains(const std::string& key) const {
    return has_key(key.data(), key.size());
}

bool json::has_key(const char* key, size_t len) const {
    // False for a non-object, as the lookup finds nothing there.
    return yyjson_mut_obj_getn(val_, key, len) != nullptr;
}

yyjson_mut_val* json::array_to_append_to() {
    ensure_own_doc();
    note_built(doc_);
    // push_back on a null turns it into an empty array first.
    if (yyjson_mut_is_null(val_)) become(yyjson_mut_arr(doc_.get()));
    if (!yyjson_mut_is_arr(val_)) throw type_error("json::push_back: not an array");
    return val_;
}

void json::push_back(const json& value) {
    yyjson_mut_val* array = array_to_append_to();
    // The copy is finished before the append, so pushing an array into itself appends a copy of
    // its earlier contents; a source with no value appends null.
    yyjson_mut_arr_append(array, copy_or_null(doc_.get(), value.val_));
}

yyjson_mut_val* json::append_built(yyjson_mut_val* array, yyjson_mut_val* built) {
    yyjson_mut_val* stored = built ? built : yyjson_mut_null(doc_.get());
    // Returns null when neither the built value nor a JSON null could be stored.
    return stored && yyjson_mut_arr_append(array, stored) ? stored : nullptr;
}

void json::push_back(json&& value) {
    // An rvalue is copied like an lvalue; its document is not taken over.
    push_back(static_cast<const json&>(value));
}

// ---- conversions --------------------------------------------------------------------------

bool json::as_bool() const {
    if (!yyjson_mut_is_bool(val_)) throw type_error("json::get<bool>: not a bool");
    return yyjson_mut_get_bool(val_);
}

int json::as_int() const {
    // Integers keep their low 32 bits: 4294967297 gives 1 and a stored -1 gives -1; reals truncate
    // toward zero and saturate.
    if (!val_) throw type_error("json::get<int>: null");
    // The low 32 bits, read as two's complement.
    if (yyjson_mut_is_int(val_))
        return static_cast<int>(static_cast<uint32_t>(yyjson_mut_get_uint(val_)));
    if (yyjson_mut_is_real(val_)) return truncate_real<int>(yyjson_mut_get_real(val_));
    throw type_error("json::get<int>: not a number");
}

long long json::as_long_long() const {
    if (!val_) throw type_error("json::get<long long>: null");
    if (yyjson_mut_is_int(val_)) return yyjson_mut_get_sint(val_);
    if (yyjson_mut_is_real(val_)) return truncate_real<long long>(yyjson_mut_get_real(val_));
    throw type_error("json::get<long long>: not a number");
}

unsigned long long json::as_unsigned_long_long() const {
    if (!val_) throw type_error("json::get<unsigned long long>: null");
    if (yyjson_mut_is_int(val_)) return yyjson_mut_get_uint(val_);
    if (yyjson_mut_is_real(val_)) {
        return truncate_real<unsigned long long>(yyjson_mut_get_real(val_));
    }
    throw type_error("json::get<unsigned long long>: not a number");
}

double json::as_double() const {
    if (!val_) throw type_error("json::get<double>: null");
    // Integers convert to the nearest double, so magnitudes above 2^53 can lose precision.
    if (yyjson_mut_is_uint(val_)) return static_cast<double>(yyjson_mut_get_uint(val_));
    if (yyjson_mut_is_sint(val_)) return static_cast<double>(yyjson_mut_get_sint(val_));
    if (yyjson_mut_is_real(val_)) return yyjson_mut_get_real(val_);
    throw type_error("json::get<double>: not a number");
}

float json::as_float() const {
    double x = as_double();
    // Finite doubles beyond float's range become infinities (a plain cast would be undefined).
    constexpr double max = std::numeric_limits<float>::max();
    // For example 1e39 gives +infinity; NaN fails both tests and casts to NaN.
    if (x > max) return std::numeric_limits<float>::infinity();
    if (x < -max) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

std::string json::as_string() const {
    if (!yyjson_mut_is_str(val_)) throw type_error("json::get<string>: not a string");
    // Built from pointer and length, so embedded NULs survive.
    return std::string(yyjson_mut_get_str(val_), yyjson_mut_get_len(val_));
}

std::vector<std::string> json::as_strings() const {
    if (!yyjson_mut_is_arr(val_)) throw type_error("json::get<vector<string>>: not an array");
    std::vector<std::string> strings;
    strings.reserve(yyjson_mut_arr_size(val_));
    yyjson_mut_arr_iter iter;
    yyjson_mut_arr_iter_init(val_, &iter);
    while (yyjson_mut_val* element = yyjson_mut_arr_iter_next(&iter)) {
        // Elements that are not strings are skipped: ["a", 1, "b"] gives {"a", "b"}.
        if (yyjson_mut_is_str(element)) {
            strings.emplace_back(yyjson_mut_get_str(element), yyjson_mut_get_len(element));
        }
    }
    return strings;
}

}  // namespace kestrune
