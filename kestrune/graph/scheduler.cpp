/*
 * Decides which nodes run in each super-step of one compiled graph. The constructor indexes every
 * source node's first conditional edge and its plain-edge targets into outgoing_, and records the
 * start targets once. next_nodes_of answers for one node from that index, and plan_into folds the
 * routings of a finished step into a StepPlan. Every plan_next_step overload funnels through
 * plan_next_step_impl into plan_into, with or without a caller-owned BarrierState that keeps join
 * arrivals from one step to the next.
 */
#include <kestrune/graph/scheduler.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/detail/step_routing.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::echoed_name;

std::vector<StepRouting> make_step_routings(const std::vector<std::string>& just_ran,
                                            const std::vector<NodeResult>& results) {
    // The lengths are checked before any routing is built, so a mismatch throws with nothing half
    // made. The message names plan_next_step even when this function is called directly.
    if (just_ran.size() != results.size()) {
        throw std::invalid_argument(
            "Scheduler::plan_next_step: just_ran and results size mismatch");
    }
    std::vector<StepRouting> routings;
    routings.reserve(just_ran.size());
    for (std::size_t i = 0; i < just_ran.size(); ++i) {
        routings.push_back(detail::routing_of(just_ran[i], results[i]));
    }
    return routings;
}

Scheduler::Scheduler(const std::vector<Edge>& edges,
                     const std::vector<ConditionalEdge>& conditional_edges, BarrierMap barriers)
    : barriers_(std::move(barriers)) {
    for (const ConditionalEdge& branch : conditional_edges) {
        // operator[] creates the entry, so a node with only a branch still gets one, and
        // next_nodes_of then never answers "__end__" for it.
        Outgoing& outgoing = outgoing_[branch.from];
        // Only the first branch from a node is kept; a later branch from the same node is never
        // consulted.
        if (outgoing.branch == nullptr) outgoing.branch = &branch;
    }
    for (const Edge& edge : edges) {
        // Targets are appended even when the node also has a branch; next_nodes_of then ignores
        // them.
        outgoing_[edge.from].targets.push_back(edge.to);
        // An edge from "__start__" to "__end__" stays in outgoing_ but is left out of the start
        // plan.
        if (edge.from == start_node_name && edge.to != end_node_name) {
            start_targets_.push_back(edge.to);
        }
    }
}

std::vector<std::string> Scheduler::resolve_next_nodes(const std::string& node,
                                                       const GraphState& state) const {
    const std::span<const std::string> targets = next_nodes_of(node, state);
    return std::vector<std::string>(targets.begin(), targets.end());
}

std::span<const std::string> Scheduler::next_nodes_of(const std::string& node,
                                                      const GraphState& state) const {
    // A function-local static outlives the call, so the one-element span returned below still
    // points at a live string.
    static const std::string end_node{end_node_name};
    const auto outgoing = outgoing_.find(node);
    if (outgoing == outgoing_.end()) return {&end_node, 1};
    if (const ConditionalEdge* branch = outgoing->second.branch) {
        const std::string key = ConditionRegistry::instance().get(branch->condition)(state);
        const auto route = branch->routes.find(key);
        // The route is returned as a view into the caller's branch list, which the scheduler does
        // not copy.
        if (route != branch->routes.end()) return {&route->second, 1};
        // No greatest key to fall back on, and the plain edges never count for a branch.
        if (branch->routes.empty()) {
            throw std::runtime_error("Conditional edge from node '" + echoed_name(node) +
                                     "' (condition '" + echoed_name(branch->condition) +
                                     "') has no routes");
        }
        // Falls back to the greatest route key: with routes {"a": X, "z": Y} and a key of "m", the
        // answer is Y.
        return {&branch->routes.rbegin()->second, 1};
    }
    // An entry without a branch was made by a plain edge.
    return outgoing->second.targets;
}

std::vector<std::string> Scheduler::plan_start_step() const {
    // Returns a copy, so a caller may change it freely.
    return start_targets_;
}

StepPlan Scheduler::plan_next_step(const std::vector<StepRouting>& routings,
                                   const GraphState& state) const {
    return plan_next_step_impl(routings, state, nullptr);
}

