#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/barrier_state.hpp>
#include <kestrune/graph/compiled_graph.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_result.hpp>

namespace kestrune::graph {

// What one finished node (or Send target) contributes to routing.
struct KESTRUNE_API StepRouting {
    std::string node{};
    std::optional<std::string> command_goto{};  // the goto of its Command, when it jumps
};

// The next super-step. `end_reached` and `next_nodes` are independent: a plan may have both.
struct KESTRUNE_API StepPlan {
    std::vector<std::string> next_nodes{};      // ascending byte-wise, each once
    bool end_reached = false;                   // "__end__" was reached
    std::optional<std::string> command_goto{};  // the goto that decided the plan
};

// One routing per node that ran, in order, carrying the goto of its result's Command when
// that goto is not empty. Throws std::invalid_argument when the lists differ in length.
KESTRUNE_API std::vector<StepRouting> make_step_routings(const std::vector<std::string>& just_ran,
                                                         const std::vector<NodeResult>& results);

// Decides which nodes run next, from the plain edges, the conditional edges (branches) and
// the barriers (AND-joins) of one compiled graph. Keeps no per-run state and takes no lock;
// its operations are const and may run on several threads at once, while a given barrier
// state must be used by one caller at a time. Conditions run on the calling thread.
class KESTRUNE_API Scheduler {
  public:
    // Indexes both lists by source node once. Keeps pointers into the branch list: it must
    // outlive the scheduler and stay unchanged.
    Scheduler(const std::vector<Edge>& edges, const std::vector<ConditionalEdge>& conditional_edges,
              BarrierMap barriers);
    // A temporary list would be gone before the first lookup: pass lists that outlive it.
    Scheduler(const std::vector<Edge>&& edges,
              const std::vector<ConditionalEdge>& conditional_edges, BarrierMap barriers) = delete;
    Scheduler(const std::vector<Edge>& edges,
              const std::vector<ConditionalEdge>&& conditional_edges, BarrierMap barriers) = delete;
    Scheduler(const std::vector<Edge>&& edges,
              const std::vector<ConditionalEdge>&& conditional_edges, BarrierMap barriers) = delete;

    // Where `node` goes next. The first branch from the node decides alone: its condition's
    // route key selects the target, and a key without a route falls back to the greatest
    // route key; a branch without routes throws std::runtime_error. Without a branch, the
    // targets of the node's plain edges in list order (duplicates kept), or {"__end__"} when
    // it has none. An unknown or failing condition throws.
    std::vector<std::string> resolve_next_nodes(const std::string& node,
                                                const GraphState& state) const;

    // The targets of the plain edges from "__start__", in list order, duplicates kept,
    // "__end__" left out. Branches are not consulted. May be empty.
    std::vector<std::string> plan_start_step() const;

    // The plan after a step, without barriers: every target is scheduled at its first arrival.
    // The last routing with a goto decides the plan alone; otherwise every routing's node is
    // resolved, "__end__" sets `end_reached`, and the other targets become the next nodes.
    StepPlan plan_next_step(const std::vector<StepRouting>& routings,
                            const GraphState& state) const;

    // As above with barriers: an arrival at a barrier node is added to its entry in
    // `barrier_state`, and the node is scheduled (its entry emptied) only once the entry holds
    // every node it waits for. A goto leaves `barrier_state` untouched, and so does a failing
    // condition, since every routing is resolved before any entry changes.
    StepPlan plan_next_step(const std::vector<StepRouting>& routings, const GraphState& state,
                            BarrierState& barrier_state) const;

    // make_step_routings(just_ran, results), then as the forms above.
    StepPlan plan_next_step(const std::vector<std::string>& just_ran,
                            const std::vector<NodeResult>& results, const GraphState& state) const;
    StepPlan plan_next_step(const std::vector<std::string>& just_ran,
                            const std::vector<NodeResult>& results, const GraphState& state,
                            BarrierState& barrier_state) const;

  private:
    // What resolve_next_nodes returns, as a view of names that the scheduler or the graph's
    // branch list holds.
    std::span<const std::string> next_nodes_of(const std::string& node,
                                               const GraphState& state) const;
    friend class GraphEngine;

    StepPlan plan_next_step_impl(const std::vector<StepRouting>& routings, const GraphState& state,
                                 BarrierState* barrier_state) const;
    // The plan into `plan`, replacing all it held but the storage of its list: the run loop
    // plans every step into the one plan it keeps.
    void plan_into(const std::vector<StepRouting>& routings, const GraphState& state,
                   BarrierState* barrier_state, StepPlan& plan) const;

    // Where the edges from one node lead.
    struct Outgoing {
        const ConditionalEdge* branch = nullptr;  // the first branch from the node; not owned
        std::vector<std::string> targets;         // its plain edges' targets, in list order
    };

    std::unordered_map<std::string, Outgoing> outgoing_;
    std::vector<std::string> start_targets_;  // plan_start_step's answer
    BarrierMap barriers_;
};

}  // namespace kestrune::graph
