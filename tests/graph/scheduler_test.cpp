/*
 * Each Fixture compiles a JSON topology with GraphCompiler, builds a Scheduler over its edges,
 * conditional edges and barriers, and fills a GraphState whose "route" channel the
 * "scheduler_test.route" condition returns. Table-driven cases call resolve_next_nodes for one
 * node, plan_start_step, and both plan_next_step overloads with node results and an optional
 * BarrierState. Each plan or failure is reduced to a short string through joined, describe and
 * failure_of. The last test carries one BarrierState through several steps.
 */
#include <kestrune/graph/scheduler.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/graph_compiler.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include "compile_fixtures.hpp"
#include "failure_text.hpp"

using kestrune::graph::detail::join_names;

namespace kestrune::graph {
namespace {

// Conditions of these topologies: "scheduler_test.route" returns the "route" channel,
// "scheduler_test.failing" throws.
const std::string kFailure = "scheduler_test.failing: no verdict";

// Runs from Fixture::compile before each compile; the route condition hands back whatever string
// the fixture wrote to "route" as the branch key.
void register_conditions() {
    ConditionRegistry& registry = ConditionRegistry::instance();
    registry.register_condition("scheduler_test.route", [](const GraphState& state) {
        return state.get("route").get<std::string>();
    });
    // The explicit std::string return type is needed because the body only throws; without it the
    // lambda would return void and not have the condition's shape.
    registry.register_condition("scheduler_test.failing", [](const GraphState&) -> std::string {
        throw std::runtime_error(kFailure);
    });
}

// Plain edges and a barrier: j waits for a and b; c also leads to j. "bad" has a branch
// whose condition throws.
const std::string kEdges = R"({
  "name": "scheduler_test.edges",
  "channels": {"route": {"initial": ""}},
  "nodes": {
    "a": {"type": "compiler_test.node"}, "b": {"type": "compiler_test.node"},
    "c": {"type": "compiler_test.node"}, "d": {"type": "compiler_test.node"},
    "j": {"type": "compiler_test.node", "barrier": {"wait_for": ["a", "b"]}},
    "x": {"type": "compiler_test.node"}, "y": {"type": "compiler_test.node"},
    "bad": {"type": "compiler_test.node"}
  },
  "edges": [
    {"from": "__start__", "to": "a"}, {"from": "__start__", "to": "__end__"},
    {"from": "__start__", "to": "a"},
    {"from": "a", "to": "j"}, {"from": "b", "to": "j"}, {"from": "c", "to": "j"},
    {"from": "d", "to": "x"}, {"from": "d", "to": "x"}, {"from": "d", "to": "__end__"},
    {"from": "x", "to": "b"}, {"from": "x", "to": "a"},
    {"from": "bad", "condition": "scheduler_test.failing", "routes": {"k": "x"}}
  ],
  "interrupt_before": ["j"],
  "retry_policy": {"max_retries": 1}
})";

// Branches: "agent" has a branch and a plain edge; "twice" two branches; "empty" a branch
// without routes; "lost" a branch whose condition is not registered.
const std::string kBranches = R"({
  "name": "scheduler_test.branches",
  "channels": {"route": {"initial": ""}},
  "nodes": {
    "agent": {"type": "compiler_test.node"}, "tools": {"type": "compiler_test.node"},
    "router": {"type": "compiler_test.node"}, "twice": {"type": "compiler_test.node"},
    "empty": {"type": "compiler_test.node"}, "lost": {"type": "compiler_test.node"}
  },
  "edges": [
    {"from": "__start__", "to": "agent"},
    {"from": "agent", "to": "router"},
    {"from": "agent", "condition": "scheduler_test.route",
     "routes": {"true": "tools", "false": "__end__"}},
    {"from": "twice", "type": "conditional", "condition": "scheduler_test.route",
     "routes": {"k": "first"}}
  ],
  "conditional_edges": [
    {"from": "__start__", "condition": "scheduler_test.route", "routes": {"k": "never"}},
    {"from": "twice", "condition": "scheduler_test.failing", "routes": {"k": "second"}},
    {"from": "empty", "condition": "scheduler_test.route"},
    {"from": "lost", "condition": "scheduler_test.unregistered", "routes": {"k": "x"}}
  ]
})";

