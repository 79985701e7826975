/*
 * Turns a JSON topology into a CompiledGraph: channels with reducers and initial values, nodes
 * built by the NodeFactory singleton, plain and conditional edges, barrier sets, interrupt lists
 * and a retry policy. Each section is optional and read in a fixed order. Absent members take
 * defaults, while a missing "from", "to" or "condition" throws through the checked access. Compile
 * checks no edge, barrier or interrupt name against the declared nodes.
 */
#include <kestrune/graph/graph_compiler.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <kestrune/graph/node_factory.hpp>

namespace kestrune::graph {

namespace {

// The member read with the throwing access, so a malformed element names what is wrong.
std::string required_string(const json& element, const char* key) {
    return element.at(key).get<std::string>();
}

ReducerType reducer_type_of(const std::string& reducer) {
    if (reducer == "overwrite") return ReducerType::overwrite;
    if (reducer == "append") return ReducerType::append;
    // Any other name, a misspelled built-in included, counts as custom; the text itself is still
    // kept on the channel.
    return ReducerType::custom;
}

void read_channels(const json& channels, CompiledGraph& graph) {
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        const auto [name, declaration] = key_value_pair(it);
        ChannelDef channel;
        channel.name = name;
        // A channel declared without "reducer" overwrites.
        channel.reducer = json_value_or<std::string>(declaration, "reducer", "overwrite");
        channel.reducer_type = reducer_type_of(channel.reducer);
        // Copied only when declared; otherwise the ChannelDef's own default stands.
        if (declaration.contains("initial")) channel.initial = declaration["initial"].get<json>();
        graph.channels.push_back(std::move(channel));
    }
}

// An empty set (no "wait_for", an empty list, a "barrier" that is no object) means no barrier.
std::set<std::string> read_wait_for(const json& barrier) {
    std::set<std::string> wait_for;
    if (!barrier.contains("wait_for")) return wait_for;
    for (const auto& upstream : barrier["wait_for"]) wait_for.insert(upstream.get<std::string>());
    return wait_for;
}

void read_nodes(const json& nodes, const NodeContext& context, CompiledGraph& graph) {
    const NodeFactory& factory = NodeFactory::instance();
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        const auto [name, config] = key_value_pair(it);
        // A node without "type" reaches the factory with an empty type name, and the factory
        // decides what that means.
        const std::string type = json_value_or<std::string>(config, "type", "");
        graph.nodes[name] = factory.create(type, name, config, context);
        if (!config.contains("barrier")) continue;
        std::set<std::string> wait_for = read_wait_for(config["barrier"]);
        // Empty wait sets are dropped, so graph.barriers only lists nodes that really wait on
        // upstream nodes.
        if (!wait_for.empty()) graph.barriers[name] = std::move(wait_for);
    }
}

ConditionalEdge read_conditional_edge(const json& element) {
    ConditionalEdge edge;
    edge.from = required_string(element, "from");
    edge.condition = required_string(element, "condition");
    // Routes are optional; without them the edge holds only its source and condition.
    if (!element.contains("routes")) return edge;
    const json routes = element["routes"];
    for (auto it = routes.begin(); it != routes.end(); ++it) {
        const auto [key, target] = key_value_pair(it);
        edge.routes[key] = target.get<std::string>();
    }
    return edge;
}

void read_edges(const json& edges, CompiledGraph& graph) {
    for (const auto& element : edges) {
        // Either a "condition" member or type "conditional" makes the element conditional; an
        // element typed conditional but lacking "condition" then throws from required_string.
        if (element.contains("condition") ||
            json_value_or<std::string>(element, "type", "") == "conditional") {
            graph.conditional_edges.push_back(read_conditional_edge(element));
            continue;
        }
        Edge edge;
        // A plain edge needs both ends; a missing one throws from the checked access rather than
        // giving an empty name.
        edge.from = required_string(element, "from");
        edge.to = required_string(element, "to");
        graph.edges.push_back(std::move(edge));
    }
}

void read_node_names(const json& list, std::set<std::string>& names) {
    for (const auto& name : list) names.insert(name.get<std::string>());
}

// A policy from a topology never jitters: the format has no member for it.
RetryPolicy read_retry_policy(const json& policy) {
    RetryPolicy retry;
    // Absent members take defaults: for example, {"max_retries": 3} gives 3 retries with a 100 ms
    // initial delay, multiplier 2 and a 5000 ms maximum delay.
    retry.max_retries = json_value_or<std::int32_t>(policy, "max_retries", 0);
    retry.initial_delay_ms = json_value_or<std::int32_t>(policy, "initial_delay_ms", 100);
    retry.backoff_multiplier = json_value_or<float>(policy, "backoff_multiplier", 2.0f);
    retry.max_delay_ms = json_value_or<std::int32_t>(policy, "max_delay_ms", 5000);
    retry.jitter = 0.0f;
    return retry;
}

}  // namespace

CompiledGraph GraphCompiler::compile(const json& topology, const NodeContext& context) {
    CompiledGraph graph;
    // A topology without "name" is called unnamed_graph.
    graph.name = json_value_or<std::string>(topology, "name", "unnamed_graph");
    if (topology.contains("channels")) read_channels(topology["channels"], graph);
    if (topology.contains("nodes")) read_nodes(topology["nodes"], context, graph);
    if (topology.contains("edges")) read_edges(topology["edges"], graph);
    // Entries of this list are appended after any conditional edges already found in "edges", so
    // order follows the document sections.
    if (topology.contains("conditional_edges")) {
        for (const auto& element : topology["conditional_edges"]) {
            graph.conditional_edges.push_back(read_conditional_edge(element));
        }
    }
    if (topology.contains("interrupt_before")) {
        read_node_names(topology["interrupt_before"], graph.interrupt_before);
    }
    if (topology.contains("interrupt_after")) {
        read_node_names(topology["interrupt_after"], graph.interrupt_after);
    }
    // Without "retry_policy" the graph keeps its default-constructed policy.
    if (topology.contains("retry_policy")) {
        graph.retry_policy = read_retry_policy(topology["retry_policy"]);
    }
    return graph;
}

}  // namespace kestrune::graph
