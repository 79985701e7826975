#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_event.hpp>

namespace kestrune::graph {

class CancelToken;
class Store;

// What a run is given.
struct KESTRUNE_API RunConfig {
    // A run checkpoints only when the engine has a checkpoint store and this is not empty.
    std::string thread_id{};
    // Members whose keys name declared channels are written before the first step of a run
    // that does not resume; anything else is ignored.
    json input{};
    std::int32_t max_steps = 50;  // the super-step budget
    StreamMode stream_mode = StreamMode::all;
    std::shared_ptr<CancelToken> cancel_token{};
    // Restore the thread's latest checkpoint before a fresh run (a corrupt one throws, see
    // check_stored_state).
    bool continue_from_latest = false;
};

// What a node sees of its run. One exists per run; the run loop moves `step` on every
// super-step.
struct KESTRUNE_API RunContext {
    std::shared_ptr<CancelToken> cancel_token{};  // the run's token, null when it has none
    std::string thread_id{};
    std::int32_t step = 0;
    StreamMode stream_mode = StreamMode::all;
    std::shared_ptr<Store> store{};  // the engine's store when the run started, or null
};

// What a run returns.
struct KESTRUNE_API RunResult {
    // The state in its JSON form, plus "final_response" after a normal end with an assistant
    // message last in "messages". Resuming a finished thread answers with the stored state as
    // the checkpoint store returns it, without "final_response".
    json output{};
    bool interrupted = false;
    // The node the run paused at, or the text of the NodeInterrupt that paused it.
    std::string interrupt_node{};
    // {"message": ...} for a configured pause, {"reason": ..., "type": "NodeInterrupt"} for a
    // NodeInterrupt, null when not interrupted.
    json interrupt_value{};
    std::string checkpoint_id{};
    // The nodes whose results the run applied, in order, over all its steps; a node run for a
    // Send is listed as its name followed by "[send]".
    std::vector<std::string> execution_trace{};
};

}  // namespace kestrune::graph