// __start__ leads only to __end__, so the start step has no node to run; "route" has no initial
// value.
const std::string kNoEntry = R"({
  "channels": {"route": {}},
  "nodes": {"a": {"type": "compiler_test.node"}},
  "edges": [{"from": "__start__", "to": "__end__"}, {"from": "a", "to": "__end__"}]
})";

// A compiled topology with its scheduler and a state whose "route" channel holds `route`.
struct Fixture {
    // Fields initialise in declaration order, so graph is compiled before scheduler is built from
    // its edge lists; swapping them would hand the scheduler members not yet constructed.
    explicit Fixture(const std::string& topology, const std::string& route = "")
        : graph(compile(topology)),
          scheduler(graph.edges, graph.conditional_edges, graph.barriers) {
        // Each channel takes its reducer by name from ReducerRegistry, whose get throws on an
        // unknown name.
        for (const ChannelDef& c : graph.channels) {
            state.init_channel(c.name, c.reducer_type, ReducerRegistry::instance().get(c.reducer),
                               c.initial);
        }
        // The route condition reads this with get<std::string>, so the value must stay a JSON
        // string.
        state.write("route", json(route));
    }
    // The scheduler refers to this fixture's own edges, so a copy would point into the source.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // Static so the member initialiser can call it before scheduler exists. Conditions are looked
    // up only when a branch resolves: the unregistered one in "lost" still compiles.
    static CompiledGraph compile(const std::string& topology) {
        compile_fixtures::register_node_types();
        register_conditions();
        return GraphCompiler::compile(json::parse(topology), NodeContext{});
    }

    CompiledGraph graph;
    Scheduler scheduler;
    GraphState state;
};

using failure_text::failure_of;

// Built from the registry's current names, so the expected list includes the scheduler_test
// conditions this process registered.
std::string unknown_condition(const std::string& name) {
    return "std::runtime_error: Unknown condition: '" + name +
           "'. Available: " + join_names(ConditionRegistry::instance().names()) +
           ". Register a custom condition before compile via "
           "ConditionRegistry::instance().register_condition(name, fn). See "
           "docs/troubleshooting.md \"Unknown condition\".";
}

// {"x","x","__end__"} gives "x,x,__end__"; an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

// Empty text gives no parts, not one empty part; otherwise n separators give n+1 parts, keeping
// empty ones, so "j:a,c;k:" split by ';' gives "j:a,c" and "k:".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::size_t from = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos;
         from = at + 1, at = text.find(separator, from)) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// A barrier state written as "j:a,c;k:" (entries by ";", waiting nodes by ",").
BarrierState parse_barriers(const std::string& text) {
    // Text before the colon names the barrier node and the rest its arrivals: "j:a,c" maps j to
    // {a,c}, and "k:" maps k to an empty set because splitting "" yields no parts.
    BarrierState state;
    for (const std::string& entry : split(text, ';')) {
        const std::size_t colon = entry.find(':');
        const std::vector<std::string> nodes = split(entry.substr(colon + 1), ',');
        state[entry.substr(0, colon)] = {nodes.begin(), nodes.end()};
    }
    return state;
}

// The inverse of parse_barriers, in the BarrierState's iteration order; an entry with no arrivals
// prints as "j:", which is how a fired barrier appears.
std::string describe(const BarrierState& state) {
    std::vector<std::string> entries;
    for (const auto& [node, arrived] : state) {
        entries.push_back(node + ":" + joined({arrived.begin(), arrived.end()}));
    }
    std::string out;
    for (const std::string& entry : entries) out += (out.empty() ? "" : ";") + entry;
    return out;
}

// For example "next=a,b,x end", or "next=c goto=c" when a goto chose the node.
std::string describe(const StepPlan& plan) {
    std::string out = "next=" + joined(plan.next_nodes);
    if (plan.end_reached) out += " end";
    if (plan.command_goto) out += " goto=" + *plan.command_goto;
    return out;
}

