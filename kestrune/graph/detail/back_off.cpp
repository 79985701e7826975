/*
 * Computes retry delays in single precision: how the base delay grows from one retry to the next,
 * and the jittered sleep of one retry. Both saturate to int32.
 */
#include <kestrune/graph/detail/back_off.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrune::graph::detail {

std::int32_t saturate_to_int32(float value) {
    // 2^31 is exact in single precision; INT32_MAX is not, so compare against 2^31.
    constexpr float kTwoTo31 = 2147483648.0f;
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo31) return std::numeric_limits<std::int32_t>::max();
    if (value <= -kTwoTo31) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::int32_t next_base_delay(std::int32_t base, const RetryPolicy& policy) {
    const float product = policy.backoff_multiplier * static_cast<float>(base);
    // E.g. base 1000, multiplier 2 and max_delay_ms 30000 give 2000; a huge product saturates
    // before the cap applies.
    return std::min(saturate_to_int32(product), policy.max_delay_ms);
}

std::int32_t jittered_sleep(std::int32_t base, float jitter, std::uint32_t draw) {
    if (!draws_jitter(base, jitter)) return base;
    const float j = std::min(jitter, 1.0f);
    const float u = static_cast<float>(draw) * 0x1p-32f;
    // E.g. with jitter 0.5, draw 0 gives r = -0.5, a sleep of half the base.
    const float r = 2.0f * j * u - j;
    const float sleep = (1.0f + r) * static_cast<float>(base);
    return saturate_to_int32(std::max(sleep, 0.0f));
}

}  // namespace kestrune::graph::detail
