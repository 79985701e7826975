#pragma once

#include <chrono>
#include <cstdint>

namespace kestrune::graph::detail {

// The wall clock in whole milliseconds since the Unix epoch, truncated toward zero: the unit of
// every timestamp the library records.
inline std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kestrune::graph::detail
