#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/barrier_state.hpp>
#include <kestrune/graph/checkpoint_phase.hpp>

namespace kestrune::graph {

// One saved super-step of a thread. A plain value: no locking, copies are deep.
struct KESTRUNE_API Checkpoint {
    std::string id{};         // made by generate_id()
    std::string thread_id{};  // the conversation or job the checkpoint belongs to
    // The run's state in GraphState's JSON form ({"channels": ..., "global_version": ...}).
    json channel_values{};
    std::string parent_id{};     // the checkpoint this one follows; empty when none
    std::string current_node{};  // the node the checkpoint is about
    // The nodes to run, in order, on resume; only "__end__" marks a finished thread.
    std::vector<std::string> next_nodes{};
    CheckpointPhase phase = CheckpointPhase::completed;
    // For each barrier node, the nodes that have signalled it so far.
    BarrierState barrier_state{};
    json metadata{};  // annotations of the application (and of forks)
    std::int64_t step = 0;
    std::int64_t timestamp_ms = 0;  // wall-clock milliseconds since the Unix epoch

    // A new random id shaped like a version 4 UUID: 36 lowercase hexadecimal digits and
    // hyphens in groups of 8-4-4-4-12. Each thread draws from its own generator, seeded from
    // std::random_device on its first call (and again on the next call if that fails), so no
    // lock is taken.
    static std::string generate_id();
};

}  // namespace kestrune::graph
