/*
 * Builds and parses the step-prefixed task ids under which pending writes are recorded. A Send's
 * id is built as a node id whose node part is "send[index]:target:hash", so reading or re-stepping
 * it keeps that whole part.
 */
#include <kestrune/graph/detail/task_id.hpp>

#include <cctype>
#include <cstddef>

#include <kestrune/graph/node_cache.hpp>

namespace kestrune::graph::detail {

// Built by appending: g++ 12 at -O3 reports a false -Wrestrict for "s" + std::to_string(...).
std::string make_task_id(std::int32_t step, std::string_view node) {
    std::string id = "s";
    id.append(std::to_string(step)).append(":").append(node);
    return id;
}

std::string make_send_task_id(std::int32_t step, std::uint64_t index, std::string_view target,
                              const json& input) {
    std::string send = "send[";
    send.append(std::to_string(index)).append("]:").append(target).append(":");
    send.append(hash_state_for_cache(input));
    return make_task_id(step, send);
}

// The parse starts after the leading 's' and accepts one optional '-', then at least one digit,
// then ':'. For "s-3:llm" it gives "llm"; "s:llm" and "x3:llm" give nothing.
std::optional<std::string_view> read_task_id(std::string_view id) {
    std::size_t end = 1;
    if (id.size() > end && id[end] == '-') ++end;
    const std::size_t digits = end;
    while (end < id.size() && std::isdigit(static_cast<unsigned char>(id[end]))) ++end;
    if (id.empty() || id[0] != 's' || end == digits || end >= id.size() || id[end] != ':') {
        return std::nullopt;
    }
    return id.substr(end + 1);
}

std::string task_id_at_step(std::string_view id, std::int32_t step) {
    const std::optional<std::string_view> rest = read_task_id(id);
    // For example, "s3:llm" at step 5 gives "s5:llm", and "send[0]:a:h" with no prefix is returned
    // unchanged.
    return rest ? make_task_id(step, *rest) : std::string(id);
}

}  // namespace kestrune::graph::detail
