#include <kestrune/graph/scheduler.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile_fixtures.hpp"
#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/graph_compiler.hpp>
#include <kestrune/graph/name_list.hpp>
#include <kestrune/graph/reducer_registry.hpp>

namespace kestrune::graph {
namespace {

// Conditions of these topologies: "scheduler_test.route" returns the "route" channel,
// "scheduler_test.failing" throws.
const std::string kFailure = "scheduler_test.failing: no verdict";

void register_conditions() {
    ConditionRegistry& registry = ConditionRegistry::instance();
    registry.register_condition("scheduler_test.route", [](const GraphState& state) {
        return state.get("route").get<std::string>();
    });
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

const std::string kNoEntry = R"({
  "nodes": {"a": {"type": "compiler_test.node"}},
  "edges": [{"from": "__start__", "to": "__end__"}, {"from": "a", "to": "__end__"}]
})";

// A compiled topology with its scheduler and a state whose "route" channel holds `route`.
struct Fixture {
    explicit Fixture(const std::string& topology, const std::string& route = "")
        : graph(compile(topology)), scheduler(graph.edges, graph.conditional_edges, graph.barriers) {
        for (const ChannelDef& c : graph.channels) {
            state.init_channel(c.name, c.reducer_type, ReducerRegistry::instance().get(c.reducer),
                               c.initial);
        }
        state.write("route", json(route));
    }

    static CompiledGraph compile(const std::string& topology) {
        compile_fixtures::register_node_types();
        register_conditions();
        return GraphCompiler::compile(json::parse(topology), NodeContext{});
    }

    CompiledGraph graph;
    Scheduler scheduler;
    GraphState state;
};

std::string failure_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::invalid_argument& e) {
        return std::string("std::invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("std::runtime_error: ") + e.what();
    }
}

std::string unknown_condition(const std::string& name) {
    return "std::runtime_error: Unknown condition: '" + name + "'. Available: " +
           join_names(ConditionRegistry::instance().names()) +
           ". Register a custom condition before compile via "
           "ConditionRegistry::instance().register_condition(name, fn). See "
           "docs/troubleshooting.md \"Unknown condition\".";
}

TEST(SchedulerTest, ResolveNextNodesFollowsTheFirstBranchOrEveryPlainEdge) {
    register_conditions();
    struct Case {
        const std::string& topology;
        std::string route;
        std::string node;
        std::vector<std::string> targets;
        std::string failure;  // when not empty, what resolving throws
    };
    const std::vector<Case> cases = {
        {kBranches, "true", "agent", {"tools"}, ""},
        {kBranches, "false", "agent", {"__end__"}, ""},
        {kBranches, "maybe", "agent", {"tools"}, ""},  // greatest key "true"
        {kBranches, "k", "twice", {"first"}, ""},      // the second branch is never asked
        {kBranches, "zz", "twice", {"first"}, ""},
        {kBranches, "k", "tools", {"__end__"}, ""},
        {kBranches, "k", "empty", {},
         "std::runtime_error: Conditional edge from node 'empty' (condition "
         "'scheduler_test.route') has no routes"},
        {kBranches, "k", "lost", {}, unknown_condition("scheduler_test.unregistered")},
        {kEdges, "", "bad", {}, "std::runtime_error: " + kFailure},
        {kEdges, "", "d", {"x", "x", "__end__"}, ""},
        {kEdges, "", "x", {"b", "a"}, ""},
        {kEdges, "", "y", {"__end__"}, ""},
        {kEdges, "", "ghost", {"__end__"}, ""},
        {kEdges, "", "__start__", {"a", "__end__", "a"}, ""},
    };
    for (const Case& c : cases) {
        const Fixture f(c.topology, c.route);
        const std::string label = c.node + " with route '" + c.route + "'";
        try {
            EXPECT_EQ(f.scheduler.resolve_next_nodes(c.node, f.state), c.targets) << label;
            EXPECT_EQ(c.failure, "") << label;
        } catch (...) {
            EXPECT_EQ(failure_of(std::current_exception()), c.failure) << label;
        }
    }
}

