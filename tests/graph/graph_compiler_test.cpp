/*
 * Drives GraphCompiler::compile through a table of JSON topologies. Each topology is expanded,
 * compiled and flattened by `describe` into one compact text, or its failure is turned into class
 * and text by `failure_of`, and the result is compared with the expected outcome. Live-node counts
 * from the compile fixtures show that a graph holds exactly its nodes and that no node survives a
 * failed compile or the graph's destruction. Two further tests check what every factory receives
 * and that a moved graph keeps sole ownership of its nodes. `compile_examples` exposes the same
 * expanded topologies under the compile_fixtures namespace.
 */
#include <kestrune/graph/graph_compiler.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrune/graph/detail/name_list.hpp>
#include "compile_fixtures.hpp"
#include "failure_text.hpp"

using kestrune::graph::detail::join_names;

namespace kestrune::graph {
namespace {

using compile_fixtures::kNodeType;
using compile_fixtures::kRejectingType;
using compile_fixtures::kRejection;
using compile_fixtures::TaggedNode;
using failure_text::failure_of;

// Gives the names that `describe` writes as each channel's third element; "?" is reached only for
// a value outside the three enumerators.
const char* reducer_type_name(ReducerType type) {
    switch (type) {
        case ReducerType::overwrite:
            return "overwrite";
        case ReducerType::append:
            return "append";
        case ReducerType::custom:
            return "custom";
    }
    return "?";
}

// The set is already sorted and free of duplicates, so for example a wait_for list of
// ["b","a","b"] is written as ["a","b"].
json names(const std::set<std::string>& set) {
    return json(std::vector<std::string>(set.begin(), set.end()));
}

// The whole graph as one JSON object; empty parts are left out, so the empty graph is
// {"name":"unnamed_graph"}. Nodes map to the "tag" of their configuration.
json describe(const CompiledGraph& graph) {
    // The name is always written; every other member is added only when it is non-empty or
    // present.
    json out = json::object();
    out["name"] = graph.name;
    if (!graph.channels.empty()) {
        json channels = json::array();
        for (const ChannelDef& c : graph.channels) {
            // Each channel becomes [name, reducer text, reducer type, initial value]; for example
            // {"reducer":"Append"} keeps its text but becomes ["mode","Append","custom",null],
            // which shows the reducer match is case-sensitive.
            channels.push_back(json::array({json(c.name), json(c.reducer),
                                            json(reducer_type_name(c.reducer_type)), c.initial}));
        }
        out["channels"] = channels;
    }
    if (!graph.nodes.empty()) {
        json nodes = json::object();
        for (const auto& [name, node] : graph.nodes) {
            // The reference cast throws std::bad_cast for a node that is not a TaggedNode, which
            // `failure_of` would report as "something else".
            nodes[name] = dynamic_cast<const TaggedNode&>(*node).tag();
        }
        out["nodes"] = nodes;
    }
    if (!graph.edges.empty()) {
        json edges = json::array();
        // Plain edges are written as [from, to] pairs in the order the graph holds them.
        for (const Edge& e : graph.edges) edges.push_back(json::array({json(e.from), json(e.to)}));
        out["edges"] = edges;
    }
    if (!graph.conditional_edges.empty()) {
        json branches = json::array();
        for (const ConditionalEdge& e : graph.conditional_edges) {
            json routes = json::object();
            // The routes are copied into an object keyed by route name, and each branch is written
            // as [from, condition, routes].
            for (const auto& [key, target] : e.routes) routes[key] = target;
            branches.push_back(json::array({json(e.from), json(e.condition), routes}));
        }
        out["conditional_edges"] = branches;
    }
    if (!graph.barriers.empty()) {
        json barriers = json::object();
        // Each barrier node maps to the names it waits for.
        for (const auto& [node, wait_for] : graph.barriers) barriers[node] = names(wait_for);
        out["barriers"] = barriers;
    }
    if (!graph.interrupt_before.empty()) out["interrupt_before"] = names(graph.interrupt_before);
    if (!graph.interrupt_after.empty()) out["interrupt_after"] = names(graph.interrupt_after);
    // The policy's five fields are written in a fixed order; a null retry_policy still creates
    // one, giving [0,100,2.0,5000,0.0].
    if (graph.retry_policy) {
        const RetryPolicy& p = *graph.retry_policy;
        out["retry_policy"] =
            json::array({json(p.max_retries), json(p.initial_delay_ms), json(p.backoff_multiplier),
                         json(p.max_delay_ms), json(p.jitter)});
    }
    return out;
}

// Rebuilds the full unknown-type message. Its "Available" list is read when this function is
// called, so it matches only if the same types are registered as when compile threw.
std::string unknown_type(const std::string& type, const std::string& node) {
    return "std::runtime_error: Unknown node type: '" + type + "' (referenced by node '" + node +
           "'). Available: " + join_names(NodeFactory::instance().registered_types()) +
           ". Register a custom type before compile via "
           "NodeFactory::instance().register_type(type, factory). See docs/troubleshooting.md "
           "\"Unknown node type\".";
}

// Exact failure texts as `failure_of` prints them, each with its class prefix.
const std::string kNotAString = "json::type_error: json::get<string>: not a string";
const std::string kNotAnObject = "json::type_error: json::at: not an object";
std::string key_not_found(const std::string& key) {
    return "json::out_of_range: json::at: key not found: " + key;
}

// One table row: a label for failure messages, a topology with T/R markers, and the expected
// outcome.
struct CompileCase {
    std::string label;
    std::string topology;
    // describe() of the result, or the failure as failure_of() gives it.
    std::string outcome;
};

// In topology texts, T stands for the test node type and R for the rejecting one.
std::string expand(std::string text) {
    // Each mark is a three-character quoted token, so any JSON string exactly equal to "T" or "R"
    // is replaced, not only type values. After the replacement, the scan position moves past the
    // inserted name and both of its quotes, so a type name that itself contains a mark is not
    // scanned again.
    for (const auto& [mark, type] : {std::pair{"\"T\"", kNodeType}, {"\"R\"", kRejectingType}}) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, 3, "\"" + type + "\"");
            at += type.size() + 2;
        }
    }
    return text;
}

