#include <kestrune/core/detail/json_frozen.hpp>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::detail {

namespace {

std::size_t length_of(const yyjson_mut_val* value) {
    return static_cast<std::size_t>(value->tag >> YYJSON_TAG_BIT);
}

bool has_text(yyjson_mut_val* value) {
    const yyjson_type type = yyjson_mut_get_type(value);
    return type == YYJSON_TYPE_STR || type == YYJSON_TYPE_RAW;
}

bool is_object(yyjson_mut_val* value) {
    return yyjson_mut_get_type(value) == YYJSON_TYPE_OBJ;
}

// A container with at least one element or member.
bool has_items(yyjson_mut_val* value) {
    const yyjson_type type = yyjson_mut_get_type(value);
    return (type == YYJSON_TYPE_ARR || type == YYJSON_TYPE_OBJ) && length_of(value) > 0;
}

// The values in a container's ring: its elements, or its keys and values.
std::size_t items_of(yyjson_mut_val* container) {
    return is_object(container) ? 2 * length_of(container) : length_of(container);
}

// The first element, or the first key, of a container that has items: the ring's last item is
// the last element, or the last key, whose value comes next.
yyjson_mut_val* first_of(yyjson_mut_val* container) {
    auto* last = static_cast<yyjson_mut_val*>(container->uni.ptr);
    return is_object(container) ? last->next->next : last->next;
}

// A JSON null to copy in place of a missing value.
yyjson_mut_val* or_null(yyjson_mut_val* value) {
    static yyjson_mut_val null_value{YYJSON_TYPE_NULL, {0}, nullptr};
    return value ? value : &null_value;
}

}  // namespace

frozen_json::frozen_json(yyjson_mut_val* value) {
    freeze(or_null(value), nullptr);
}

frozen_json::frozen_json(const std::vector<yyjson_mut_val*>& elements) {
    freeze(nullptr, &elements);
}

void frozen_json::freeze(yyjson_mut_val* source, const std::vector<yyjson_mut_val*>* elements) {
    // First the size: the values (the root, then the items of every container) and the text.
    std::size_t values = 1;
    std::size_t text = 0;
    std::vector<yyjson_mut_val*> containers;
    auto count = [&](yyjson_mut_val* value) {
        if (has_text(value)) text += length_of(value) + 1;
        if (has_items(value)) containers.push_back(value);
    };
    if (elements) {
        values += elements->size();
        for (yyjson_mut_val* element : *elements) count(or_null(element));
    } else {
        count(source);
    }
    while (!containers.empty()) {
        yyjson_mut_val* container = containers.back();
        containers.pop_back();
        const std::size_t items = items_of(container);
        values += items;
        yyjson_mut_val* item = first_of(container);
        for (std::size_t i = 0; i < items; ++i, item = item->next) count(item);
    }
    size_ = values * sizeof(yyjson_mut_val) + text;
    root_ = static_cast<yyjson_mut_val*>(::operator new(size_));

    yyjson_mut_val* next_value = root_ + 1;
    char* next_text = reinterpret_cast<char*>(root_ + values);
    // Copies the tag and the payload; a container's items are linked in below.
    auto copy = [&next_text](yyjson_mut_val* to, yyjson_mut_val* from) {
        to->tag = from->tag;
        to->next = nullptr;
        if (has_text(from)) {
            const std::size_t length = length_of(from);
            if (length > 0) std::memcpy(next_text, from->uni.str, length);
            next_text[length] = '\0';
            to->uni.str = next_text;
            next_text += length + 1;
        } else if (has_items(from)) {
            to->uni.ptr = nullptr;
        } else {
            to->uni = from->uni;
        }
    };
    // Copies `items` values, the first and those after it in its ring (or the elements), into
    // one block, linked as a ring, and makes container's last item the block's.
    std::vector<std::pair<yyjson_mut_val*, yyjson_mut_val*>> pending;  // (copy, source)
    auto copy_items = [&](yyjson_mut_val* container, std::size_t items, bool object,
                          yyjson_mut_val* item) {
        yyjson_mut_val* kids = next_value;
        next_value += items;
        for (std::size_t i = 0; i < items; ++i) {
            yyjson_mut_val* from = elements && container == root_ ? or_null((*elements)[i]) : item;
            copy(&kids[i], from);
            kids[i].next = i + 1 < items ? &kids[i + 1] : &kids[0];
            if (has_items(from)) pending.emplace_back(&kids[i], from);
            if (item) item = item->next;
        }
        container->uni.ptr = &kids[object ? items - 2 : items - 1];
    };
    try {
        if (elements) {
            root_->tag =
                (static_cast<std::uint64_t>(elements->size()) << YYJSON_TAG_BIT) | YYJSON_TYPE_ARR;
            root_->uni.ptr = nullptr;
            root_->next = nullptr;
            if (!elements->empty()) copy_items(root_, elements->size(), false, nullptr);
        } else {
            copy(root_, source);
            if (has_items(source)) pending.emplace_back(root_, source);
        }
        while (!pending.empty()) {
            const auto [container, from] = pending.back();
            pending.pop_back();
            copy_items(container, items_of(from), is_object(from), first_of(from));
        }
    } catch (...) {
        ::operator delete(root_);
        throw;
    }
}