TEST(SchedulerTest, StartStepTakesThePlainEdgesFromStartOnly) {
    EXPECT_EQ(Fixture(kEdges).scheduler.plan_start_step(), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(Fixture(kBranches).scheduler.plan_start_step(), (std::vector<std::string>{"agent"}));
    EXPECT_EQ(Fixture(kNoEntry).scheduler.plan_start_step(), (std::vector<std::string>{}));
}

NodeResult jump(const std::string& goto_node) {
    NodeResult result;
    result.command = Command{goto_node, {}};
    return result;
}

TEST(SchedulerTest, StepResultsAndBarrierStateGiveThePlan) {
    struct Case {
        std::string label;
        const std::string& topology;
        std::string route;
        std::vector<std::string> just_ran;
        std::vector<NodeResult> results;
        std::optional<BarrierState> barriers;  // none: the forms without barrier state
        StepPlan plan;
        std::optional<BarrierState> barriers_after;
        std::string failure;
    };
    const NodeResult none;
    const std::vector<Case> cases = {
        {"no routings", kEdges, "", {}, {}, BarrierState{}, {}, BarrierState{}, ""},
        {"plain edges, sorted and each once, with the end",
         kEdges, "", {"x", "d"}, {none, none}, std::nullopt, {{"a", "b", "x"}, true, {}},
         std::nullopt, ""},
        {"node without edges", kEdges, "", {"y"}, {none}, std::nullopt, {{}, true, {}},
         std::nullopt, ""},
        {"goto drops every edge and leaves the barriers alone",
         kEdges, "", {"a", "d"}, {jump("c"), none}, BarrierState{{"j", {"a"}}},
         {{"c"}, false, "c"}, BarrierState{{"j", {"a"}}}, ""},
        {"goto to a barrier node runs it at once",
         kEdges, "", {"x"}, {jump("j")}, BarrierState{}, {{"j"}, false, "j"}, BarrierState{},
         ""},
        {"the later goto wins", kEdges, "", {"a", "b", "c"}, {jump("x"), jump("y"), none},
         std::nullopt, {{"y"}, false, "y"}, std::nullopt, ""},
        {"goto to the end", kEdges, "", {"d"}, {jump("__end__")}, std::nullopt,
         {{}, true, "__end__"}, std::nullopt, ""},
        {"empty goto routes by the edges", kEdges, "", {"d"}, {jump("")}, std::nullopt,
         {{"x"}, true, {}}, std::nullopt, ""},
        {"barrier waits for its other source", kEdges, "", {"a"}, {none}, BarrierState{},
         {{}, false, {}}, BarrierState{{"j", {"a"}}}, ""},
        {"barrier fires when its last source arrives",
         kEdges, "", {"b"}, {none}, BarrierState{{"j", {"a"}}, {"other", {"q"}}},
         {{"j"}, false, {}}, BarrierState{{"j", {}}, {"other", {"q"}}}, ""},
        {"barrier fires once for both sources in one step",
         kEdges, "", {"b", "a"}, {none, none}, BarrierState{}, {{"j"}, false, {}},
         BarrierState{{"j", {}}}, ""},
        {"arrival from outside the barrier is kept", kEdges, "", {"c"}, {none}, BarrierState{},
         {{}, false, {}}, BarrierState{{"j", {"c"}}}, ""},
        {"outside arrival is dropped when the barrier fires",
         kEdges, "", {"b"}, {none}, BarrierState{{"j", {"a", "c"}}}, {{"j"}, false, {}},
         BarrierState{{"j", {}}}, ""},
        {"without barrier state the first arrival schedules", kEdges, "", {"a"}, {none},
         std::nullopt, {{"j"}, false, {}}, std::nullopt, ""},
        {"branch decides, plain edge ignored", kBranches, "maybe", {"agent"}, {none},
         BarrierState{}, {{"tools"}, false, {}}, BarrierState{}, ""},
        {"branch to the end", kBranches, "false", {"agent"}, {none}, std::nullopt,
         {{}, true, {}}, std::nullopt, ""},
        {"failing condition leaves the barrier state as it was",
         kEdges, "", {"a", "bad"}, {none, none}, BarrierState{{"j", {"c"}}}, {},
         BarrierState{{"j", {"c"}}}, "std::runtime_error: " + kFailure},
        {"branch without routes fails", kBranches, "k", {"empty"}, {none}, std::nullopt, {},
         std::nullopt,
         "std::runtime_error: Conditional edge from node 'empty' (condition "
         "'scheduler_test.route') has no routes"},
        {"results that do not match the nodes", kEdges, "", {"a", "b"}, {none},
         BarrierState{{"j", {"c"}}}, {}, BarrierState{{"j", {"c"}}},
         "std::invalid_argument: Scheduler::plan_next_step: just_ran and results size "
         "mismatch"},
    };
    for (const Case& c : cases) {
        const Fixture f(c.topology, c.route);
        std::optional<BarrierState> barriers = c.barriers;
        try {
            const StepPlan plan =
                barriers ? f.scheduler.plan_next_step(c.just_ran, c.results, f.state, *barriers)
                         : f.scheduler.plan_next_step(c.just_ran, c.results, f.state);
            EXPECT_EQ(c.failure, "") << c.label;
            EXPECT_EQ(plan.next_nodes, c.plan.next_nodes) << c.label;
            EXPECT_EQ(plan.end_reached, c.plan.end_reached) << c.label;
            EXPECT_EQ(plan.command_goto, c.plan.command_goto) << c.label;
        } catch (...) {
            EXPECT_EQ(failure_of(std::current_exception()), c.failure) << c.label;
        }
        EXPECT_EQ(barriers, c.barriers_after) << c.label;
    }
}

TEST(SchedulerTest, BarrierStateCarriesArrivalsAcrossSteps) {
    const Fixture f(kEdges);
    BarrierState barriers;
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
    return {{"scheduler edges", kEdges}, {"scheduler branches", kBranches},
            {"scheduler without entry", kNoEntry}};
}

}  // namespace compile_fixtures

}  // namespace kestrune::graph