std::vector<CompileCase> compile_cases() {
    // Registering first makes the T and R types resolvable and fixes the list that `unknown_type`
    // prints.
    compile_fixtures::register_node_types();
    // Lenient reading is shown case by case: a topology that is not an object, or a name that is
    // not text, falls back to defaults. A repeated node keeps the later node, and a repeated route
    // key keeps the later target. Each conditional edge drops its "to". max_retries 2.7 becomes 2,
    // a text "250" delay falls back to 100, and jitter 0.5 still reads as 0.0. Malformed members
    // fail with the json library's own type or key errors.
    return {
        // Accepted shapes and defaults.
        {"empty object", "{}", R"({"name":"unnamed_graph"})"},
        {"topology that is a list", R"([{"name":"g","nodes":{"a":{}}}])",
         R"({"name":"unnamed_graph"})"},
        {"topology that is a text", R"("g")", R"({"name":"unnamed_graph"})"},
        {"topology that is null", "null", R"({"name":"unnamed_graph"})"},
        {"name", R"({"name":"triage"})", R"({"name":"triage"})"},
        {"name given as a number", R"({"name":7})", R"({"name":"unnamed_graph"})"},
        {"unknown members are ignored", R"({"version":2,"nodes":{},"notes":[1]})",
         R"({"name":"unnamed_graph"})"},
        {"every member null",
         R"({"name":null,"channels":null,"nodes":null,"edges":null,"conditional_edges":null,)"
         R"("interrupt_before":null,"interrupt_after":null})",
         R"({"name":"unnamed_graph"})"},
        {"channels with their reducers and initial values",
         R"({"channels":{"log":{"reducer":"append","initial":[1]},"count":{"reducer":3},)"
         R"("mode":{"reducer":"Append"},"plain":{},"nulled":{"initial":null},)"
         R"("sum":{"reducer":"sum","initial":{"a":1}},"bare":5}})",
         R"({"name":"unnamed_graph","channels":[["log","append","append",[1]],)"
         R"(["count","overwrite","overwrite",null],["mode","Append","custom",null],)"
         R"(["plain","overwrite","overwrite",null],["nulled","overwrite","overwrite",null],)"
         R"(["sum","sum","custom",{"a":1}],["bare","overwrite","overwrite",null]]})"},
        {"channel declared twice is listed twice",
         R"({"channels":{"c":{"initial":1},"c":{"reducer":"append"}}})",
         R"({"name":"unnamed_graph","channels":[["c","overwrite","overwrite",1],)"
         R"(["c","append","append",null]]})"},
        {"nodes by name", R"({"nodes":{"b":{"type":"T","tag":"x"},"a":{"type":"T"}}})",
         R"({"name":"unnamed_graph","nodes":{"a":"","b":"x"}})"},
        {"node name seen twice keeps the later node",
         R"({"nodes":{"a":{"type":"T","tag":"first"},"a":{"type":"T","tag":"second"}}})",
         R"({"name":"unnamed_graph","nodes":{"a":"second"}})"},
        {"barrier", R"({"nodes":{"j":{"type":"T","barrier":{"wait_for":["b","a","b"]}}}})",
         R"({"name":"unnamed_graph","nodes":{"j":""},"barriers":{"j":["a","b"]}})"},
        {"barriers without names",
         R"({"nodes":{"j":{"type":"T","barrier":{"wait_for":[]}},"k":{"type":"T","barrier":true},)"
         R"("l":{"type":"T","barrier":{}},"m":{"type":"T","barrier":null}}})",
         R"({"name":"unnamed_graph","nodes":{"j":"","k":"","l":"","m":""}})"},
        {"node seen again without names keeps the earlier barrier",
         R"({"nodes":{"j":{"type":"T","barrier":{"wait_for":["a"]}},)"
         R"("j":{"type":"T","tag":"2","barrier":{"wait_for":[]}}}})",
         R"({"name":"unnamed_graph","nodes":{"j":"2"},"barriers":{"j":["a"]}})"},
        {"plain edges in document order, to undeclared nodes too",
         R"({"edges":[{"from":"__start__","to":"a"},{"from":"a","to":"ghost","routes":{"x":"y"}},)"
         R"({"from":"a","to":"__end__","type":"plain"}]})",
         R"({"name":"unnamed_graph","edges":[["__start__","a"],["a","ghost"],["a","__end__"]]})"},
        {"edge with a condition is a branch and loses its to",
         R"({"edges":[{"from":"a","to":"b","condition":"c1","routes":{"y":"b","n":"__end__"}}]})",
         R"({"name":"unnamed_graph","conditional_edges":[["a","c1",{"n":"__end__","y":"b"}]]})"},
        {"edge of type conditional is a branch",
         R"({"edges":[{"from":"a","type":"conditional","condition":"c1"}]})",
         R"({"name":"unnamed_graph","conditional_edges":[["a","c1",{}]]})"},
        {"inline branches come before conditional_edges",
         R"({"conditional_edges":[{"from":"a","condition":"late","routes":{"k":"x"}}],)"
         R"("edges":[{"from":"a","condition":"early","routes":{"k":"y"}}]})",
         R"({"name":"unnamed_graph","conditional_edges":[["a","early",{"k":"y"}],)"
         R"(["a","late",{"k":"x"}]]})"},
        {"route key seen twice keeps the later target",
         R"({"conditional_edges":[{"from":"a","condition":"c","to":"b",)"
         R"("routes":{"k":"x","k":"y","a":"z"}}]})",
         R"({"name":"unnamed_graph","conditional_edges":[["a","c",{"a":"z","k":"y"}]]})"},
        {"interrupt lists are sets",
         R"({"interrupt_before":["b","a","b"],"interrupt_after":["c"]})",
         R"({"name":"unnamed_graph","interrupt_before":["a","b"],"interrupt_after":["c"]})"},
        {"retry policy null takes every default", R"({"retry_policy":null})",
         R"({"name":"unnamed_graph","retry_policy":[0,100,2.0,5000,0.0]})"},
        {"retry policy read leniently and never jittering",
         R"({"retry_policy":{"max_retries":2.7,"initial_delay_ms":"250",)"
         R"("backoff_multiplier":1.5,"max_delay_ms":800,"jitter":0.5}})",
         R"({"name":"unnamed_graph","retry_policy":[2,100,1.5,800,0.0]})"},
        {"retry policy with a text count and an integer multiplier",
         R"({"retry_policy":{"max_retries":"3","backoff_multiplier":3}})",
         R"({"name":"unnamed_graph","retry_policy":[0,100,3.0,5000,0.0]})"},

        // Failures.
        {"node without type", R"({"nodes":{"a":{"tag":"x"}}})", unknown_type("", "a")},
        {"node type that is no text", R"({"nodes":{"a":{"type":5}}})", unknown_type("", "a")},
        {"unregistered type names the first such node",
         R"({"nodes":{"ok":{"type":"T"},"first":{"type":"compiler_test.missing"},)"
         R"("second":{"type":"compiler_test.missing_too"}}})",
         unknown_type("compiler_test.missing", "first")},
        {"factory error", R"({"nodes":{"a":{"type":"T"},"b":{"type":"R"}}})",
         "std::invalid_argument: " + kRejection},
        {"wait_for holding a number",
         R"({"nodes":{"j":{"type":"T","barrier":{"wait_for":["a",1]}}}})", kNotAString},
        {"edge that is no object", R"({"nodes":{},"edges":["a->b"]})", kNotAnObject},
        {"edges given as an object", R"({"nodes":{},"edges":{"from":"a","to":"b"}})", kNotAnObject},
        {"plain edge without to", R"({"nodes":{},"edges":[{"from":"a"}]})", key_not_found("to")},
        {"plain edge without from", R"({"nodes":{},"edges":[{"to":"a"}]})", key_not_found("from")},
        {"plain edge to a number", R"({"nodes":{},"edges":[{"from":"a","to":1}]})", kNotAString},
        {"edge of type conditional without condition",
         R"({"nodes":{},"edges":[{"from":"a","type":"conditional","to":"b"}]})",
         key_not_found("condition")},
        {"inline condition that is no text",
         R"({"nodes":{},"edges":[{"from":"a","condition":true}]})", kNotAString},
        {"branch without from", R"({"nodes":{},"conditional_edges":[{"condition":"c"}]})",
         key_not_found("from")},
        {"branch without condition",
         R"({"nodes":{},"conditional_edges":[{"from":"a","routes":{}}]})",
         key_not_found("condition")},
        {"route target that is no text",
         R"({"nodes":{},"conditional_edges":[{"from":"a","condition":"c","routes":{"k":["x"]}}]})",
         kNotAString},
        {"interrupt_before holding a number", R"({"nodes":{},"interrupt_before":["a",2]})",
         kNotAString},
        {"interrupt_after holding null", R"({"nodes":{},"interrupt_after":[null]})", kNotAString},
        {"malformed edge after nodes were built",
         R"({"nodes":{"a":{"type":"T"},"b":{"type":"T"}},"edges":[{"to":"a"}]})",
         key_not_found("from")},
    };
}

