#pragma once

#include <cstdint>
#include <string>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/pending_write.hpp>

namespace kestrune::graph::detail {

// A pending write as the in-memory store keeps it: its three documents copied into one.
struct KeptWrite {
    std::string task_id;
    std::string task_ref;
    std::string node;
    json parts;  // [writes, command, sends]
    std::int32_t step;
    std::int64_t timestamp_ms;
};

KeptWrite kept(const PendingWrite& write);
// An independent copy of the write as it was recorded.
PendingWrite recorded(const KeptWrite& write);

}  // namespace kestrune::graph::detail