StepPlan Scheduler::plan_next_step(const std::vector<StepRouting>& routings,
                                   const GraphState& state, BarrierState& barrier_state) const {
    return plan_next_step_impl(routings, state, &barrier_state);
}

StepPlan Scheduler::plan_next_step(const std::vector<std::string>& just_ran,
                                   const std::vector<NodeResult>& results,
                                   const GraphState& state) const {
    return plan_next_step_impl(make_step_routings(just_ran, results), state, nullptr);
}

StepPlan Scheduler::plan_next_step(const std::vector<std::string>& just_ran,
                                   const std::vector<NodeResult>& results, const GraphState& state,
                                   BarrierState& barrier_state) const {
    return plan_next_step_impl(make_step_routings(just_ran, results), state, &barrier_state);
}

StepPlan Scheduler::plan_next_step_impl(const std::vector<StepRouting>& routings,
                                        const GraphState& state,
                                        BarrierState* barrier_state) const {
    StepPlan plan;
    plan_into(routings, state, barrier_state, plan);
    return plan;
}

void Scheduler::plan_into(const std::vector<StepRouting>& routings, const GraphState& state,
                          BarrierState* barrier_state, StepPlan& plan) const {
    // The plan is reset field by field because plan_into may be handed a plan kept from the
    // previous step.
    plan.next_nodes.clear();
    plan.end_reached = false;
    plan.command_goto.reset();
    for (const StepRouting& routing : routings) {
        // The last routing with a goto wins: A with goto X, then B with goto Y, gives Y.
        if (routing.command_goto) plan.command_goto = routing.command_goto;
    }
    // A goto skips edge resolution and barriers alike; a goto to "__end__" ends the run with no
    // next nodes.
    if (plan.command_goto) {
        if (*plan.command_goto == end_node_name) {
            plan.end_reached = true;
        } else {
            plan.next_nodes.push_back(*plan.command_goto);
        }
        return;
    }

    // Without barriers to count arrivals at, the targets alone decide: each once, in order.
    if (barrier_state == nullptr || barriers_.empty()) {
        for (const StepRouting& routing : routings) {
            for (const std::string& target : next_nodes_of(routing.node, state)) {
                if (target == end_node_name) {
                    plan.end_reached = true;
                } else {
                    plan.next_nodes.push_back(target);
                }
            }
        }
        // Sorting and then unique drops duplicates: targets C, B, C and "__end__" give next nodes
        // B and C with end_reached set.
        std::sort(plan.next_nodes.begin(), plan.next_nodes.end());
        plan.next_nodes.erase(std::unique(plan.next_nodes.begin(), plan.next_nodes.end()),
                              plan.next_nodes.end());
        return;
    }

    // Every routing is resolved before any barrier entry changes, so a failing condition
    // leaves the barrier state as it was.
    std::map<std::string, std::set<std::string>> arrivals;
    for (const StepRouting& routing : routings) {
        for (const std::string& target : next_nodes_of(routing.node, state)) {
            if (target == end_node_name) {
                plan.end_reached = true;
            } else {
                // A set per target counts the same source once, even when it reaches the target
                // through two edges.
                arrivals[target].insert(routing.node);
            }
        }
    }

    // The map iterates its keys in ascending order, so the next nodes come out sorted here as
    // well.
    for (auto& [target, sources] : arrivals) {
        const auto barrier = barriers_.find(target);
        if (barrier_state != nullptr && barrier != barriers_.end()) {
            std::set<std::string>& arrived = (*barrier_state)[target];
            // merge moves the step's sources into the stored entry, which keeps arrivals from
            // earlier steps.
            arrived.merge(sources);
            if (!std::includes(arrived.begin(), arrived.end(), barrier->second.begin(),
                               barrier->second.end())) {
                // Example: D waits for B and C. When B arrives, the entry is {B} and D waits. When
                // C arrives a step later, the entry is {B, C} and D is scheduled.
                continue;
            }
            // The entry is emptied once the join fires, so the next round of arrivals starts
            // counting from nothing.
            arrived.clear();
        }
        // A target that is not a barrier is scheduled at its first arrival.
        plan.next_nodes.push_back(target);
    }
}

}  // namespace kestrune::graph
