#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/graph/node_result.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

// Every event a run emits, built here and nowhere else so that all emitters agree on types,
// pseudo-node names and data shapes. Beside each builder is the stream-mode bit a run needs to
// deliver the event (see `delivers`); token events need only a callback. An `attempt` is the
// index of a node attempt, counted from 0.

// node_start before an attempt: null data on attempt 0, {"retry_attempt": n} on attempt n.
inline constexpr StreamMode node_start_gate = StreamMode::lifecycle;
KESTRUNE_API GraphEvent node_start_event(const std::string& node, int attempt);

// token: the token text as a JSON string.
KESTRUNE_API GraphEvent token_event(const std::string& node, const std::string& token);

// state_update for one entry of a result's writes: {"channel", "value"}.
inline constexpr StreamMode channel_write_gate = StreamMode::channel_writes;
KESTRUNE_API GraphEvent channel_write_event(const std::string& node, const ChannelWrite& write);

// node_end: null, or {"command_goto"} when the result has a command (even an empty one) and
// {"sends": count} when it has sends, in that order.
inline constexpr StreamMode node_end_gate = StreamMode::lifecycle;
KESTRUNE_API GraphEvent node_end_event(const std::string& node, const NodeResult& result);

// node_error after a failed attempt that will be retried:
// {"retry": attempt + 1, "max_retries", "delay_ms", "error"}.
inline constexpr StreamMode retry_error_gate = StreamMode::debug;
KESTRUNE_API GraphEvent retry_error_event(const std::string& node, int attempt,
                                          std::int32_t max_retries, std::int32_t delay_ms,
                                          const std::string& error);

// node_error after the last failed attempt: {"error", "attempts": attempt + 1}.
inline constexpr StreamMode final_error_gate = StreamMode::lifecycle;
KESTRUNE_API GraphEvent final_error_event(const std::string& node, int attempt,
                                          const std::string& error);

// node_start "__send__" before a step's sends run: {"sends": [{"target", "input"}, ...]}.
inline constexpr StreamMode send_notice_gate = StreamMode::debug;
KESTRUNE_API GraphEvent send_notice_event(const std::vector<Send>& sends);

// state_update "__state__" after a super-step, carrying the state's JSON form.
inline constexpr StreamMode state_snapshot_gate = StreamMode::state_snapshots;
KESTRUNE_API GraphEvent state_snapshot_event(const json& state);

// interrupt at the paused node: {"phase": "before" or "after", "checkpoint_id"}.
inline constexpr StreamMode interrupt_gate = StreamMode::lifecycle;
KESTRUNE_API GraphEvent interrupt_event(const std::string& node, std::string_view phase,
                                        const std::string& checkpoint_id);

// node_start "__routing__" notices after routing: a command jump {"command_goto"}, and the
// next step's ready nodes {"next_nodes", "step": the step just run}.
inline constexpr StreamMode routing_gate = StreamMode::debug;
KESTRUNE_API GraphEvent routing_goto_event(const std::string& target);
KESTRUNE_API GraphEvent routing_next_event(const std::vector<std::string>& next_nodes,
                                           std::int32_t step);

// The text a node_error reports for a failure: what() of a std::exception, else "unknown".
KESTRUNE_API std::string exception_text(const std::exception_ptr& error);

}  // namespace kestrune::graph
