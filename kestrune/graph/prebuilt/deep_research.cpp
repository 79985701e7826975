/*
 * Builds the deep-research graph as a JSON topology, then compiles it into a ready engine.
 * deep_research_topology turns DeepResearchConfig into channels, typed nodes that carry their
 * limits, and edges. create_deep_research_graph first registers the node types, because
 * compilation looks up the "__dr_" type names. It then gives every node one shared context of
 * provider, model and borrowed tool pointers, compiles the topology, moves the tools into the
 * engine, and sets the worker count and the retry policies.
 */
#include <kestrune/graph/prebuilt/deep_research.hpp>

#include <string>
#include <string_view>
#include <utility>

#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/retry_policy.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

namespace {

// A node object with only its "type"; callers add the node's limits as further members before
// storing it.
json typed_node(const char* type) {
    json node = json::object();
    node["type"] = type;
    return node;
}

void add_edge(json& edges, std::string_view from, std::string_view to) {
    json edge = json::object();
    edge["from"] = std::string(from);
    edge["to"] = std::string(to);
    edges.push_back(std::move(edge));
}

// Example: with both flags off, the topology has eight channels, five nodes and five edges:
// start→brief, brief→supervisor, supervisor→dispatch, dispatch→supervisor and final_report→end.
json deep_research_topology(const DeepResearchConfig& config) {
    json channels = json::object();
    for (const char* name :
         {"user_query", "research_brief", "supervisor_messages", "supervisor_iterations",
          "current_topic", "current_call_id", "raw_notes", "final_report"}) {
        // The two list-like channels collect what every write adds with "append"; every other
        // channel keeps only its latest value.
        const bool appends = std::string_view(name) == "supervisor_messages" ||
                             std::string_view(name) == "raw_notes";
        json channel = json::object();
        channel["reducer"] = appends ? "append" : "overwrite";
        channels[name] = std::move(channel);
    }
    // The replies of resumed pauses arrive in "messages".
    if (config.enable_clarification || config.enable_human_review) {
        json channel = json::object();
        channel["reducer"] = "overwrite";
        channels["messages"] = std::move(channel);
    }

    json nodes = json::object();
    nodes["brief"] = typed_node("__dr_brief");
    nodes["supervisor"] = typed_node("__dr_supervisor_llm");
    json dispatch = typed_node("__dr_supervisor_dispatch");
    dispatch["max_iterations"] = config.max_supervisor_iterations;
    dispatch["max_concurrent"] = config.max_concurrent_researchers;
    nodes["dispatch"] = std::move(dispatch);
    json researcher = typed_node("__dr_researcher");
    researcher["max_iterations"] = config.max_researcher_iterations;
    nodes["researcher"] = std::move(researcher);
    nodes["final_report"] = typed_node("__dr_final_report");
    if (config.enable_clarification) nodes["clarify"] = typed_node("__dr_clarify");
    if (config.enable_human_review) nodes["human_review"] = typed_node("__dr_human_review");

    // "researcher" is reached only by the dispatch node's Sends and "final_report" only by
    // its commands, so no edge leads into either.
    json edges = json::array();
    // When enabled, clarify sits between the start and the brief, so the brief reads the query
    // after any clarification has been folded in.
    if (config.enable_clarification) {
        add_edge(edges, start_node_name, "clarify");
        add_edge(edges, "clarify", "brief");
    } else {
        add_edge(edges, start_node_name, "brief");
    }
    add_edge(edges, "brief", "supervisor");
    add_edge(edges, "supervisor", "dispatch");
    // This edge back to the supervisor closes the research loop; leaving the loop depends on the
    // dispatch node's commands, not on any edge.
    add_edge(edges, "dispatch", "supervisor");
    if (config.enable_human_review) {
        add_edge(edges, "final_report", "human_review");
        add_edge(edges, "human_review", end_node_name);
    } else {
        add_edge(edges, "final_report", end_node_name);
    }

    json topology = json::object();
    topology["name"] = "deep_research_agent";
    topology["channels"] = std::move(channels);
    topology["nodes"] = std::move(nodes);
    topology["edges"] = std::move(edges);
    return topology;
}

}  // namespace

std::unique_ptr<GraphEngine> create_deep_research_graph(std::shared_ptr<Provider> provider,
                                                        std::vector<std::unique_ptr<Tool>> tools,
                                                        DeepResearchConfig config) {
    deep_research::register_node_types_once();

    NodeContext context;
    context.provider = std::move(provider);
    context.tools.reserve(tools.size());
    // Raw pointers are taken before the vector is moved into the engine. Moving a unique_ptr
    // leaves its Tool where it is, so these pointers stay valid while the engine owns the tools.
    // If compile throws, the parameter still owns the tools and destroys them.
    for (const std::unique_ptr<Tool>& tool : tools) context.tools.push_back(tool.get());
    context.model = config.model;

    std::unique_ptr<GraphEngine> engine =
        GraphEngine::compile(deep_research_topology(config), context, nullptr);
    engine->own_tools(std::move(tools));
    engine->set_worker_count_auto();
    // The model-calling nodes whose failures end the run wait 15 s, then 30 s, and try again.
    const RetryPolicy patient{2, 15000, 2.0f, 45000, 0.0f};
    // Every other node keeps whatever retry policy the engine otherwise gives it.
    for (const char* node : {"supervisor", "researcher", "final_report"}) {
        engine->set_node_retry_policy(node, patient);
    }
    return engine;
}

}  // namespace kestrune::graph