// A branch overrides the node's plain edges ("agent" never gives "router"), a node without edges
// or unknown to the graph goes to __end__, and plain edges come back in edge order with
// duplicates, as "d" and "__start__" show.
TEST(SchedulerTest, ResolveNextNodesFollowsTheFirstBranchOrEveryPlainEdge) {
    register_conditions();
    struct Case {
        const std::string& topology;
        std::string route;
        std::string node;
        std::string outcome;  // the targets joined with ",", or the failure
    };
    const std::vector<Case> cases = {
        {kBranches, "true", "agent", "tools"},
        {kBranches, "false", "agent", "__end__"},
        {kBranches, "maybe", "agent", "tools"},  // the greatest key, "true"
        {kBranches, "k", "twice", "first"},      // the second branch is never asked
        {kBranches, "zz", "twice", "first"},
        {kBranches, "k", "tools", "__end__"},
        {kBranches, "k", "empty",
         "std::runtime_error: Conditional edge from node 'empty' (condition "
         "'scheduler_test.route') has no routes"},
        {kBranches, "k", "lost", unknown_condition("scheduler_test.unregistered")},
        {kEdges, "", "bad", "std::runtime_error: " + kFailure},
        {kEdges, "", "d", "x,x,__end__"},
        {kEdges, "", "x", "b,a"},
        {kEdges, "", "y", "__end__"},
        {kEdges, "", "ghost", "__end__"},
        {kEdges, "", "__start__", "a,__end__,a"},
    };
    for (const Case& c : cases) {
        const Fixture f(c.topology, c.route);
        std::string outcome;
        try {
            outcome = joined(f.scheduler.resolve_next_nodes(c.node, f.state));
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome) << c.node << " with route '" << c.route << "'";
    }
}

// Only plain edges from __start__ to real nodes count: kEdges gives "a,a", keeping the duplicate
// and dropping __end__, and kBranches' conditional edge to "never" is ignored.
TEST(SchedulerTest, StartStepTakesThePlainEdgesFromStartOnly) {
    EXPECT_EQ(joined(Fixture(kEdges).scheduler.plan_start_step()), "a,a");
    EXPECT_EQ(joined(Fixture(kBranches).scheduler.plan_start_step()), "agent");
    EXPECT_EQ(joined(Fixture(kNoEntry).scheduler.plan_start_step()), "");
}