frozen_json::~frozen_json() {
    ::operator delete(root_);
}

json joined_lists(const std::vector<yyjson_mut_val*>& lists) {
    // One copy of a list whose ring runs through shallow copies of the elements: they share
    // the elements' strings and items, which the copy reads as it reads the elements.
    std::size_t total = 0;
    for (yyjson_mut_val* list : lists) total += yyjson_mut_arr_size(list);
    if (total == 0) return json::array();
    std::vector<yyjson_mut_val> elements;
    elements.reserve(total);
    for (yyjson_mut_val* list : lists) {
        yyjson_mut_arr_iter iter;
        yyjson_mut_arr_iter_init(list, &iter);
        while (yyjson_mut_val* element = yyjson_mut_arr_iter_next(&iter)) {
            elements.push_back(*element);
        }
    }
    for (std::size_t i = 0; i < total; ++i) elements[i].next = &elements[(i + 1) % total];
    yyjson_mut_val joined{};
    joined.tag = (static_cast<std::uint64_t>(total) << YYJSON_TAG_BIT) | YYJSON_TYPE_ARR;
    joined.uni.ptr = &elements[total - 1];
    const json view = json_internals::borrowed(&joined);
    return json(view);
}

namespace {

using Pairs = std::vector<std::pair<yyjson_mut_val*, yyjson_mut_val*>>;

// Whether two values hold the same, compared node by node: scalars at once, containers of the
// same length through `pending`, which a match leaves empty (so the next call may reuse it).
bool same_using(yyjson_mut_val* a, yyjson_mut_val* b, Pairs& pending) {
    auto same_node = [](yyjson_mut_val* x, yyjson_mut_val* y) {
        if (!x || !y) return x == y;
        const yyjson_type type = yyjson_mut_get_type(x);
        if (type != yyjson_mut_get_type(y)) return false;
        switch (type) {
            case YYJSON_TYPE_BOOL:
                return yyjson_mut_get_subtype(x) == yyjson_mut_get_subtype(y);
            case YYJSON_TYPE_NUM:
                return yyjson_mut_get_subtype(x) == yyjson_mut_get_subtype(y) &&
                       x->uni.u64 == y->uni.u64;
            case YYJSON_TYPE_STR:
            case YYJSON_TYPE_RAW:
                return length_of(x) == length_of(y) &&
                       (length_of(x) == 0 ||
                        std::memcmp(x->uni.str, y->uni.str, length_of(x)) == 0);
            case YYJSON_TYPE_ARR:
            case YYJSON_TYPE_OBJ:
                return length_of(x) == length_of(y);
            default:
                return true;
        }
    };
    if (!same_node(a, b)) return false;
    if (!a || !has_items(a)) return true;
    pending.emplace_back(a, b);
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        const std::size_t items = items_of(x);
        yyjson_mut_val* from_x = first_of(x);
        yyjson_mut_val* from_y = first_of(y);
        for (std::size_t i = 0; i < items; ++i, from_x = from_x->next, from_y = from_y->next) {
            if (!same_node(from_x, from_y)) return false;
            if (has_items(from_x)) pending.emplace_back(from_x, from_y);
        }
    }
    return true;
}

}  // namespace

bool same_json(yyjson_mut_val* a, yyjson_mut_val* b) {
    Pairs pending;
    return same_using(a, b, pending);
}

bool begins_with_lists(yyjson_mut_val* list, const std::vector<yyjson_mut_val*>& lists) {
    std::size_t total = 0;
    for (yyjson_mut_val* part : lists) total += yyjson_mut_arr_size(part);
    if (!yyjson_mut_is_arr(list) || yyjson_mut_arr_size(list) < total) return false;
    if (total == 0) return true;
    // One comparison stack for every element, walking the list's ring beside each part's.
    Pairs pending;
    yyjson_mut_val* element = first_of(list);
    for (yyjson_mut_val* part : lists) {
        const std::size_t count = yyjson_mut_arr_size(part);
        if (count == 0) continue;
        yyjson_mut_val* expected = first_of(part);
        for (std::size_t i = 0; i < count;
             ++i, expected = expected->next, element = element->next) {
            if (!same_using(expected, element, pending)) return false;
        }
    }
    return true;
}

}  // namespace kestrune::detail
