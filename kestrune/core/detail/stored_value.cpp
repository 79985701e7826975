/*
 * Keeps values for checkpoints as immutable StoredValue links: either one whole value in frozen_,
 * or the elements appended on top of a shared base link. followed_by and with_rest_of gather the
 * new elements' value pointers and hand them to linked. linked either stacks one more link or,
 * once kRun single appends would stand in a row, merges that run and the new elements into one
 * link over the run's own base. value, holds and begins walk chain() from a link to its root and
 * pass the roots, root first, to joined_lists or begins_with_lists.
 */
#include <kestrune/core/detail/stored_value.hpp>

#include <utility>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::detail {

namespace {

// A deep copy, in a document of its own, of the value. (Made from a named view: a handle
// initialised from a prvalue is that prvalue itself.)
json copy_of_value(yyjson_mut_val* value) {
    const json view = json_internals::borrowed(value);
    // Goes through json's copy constructor, which shares the process-wide null for a null or
    // absent value and deep-copies anything else into a new document.
    return json(view);
}

}  // namespace

// yyjson_mut_arr_size gives 0 for anything that is not an array, which is how a whole value that
// is no list gets length 0.
StoredValue::StoredValue(yyjson_mut_val* value)
    : frozen_(value), length_(yyjson_mut_arr_size(frozen_.root())) {}

// length_ reads base before base_ takes it over; this works because members initialise in
// declaration order and base_ is declared last.
StoredValue::StoredValue(Ptr base, const std::vector<yyjson_mut_val*>& appended, std::size_t run)
    : frozen_(appended),
      length_(base->length_ + appended.size()),
      run_(run),
      base_(std::move(base)) {}

// Frees a long chain of bases link by link, not by one nested destructor per link.
StoredValue::~StoredValue() {
    // Each reassignment of next destroys the previous link after its base_ was moved out, so that
    // destructor has nothing to recurse into; the walk stops at a link that is still held
    // elsewhere.
    Ptr next = std::move(base_);
    while (next && next.use_count() == 1) next = std::move(next->base_);
}

StoredValue::Ptr StoredValue::copy_of(const json& value) {
    return std::make_shared<const StoredValue>(json_internals::value_of(value));
}

StoredValue::Ptr StoredValue::followed_by(const Ptr& base, const std::vector<json>& elements) {
    std::vector<yyjson_mut_val*> appended;
    appended.reserve(elements.size());
    for (const json& element : elements) appended.push_back(json_internals::value_of(element));
    return linked(base, appended);
}

StoredValue::Ptr StoredValue::with_rest_of(const Ptr& base, const json& list) {
    std::vector<yyjson_mut_val*> appended;
    std::size_t index = 0;
    json_internals::for_each_element(json_internals::value_of(list), [&](yyjson_mut_val* element) {
        // The first base->length_ elements are skipped on the caller's word that the list begins
        // with base: a base of length 3 and a list of 5 appends elements 3 and 4.
        if (index++ >= base->length_) appended.push_back(element);
    });
    return appended.empty() ? base : linked(base, appended);
}

StoredValue::Ptr StoredValue::linked(const Ptr& base,
                                     const std::vector<yyjson_mut_val*>& appended) {
    // A base ending a run of 30 gives a link with run 31; a base at run 31 merges instead. Merging
    // needs run_ > 0 on base, so the run collected below is never empty.
    if (base->run_ + 1 < kRun)
        return std::make_shared<const StoredValue>(base, appended, base->run_ + 1);
    // The run of single appends that base ends, in order, and then this one, in one link.
    std::vector<const StoredValue*> run;
    for (const StoredValue* link = base.get(); link->run_ > 0; link = link->base_.get()) {
        run.push_back(link);
    }
    std::vector<yyjson_mut_val*> elements;
    for (auto link = run.rbegin(); link != run.rend(); ++link) {
        json_internals::for_each_element((*link)->frozen_.root(),
                                         [&elements](yyjson_mut_val* e) { elements.push_back(e); });
    }
    elements.insert(elements.end(), appended.begin(), appended.end());
    // run.back() is the oldest link of the run, so the merged link sits on the base the run
    // started from, with run 0.
    return std::make_shared<const StoredValue>(run.back()->base_, elements, 0);
}

bool StoredValue::is_list() const {
    return base_ || yyjson_mut_is_arr(frozen_.root());
}

json StoredValue::value() const {
    if (!base_) return copy_of_value(frozen_.root());
    const std::vector<const StoredValue*> links = chain();
    std::vector<yyjson_mut_val*> lists;
    lists.reserve(links.size());
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        lists.push_back((*link)->frozen_.root());
    }
    return joined_lists(lists);
}

bool StoredValue::holds(const json& handle) const {
    yyjson_mut_val* value = json_internals::value_of(handle);
    if (!base_) return same_json(frozen_.root(), value);
    // With a base, the kind and length checks come first; once the lengths match, beginning with
    // all length_ elements means holding the same list.
    return yyjson_mut_is_arr(value) && yyjson_mut_arr_size(value) == length_ && begins(handle);
}

bool StoredValue::begins(const json& handle) const {
    if (!is_list()) return false;
    const std::vector<const StoredValue*> links = chain();
    std::vector<yyjson_mut_val*> lists;
    lists.reserve(links.size());
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        lists.push_back((*link)->frozen_.root());
    }
    return begins_with_lists(json_internals::value_of(handle), lists);
}

std::vector<const StoredValue*> StoredValue::chain() const {
    std::vector<const StoredValue*> links;
    for (const StoredValue* link = this; link; link = link->base_.get()) links.push_back(link);
    return links;
}

std::vector<MemberView> members_of(const json& object) {
    std::vector<MemberView> members;
    yyjson_mut_val* value = json_internals::value_of(object);
    if (!yyjson_mut_is_obj(value)) return members;
    members.reserve(yyjson_mut_obj_size(value));
    yyjson_mut_obj_iter iter;
    yyjson_mut_obj_iter_init(value, &iter);
    while (yyjson_mut_val* key = yyjson_mut_obj_iter_next(&iter)) {
        members.push_back(
            MemberView{std::string_view(yyjson_mut_get_str(key), yyjson_mut_get_len(key)),
                       json_internals::borrowed(yyjson_mut_obj_iter_get_val(key))});
    }
    return members;
}

json member_view(const json& object, std::string_view key) {
    return json_internals::borrowed(
        yyjson_mut_obj_getn(json_internals::value_of(object), key.data(), key.size()));
}

json view_of(const json& handle) {
    return json_internals::borrowed(json_internals::value_of(handle));
}

bool has_value(const json& handle) {
    // A JSON null is a value, so only a handle with no value pointer gives false.
    return json_internals::value_of(handle) != nullptr;
}

}  // namespace kestrune::detail
