#pragma once

#include <cstdint>

#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_phase.hpp>

namespace kestrune::graph::detail {

// The step after the checkpoint's, as runs number steps (32 bits): wraps instead of
// overflowing for a stored step at the top of the range.
inline std::int32_t step_after(const Checkpoint& checkpoint) {
    const auto step = static_cast<std::int32_t>(checkpoint.step);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(step) + 1u);
}

// The step at which a run resumed from `checkpoint` begins: the next one after a finished step
// ("after", "completed", "updated"), the checkpoint's own otherwise.
inline std::int32_t resume_step(const Checkpoint& checkpoint) {
    switch (checkpoint.phase) {
        case CheckpointPhase::after:
        case CheckpointPhase::completed:
        case CheckpointPhase::updated:
            return step_after(checkpoint);
        default:
            return static_cast<std::int32_t>(checkpoint.step);
    }
}

}  // namespace kestrune::graph::detail
