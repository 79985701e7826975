#pragma once

#include <cstdint>

#include <kestrune/core/export.hpp>

namespace kestrune::graph {

// How a node's failed attempts are retried.
struct KESTRUNE_API RetryPolicy {
    std::int32_t max_retries = 0;  // retries after the first attempt; a negative count means none
    std::int32_t initial_delay_ms = 100;
    float backoff_multiplier = 2.0f;   // applied to the delay after each retry
    std::int32_t max_delay_ms = 5000;  // cap of the back-off delay
    float jitter = 0.0f;               // random fraction of the delay, up to 1.0; 0 means none
};

}  // namespace kestrune::graph
