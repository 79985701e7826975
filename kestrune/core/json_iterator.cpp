// Iteration over a snapshot of a container's members.
#include <kestrune/core/detail/yyjson.hpp>
#include <kestrune/core/json.hpp>

#include <cstring>

namespace kestrune {

json json::iterator::operator*() const {
    if (at_end_) return json();
    return json(doc_, values_[pos_]);
}

// Returns an empty string for an array, at the end, or when the key is not a string, so a member
// whose key really is empty cannot be told apart from these cases here.
std::string json::iterator::key() const {
    if (!is_object_ || at_end_) return {};
    yyjson_mut_val* key = keys_[pos_];
    if (!yyjson_mut_is_str(key)) return {};
    return std::string(yyjson_mut_get_str(key), yyjson_mut_get_len(key));
}

// Copies every member pointer up front, so the iterator walks a snapshot: members added or removed
// afterwards are not seen. For an object, keys_ and values_ are parallel and share an index, while
// for an array keys_ stays empty.
json::iterator json::begin() const {
    iterator it;
    it.doc_ = doc_;
    it.container_ = val_;
    if (yyjson_mut_is_obj(val_)) {
        it.is_object_ = true;
        size_t n = yyjson_mut_obj_size(val_);
        it.keys_.reserve(n);
        it.values_.reserve(n);
        yyjson_mut_obj_iter iter;
        yyjson_mut_obj_iter_init(val_, &iter);
        while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&iter)) {
            it.keys_.push_back(key);
            it.values_.push_back(yyjson_mut_obj_iter_get_val(key));
        }
    } else if (yyjson_mut_is_arr(val_)) {
        it.values_.reserve(yyjson_mut_arr_size(val_));
        yyjson_mut_arr_iter iter;
        yyjson_mut_arr_iter_init(val_, &iter);
        while (yyjson_mut_val* element = yyjson_mut_arr_iter_next(&iter)) {
            it.values_.push_back(element);
        }
    }
    // A scalar or null container leaves values_ empty, so begin() is already at the end.
    it.at_end_ = it.values_.empty();
    return it;
}

// Carries no snapshot, only the document, the container and the object flag.
json::iterator json::end() const {
    iterator it;
    it.doc_ = doc_;
    it.container_ = val_;
    it.is_object_ = yyjson_mut_is_obj(val_);
    return it;
}

json::iterator json::find(const char* key) const {
    // A null pointer is searched for as the empty key.
    return key ? find_key(key, std::strlen(key)) : find_key("", 0);
}

json::iterator json::find(const std::string& key) const {
    return find_key(key.data(), key.size());
}

// Builds a full snapshot, then scans it linearly, so each lookup costs O(n). With duplicate keys
// the first one in member order wins, and a non-object gives end().
json::iterator json::find_key(const char* key, size_t len) const {
    iterator it = begin();
    if (!it.is_object_) return end();
    for (; !it.at_end_; ++it) {
        yyjson_mut_val* k = it.keys_[it.pos_];
        if (yyjson_mut_is_str(k) && yyjson_mut_get_len(k) == len &&
            (len == 0 || std::memcmp(yyjson_mut_get_str(k), key, len) == 0)) {
            return it;
        }
    }
    return end();
}

}  // namespace kestrune
