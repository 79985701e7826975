/*
 * Tests the retry back-off arithmetic. next_base_delay multiplies a delay in single precision,
 * truncates and saturates it to int32, then caps it at the policy's limit. saturate_to_int32 is
 * checked across the float range. jittered_sleep maps a 32-bit draw onto a band around the base
 * delay, and draws_jitter says whether a draw is needed.
 */
#include <kestrune/graph/detail/back_off.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::graph::detail {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t kLargestDraw = std::numeric_limits<std::uint32_t>::max();

// The base delays of the first `count` retries.
std::string delays(const RetryPolicy& policy, int count) {
    // The first delay is the initial one, unchanged; each later one is next_base_delay of the one
    // before, joined with commas.
    std::string text;
    std::int32_t base = policy.initial_delay_ms;
    for (int i = 0; i < count; ++i) {
        text += (text.empty() ? "" : ",") + std::to_string(base);
        base = next_base_delay(base, policy);
    }
    return text;
}

TEST(BackOff, BaseDelaysGrowInSinglePrecisionUpToTheLimit) {
    struct Case {
        std::string label;
        RetryPolicy policy;
        std::string delays;
    };
    // Worked rows: 3 × 1.5 = 4.5 truncates to 4, then 6, then 9. 10 × 0.7f rounds to exactly 7.0
    // in float, where double would give 6.99… and so 6. A product of 4e9 saturates to the int32
    // maximum before the cap of 5000 applies. A negative product stays at the minimum, so the cap
    // does not raise it. NaN becomes 0.
    const std::vector<Case> cases = {
        {"doubling to the limit", {3, 100, 2.0f, 300, 0.0f}, "100,200,300,300"},
        {"the first delay is not limited", {3, 3000, 2.0f, 2000, 0.0f}, "3000,2000,2000"},
        {"a limit reached at once", {3, 3000, 2.0f, 5000, 0.0f}, "3000,5000,5000"},
        {"each product truncated", {3, 3, 1.5f, 5000, 0.0f}, "3,4,6,9"},
        {"single precision, not double", {3, 10, 0.7f, 5000, 0.0f}, "10,7,4"},
        {"single precision rounds up here", {3, 1000, 1.3f, 5000, 0.0f}, "1000,1300"},
        {"past the int32 range saturates, then the limit applies",
         {3, 2000000000, 2.0f, 5000, 0.0f},
         "2000000000,5000"},
        {"saturated without a limit",
         {3, 2000000000, 2.0f, kMax, 0.0f},
         "2000000000,2147483647,2147483647"},
        {"negative products saturate at the minimum",
         {3, 1, -1e30f, 5000, 0.0f},
         "1,-2147483648,5000"},
        {"NaN gives no delay", {3, 5, std::nanf(""), 5000, 0.0f}, "5,0,0"},
        {"infinity saturates", {3, 5, INFINITY, 7, 0.0f}, "5,7,7"},
    };
    // The number of delays to compute is one more than the number of commas in the expected text.
    for (const Case& c : cases)
        EXPECT_EQ(delays(c.policy,
                         static_cast<int>(std::count(c.delays.begin(), c.delays.end(), ',') + 1)),
                  c.delays)
            << c.label;
}

TEST(BackOff, SaturationCoversTheWholeFloatRange) {
    EXPECT_EQ(saturate_to_int32(2147483648.0f), kMax);
    EXPECT_EQ(saturate_to_int32(2147483520.0f), 2147483520);  // the largest float below 2^31
    // -2^31 is exactly representable as a float, so it maps to the minimum itself; fractions
    // truncate toward zero.
    EXPECT_EQ(saturate_to_int32(-2147483648.0f), kMin);
    EXPECT_EQ(saturate_to_int32(-1e38f), kMin);
    EXPECT_EQ(saturate_to_int32(-0.9f), 0);
    EXPECT_EQ(saturate_to_int32(1.9f), 1);
}

TEST(BackOff, JitterSpreadsTheSleepAroundTheBaseDelay) {
    struct Case {
        std::string label;
        std::int32_t base;
        float jitter;
        std::uint32_t draw;
        std::int32_t sleep;
    };
    // Jitter 0.5 on a base of 100 spans 50 to 150: a draw of 0 gives the bottom, 2^31 the middle,
    // and the largest draw the top. Jitter is clamped to 1, so 3.0 spans 0 to 200.
    const std::vector<Case> cases = {
        {"no jitter", 100, 0.0f, 0, 100},
        {"the smallest draw", 100, 0.5f, 0, 50},
        {"the middle draw", 100, 0.5f, 1u << 31, 100},
        {"the largest draw reaches the top", 100, 0.5f, kLargestDraw, 150},
        {"jitter above 1 acts as 1, bottom", 100, 3.0f, 0, 0},
        {"jitter above 1 acts as 1, top", 100, 3.0f, kLargestDraw, 200},
        {"a zero base delay never jitters", 0, 0.5f, kLargestDraw, 0},
        {"a negative base delay never jitters", -5, 0.5f, kLargestDraw, -5},
        {"near the int32 maximum the sleep saturates", kMax, 1.0f, kLargestDraw, kMax},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jittered_sleep(c.base, c.jitter, c.draw), c.sleep) << c.label;
    // A draw is needed only when both the base delay and the jitter are positive.
    EXPECT_FALSE(draws_jitter(0, 0.5f));
    EXPECT_FALSE(draws_jitter(10, 0.0f));
    EXPECT_TRUE(draws_jitter(1, 0.01f));
}

TEST(BackOff, EveryDrawLiesWithinTheJitterBand) {
    // The counter is 64-bit so it can step past the 32-bit maximum and end the loop. The fixed
    // stride samples about 256 draws spread over the whole range.
    for (std::uint64_t draw = 0; draw <= kLargestDraw; draw += 0x01000193u) {
        const std::int32_t sleep = jittered_sleep(100, 0.5f, static_cast<std::uint32_t>(draw));
        ASSERT_GE(sleep, 50) << draw;
        ASSERT_LE(sleep, 150) << draw;
    }
}

}  // namespace
}  // namespace kestrune::graph::detail