TEST(GraphCompilerTest, TopologiesCompileToTheirGraphOrFailWithTheirError) {
    // A default context is enough here, since these cases check only shapes and failures.
    const NodeContext context;
    for (const CompileCase& c : compile_cases()) {
        // Taken per case, so nodes kept by earlier cases do not affect the count.
        const int live_before = compile_fixtures::live_nodes();
        std::string outcome;
        try {
            const CompiledGraph graph =
                GraphCompiler::compile(json::parse(expand(c.topology)), context);
            // While the graph lives, exactly its own nodes exist beyond the baseline, so neither
            // replaced duplicates nor extra copies are still alive.
            EXPECT_EQ(compile_fixtures::live_nodes(), live_before + int(graph.nodes.size()))
                << c.label;
            outcome = describe(graph).dump(-1);
        } catch (...) {
            // Any exception, including one that is not a std::exception, becomes a comparable text
            // instead of ending the loop.
            outcome = failure_of(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
        // Runs after the graph has gone out of scope or compile has thrown. In "factory error" and
        // "malformed edge after nodes were built", nodes that were already built must be destroyed
        // too.
        EXPECT_EQ(compile_fixtures::live_nodes(), live_before) << c.label << ": nodes leaked";
    }
}

// Factories are called once per node entry in document order, duplicates included, each with its
// full configuration (barrier member too) and the shared context.
TEST(GraphCompilerTest, EveryFactoryGetsItsWholeConfigurationAndTheContext) {
    compile_fixtures::register_node_types();
    // The call log is cleared so that only this compile's three calls are counted.
    compile_fixtures::factory_calls().clear();
    const int live_before = compile_fixtures::live_nodes();
    NodeContext context;
    context.model = "model-x";
    context.extra = json::parse(R"({"k":[1]})");
    const json topology = json::parse(
        expand(R"({"nodes":{"a":{"type":"T","tag":"first","barrier":{"wait_for":["z"]}},)"
               R"("b":{"type":"T"},"a":{"type":"T","tag":"second"}}})"));

    const CompiledGraph graph = GraphCompiler::compile(topology, context);

    const auto& calls = compile_fixtures::factory_calls();
    // Three calls for two distinct names: "a", then "b", then "a" again for the later entry.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].node, "a");
    EXPECT_EQ(calls[0].config,
              expand(R"({"type":"T","tag":"first","barrier":{"wait_for":["z"]}})"));
    EXPECT_EQ(calls[1].node, "b");
    EXPECT_EQ(calls[2].config, expand(R"({"type":"T","tag":"second"})"));
    for (const auto& call : calls) {
        EXPECT_EQ(call.model, "model-x");
        // The extra value reaches each factory as the same compact text.
        EXPECT_EQ(call.extra, R"({"k":[1]})");
    }
    // The first "a" was destroyed when the second replaced it.
    EXPECT_EQ(graph.nodes.size(), 2u);
    // Only two nodes remain, showing the replaced first "a" was destroyed rather than kept.
    EXPECT_EQ(compile_fixtures::live_nodes(), live_before + 2);
}

// Moving a graph transfers its nodes without building or destroying any, and destroying the
// moved-to graph releases them all.
TEST(GraphCompilerTest, CompiledGraphOwnsItsNodesAndMovesThem) {
    compile_fixtures::register_node_types();
    const int live_before = compile_fixtures::live_nodes();
    {
        CompiledGraph first = GraphCompiler::compile(
            json::parse(expand(R"({"nodes":{"a":{"type":"T"},"b":{"type":"T"}}})")), NodeContext{});
        const CompiledGraph moved = std::move(first);
        EXPECT_EQ(moved.nodes.size(), 2u);
        // The count is still two above baseline after the move, so no node was copied or
        // destroyed.
        EXPECT_EQ(compile_fixtures::live_nodes(), live_before + 2);
    }
    // Leaving the scope destroys both the moved-from and the moved-to graph, and the count returns
    // to baseline.
    EXPECT_EQ(compile_fixtures::live_nodes(), live_before);
}

}  // namespace

namespace compile_fixtures {

// Calling compile_cases registers the node types as a side effect, so each topology returned here
// names types that can be resolved.
std::vector<ExampleTopology> compile_examples() {
    std::vector<ExampleTopology> examples;
    for (const CompileCase& c : compile_cases()) examples.push_back({c.label, expand(c.topology)});
    return examples;
}

}  // namespace compile_fixtures

}  // namespace kestrune::graph