// Trace of "x d": x resolves to b,a and d to x,x,__end__, which the plan sorts and deduplicates
// into "a,b,x" with end set. j fires once a and b have both arrived, in this step or in the
// barrier state, and keeps an empty entry; arrivals from c, outside wait_for, stay until it fires.
TEST(SchedulerTest, StepResultsAndBarrierStateGiveThePlan) {
    // `ran` lists the nodes that ran, "d>x" for one whose result has a Command with goto x.
    // `barriers` is the barrier state before the step, or "-" for the forms without one.
    // `outcome` is the plan and the barrier state after it, or the failure.
    struct Case {
        std::string label;
        const std::string& topology;
        std::string route;
        std::string ran;
        std::string barriers;
        std::string outcome;
    };
    // A token equal to this removes the last result but not its node name, leaving just_ran one
    // longer than results.
    const std::string kMismatch = "!";  // drops the last result
    const std::vector<Case> cases = {
        {"no routings", kEdges, "", "", "", "next= barriers="},
        {"plain edges, sorted and each once", kEdges, "", "x d", "-", "next=a,b,x end"},
        {"node without edges", kEdges, "", "y", "-", "next= end"},
        {"goto drops every edge and leaves the barriers alone", kEdges, "", "a>c d", "j:a",
         "next=c goto=c barriers=j:a"},
        {"goto to a barrier node runs it at once", kEdges, "", "x>j", "",
         "next=j goto=j barriers="},
        {"the later goto wins", kEdges, "", "a>x b>y c", "-", "next=y goto=y"},
        {"goto to the end", kEdges, "", "d>__end__", "-", "next= end goto=__end__"},
        {"empty goto routes by the edges", kEdges, "", "d>", "-", "next=x end"},
        {"barrier waits for its other source", kEdges, "", "a", "", "next= barriers=j:a"},
        {"barrier fires when its last source arrives", kEdges, "", "b", "j:a;other:q",
         "next=j barriers=j:;other:q"},
        {"barrier fires once for both sources in one step", kEdges, "", "b a", "",
         "next=j barriers=j:"},
        {"arrival from outside the barrier is kept", kEdges, "", "c", "", "next= barriers=j:c"},
        {"outside arrival is dropped when the barrier fires", kEdges, "", "b", "j:a,c",
         "next=j barriers=j:"},
        {"without barrier state the first arrival schedules", kEdges, "", "a", "-", "next=j"},
        {"branch decides, plain edge ignored", kBranches, "maybe", "agent", "",
         "next=tools barriers="},
        {"branch to the end", kBranches, "false", "agent", "-", "next= end"},
        {"failing condition leaves the barrier state as it was", kEdges, "", "a bad", "j:c",
         "std::runtime_error: " + kFailure + " barriers=j:c"},
        {"branch without routes fails", kBranches, "k", "empty", "-",
         "std::runtime_error: Conditional edge from node 'empty' (condition "
         "'scheduler_test.route') has no routes"},
        {"results that do not match the nodes", kEdges, "", "a b " + kMismatch, "j:c",
         "std::invalid_argument: Scheduler::plan_next_step: just_ran and results size "
         "mismatch barriers=j:c"},
    };
    for (const Case& c : cases) {
        const Fixture f(c.topology, c.route);
        std::vector<std::string> just_ran;
        std::vector<NodeResult> results;
        // Text after '>' becomes the Command's goto; "d>" gives an empty goto, which the plan
        // ignores, routing by the edges instead.
        for (const std::string& token : split(c.ran, ' ')) {
            if (token == kMismatch) {
                results.pop_back();
                continue;
            }
            const std::size_t jump = token.find('>');
            just_ran.push_back(token.substr(0, jump));
            results.emplace_back();
            if (jump != std::string::npos)
                results.back().command = Command{token.substr(jump + 1), {}};
        }
        // Left empty for "-", selecting the overload without barrier state, where a barrier node
        // is scheduled on its first arrival.
        std::optional<BarrierState> barriers;
        if (c.barriers != "-") barriers = parse_barriers(c.barriers);

        std::string outcome;
        try {
            // The barrier overload updates *barriers in place, but leaves it as it was when the
            // call throws, even after a valid arrival such as a earlier in the step.
            outcome = describe(
                barriers ? f.scheduler.plan_next_step(just_ran, results, f.state, *barriers)
                         : f.scheduler.plan_next_step(just_ran, results, f.state));
        } catch (...) {
            outcome = failure_of(std::current_exception());
        }
        if (barriers) outcome += " barriers=" + describe(*barriers);
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

// Trace: a then c arrive, so j holds {a,c}; d's goto to x drops every edge of that step; then x
// routes to b and a, b completes wait_for, j fires beside a and b, and its entry empties, dropping
// c.
TEST(SchedulerTest, BarrierStateCarriesArrivalsAcrossSteps) {
    const Fixture f(kEdges);
    BarrierState barriers;
    // Each StepRouting pairs a node that ran with its optional goto target.
    const auto step = [&](std::vector<StepRouting> routings) {
        return f.scheduler.plan_next_step(routings, f.state, barriers).next_nodes;
    };
    using Nodes = std::vector<std::string>;

    EXPECT_EQ(step({{"a", std::nullopt}}), Nodes{});
    EXPECT_EQ(step({{"c", std::nullopt}}), Nodes{});
    EXPECT_EQ(barriers, (BarrierState{{"j", {"a", "c"}}}));
    EXPECT_EQ(step({{"a", std::nullopt}, {"d", "x"}}), Nodes{"x"});  // a goto: nothing arrives
    EXPECT_EQ(step({{"b", std::nullopt}, {"x", std::nullopt}}), (Nodes{"a", "b", "j"}));
    EXPECT_EQ(barriers, (BarrierState{{"j", {}}}));
    // Fired once; the next round starts from nothing.
    EXPECT_EQ(step({{"b", std::nullopt}}), Nodes{});
    EXPECT_EQ(barriers, (BarrierState{{"j", {"b"}}}));
}

}  // namespace

namespace compile_fixtures {

std::vector<ExampleTopology> scheduler_examples() {
    return {{"scheduler edges", kEdges},
            {"scheduler branches", kBranches},
            {"scheduler without entry", kNoEntry}};
}

}  // namespace compile_fixtures

}  // namespace kestrune::graph
