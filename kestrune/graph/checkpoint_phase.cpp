/*
 * Converts checkpoint phases to and from their stored text forms, using one table indexed by the
 * enum's value.
 */
#include <kestrune/graph/checkpoint_phase.hpp>

#include <array>
#include <stdexcept>
#include <string>

namespace kestrune::graph {

namespace {

// The order must match the enum's values: index 2 is "completed" because completed is 2.
constexpr std::array<const char*, 5> kPhaseTexts = {"before", "after", "completed",
                                                    "node_interrupt", "updated"};

}  // namespace

const char* to_string(CheckpointPhase phase) {
    // Compared unsigned so that negative values fall outside the table too.
    const auto index = static_cast<unsigned>(phase);
    // For example, a phase cast from -1 becomes a huge unsigned value past the table, so it reads
    // "unknown".
    return index < kPhaseTexts.size() ? kPhaseTexts[index] : "unknown";
}

CheckpointPhase parse_checkpoint_phase(std::string_view text) {
    for (std::size_t i = 0; i < kPhaseTexts.size(); ++i) {
        if (text == kPhaseTexts[i]) return static_cast<CheckpointPhase>(i);
    }
    throw std::invalid_argument("parse_checkpoint_phase: unknown phase '" + std::string(text) +
                                "'");
}

}  // namespace kestrune::graph
