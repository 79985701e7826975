#pragma once

#include <cstdint>
#include <string>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/node_result.hpp>

namespace kestrune::graph {

// The recorded result of one node run inside a step that has not finished yet, kept by a
// checkpoint store under (thread id, checkpoint id) so that a resumed run need not compute it
// again. A plain value: no locking, copies are deep.
struct KESTRUNE_API PendingWrite {
    std::string task_id{};   // the task id of the node run; the key a resumed run looks it up by
    std::string task_ref{};  // kept for whoever recorded the write; never read back
    std::string node{};      // the node that ran
    json writes{};           // [{"channel": c, "value": v}, ...]
    json command{};          // {"goto_node": g, "updates": [as writes]}, or null without a command
    json sends{};            // [{"target_node": t, "input": i}, ...]
    std::int32_t step = 0;
    std::int64_t timestamp_ms = 0;  // wall-clock milliseconds since the Unix epoch
};

// The pending write that records `result`, with deep copies of its values and the clock read
// last. Its writes, command and sends share one document, as views of it: copy one before
// changing it on one thread while another reads the record.
KESTRUNE_API PendingWrite pending_write_from_result(const std::string& task_id,
                                                    const std::string& task_ref,
                                                    const std::string& node,
                                                    const NodeResult& result, int step);

// The result that `write` records. Lenient: never throws on the shape of the stored JSON; a
// part that is no array (or, for the command, no object) gives none, a member of the wrong
// type gives "" or null. Reading back the write made from a result gives that result again.
KESTRUNE_API NodeResult result_from_pending_write(const PendingWrite& write);

}  // namespace kestrune::graph
