#pragma once

#include <cstdint>

#include <kestrune/graph/retry_policy.hpp>

namespace kestrune::graph::detail {

// The value truncated toward zero, saturated to the int32 range; NaN gives 0.
std::int32_t saturate_to_int32(float value);

// The base delay of the retry after one with `base`: backoff_multiplier * base in single
// precision, saturated to int32, then limited to at most max_delay_ms. No lower limit.
std::int32_t next_base_delay(std::int32_t base, const RetryPolicy& policy);

// How long one retry sleeps: `base`, or, when jitter > 0 and base >= 1, (1 + r) * base with r
// spread evenly over [-j, j] for j = min(jitter, 1) as picked by `draw` (a raw 32-bit generator
// output), raised to 0 and saturated to int32.
std::int32_t jittered_sleep(std::int32_t base, float jitter, std::uint32_t draw);

// Whether a sleep of `base` with this jitter draws a number from the generator.
constexpr bool draws_jitter(std::int32_t base, float jitter) {
    return jitter > 0.0f && base >= 1;
}

}  // namespace kestrune::graph::detail
