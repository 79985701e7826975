#pragma once

// The ids under which a step's results are recorded as pending writes, and replayed from them:
// "s" + step + ":" + node for a node of the step, with "send[" + index + "]:" + target + ":" +
// hash_state_for_cache(input) in place of the node for the step's index-th Send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <kestrune/core/json.hpp>

namespace kestrune::graph::detail {

// "s" + step + ":" + node, for example "s3:llm".
std::string make_task_id(std::int32_t step, std::string_view node);

// For example "s0:send[0]:researcher:08f44b07b5901a25" for the empty object as input.
std::string make_send_task_id(std::int32_t step, std::uint64_t index, std::string_view target,
                              const json& input);

// What follows the step prefix "s<step>:" of an id (the step an optional '-' and digits), or
// nothing for an id without that prefix.
std::optional<std::string_view> read_task_id(std::string_view id);

// The id with its step prefix replaced by that of `step`; an id without one stays as it is.
std::string task_id_at_step(std::string_view id, std::int32_t step);

}  // namespace kestrune::graph::detail
