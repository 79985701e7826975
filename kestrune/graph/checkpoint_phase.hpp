#pragma once

#include <string_view>

#include <kestrune/core/export.hpp>

namespace kestrune::graph {

// Why a checkpoint was saved. A resumed run continues at the checkpoint's step + 1 after
// `after`, `completed` and `updated`, and at the same step after `before` and
// `node_interrupt`.
enum class CheckpointPhase : int {
    before = 0,          // paused before a node listed in interrupt_before
    after = 1,           // paused after a node listed in interrupt_after
    completed = 2,       // a super-step ended normally
    node_interrupt = 3,  // a node threw NodeInterrupt
    updated = 4,         // the thread's state was edited
};

// The phase's text form ("before", "after", "completed", "node_interrupt", "updated"), or
// "unknown" for any other value. Never fails.
KESTRUNE_API const char* to_string(CheckpointPhase phase);

// The phase whose text form equals `text` exactly (case-sensitive, nothing trimmed). Throws
// std::invalid_argument for any other text.
KESTRUNE_API CheckpointPhase parse_checkpoint_phase(std::string_view text);

}  // namespace kestrune::graph
