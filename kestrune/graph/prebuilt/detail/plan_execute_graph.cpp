/*
 * Describes a plan-execute agent as a JSON topology and registers the node types and the condition
 * that topology names. The graph runs from start to the planner, loops on the executor while the
 * plan channel holds steps, and ends through the responder. Each factory builds its node from the
 * context's provider and model and the prompt in the node config. The names __pe_planner,
 * __pe_executor, __pe_responder and plan_empty are registered only by ensure_registrations_once.
 */
#include <kestrune/graph/prebuilt/detail/plan_execute_graph.hpp>

#include <memory>
#include <mutex>

#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/prebuilt/detail/plan_execute_nodes.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph::detail {

namespace {

json reducer_channel(const char* reducer) {
    json channel = json::object();
    channel["reducer"] = reducer;
    return channel;
}

json prompted_node(const char* type, const std::string& prompt) {
    json node = json::object();
    node["type"] = type;
    node["prompt"] = prompt;
    return node;
}

json plain_edge(std::string_view from, std::string_view to) {
    json edge = json::object();
    edge["from"] = from;
    edge["to"] = to;
    return edge;
}

// Back to the executor while steps remain, else on to the responder.
json plan_empty_edge(const char* from) {
    // The route keys are the strings plan_empty returns.
    json routes = json::object();
    routes["true"] = "responder";
    routes["false"] = "executor";
    json edge = json::object();
    edge["from"] = from;
    edge["type"] = "conditional";
    edge["condition"] = "plan_empty";
    edge["routes"] = std::move(routes);
    return edge;
}

// A missing prompt becomes an empty string.
std::string prompt_of(const json& config) {
    return json_value_or<std::string>(config, "prompt", "");
}

std::unique_ptr<GraphNode> make_planner(const std::string& name, const json& config,
                                        const NodeContext& context) {
    return std::make_unique<PlannerNode>(name, context.provider, context.model, prompt_of(config));
}

std::unique_ptr<GraphNode> make_executor(const std::string& name, const json& config,
                                         const NodeContext& context) {
    // max_iter falls back to 5 only when the config lacks it; plan_execute_topology always sets
    // it.
    return std::make_unique<ExecutorNode>(name, context.provider, context.tools, context.model,
                                          prompt_of(config),
                                          json_value_or<int>(config, "max_iter", 5));
}

std::unique_ptr<GraphNode> make_responder(const std::string& name, const json& config,
                                          const NodeContext& context) {
    return std::make_unique<ResponderNode>(name, context.provider, context.model,
                                           prompt_of(config));
}

}  // namespace

// messages and past_steps append while the other channels overwrite; planner and executor both
// route through plan_empty, so a plan that is empty right after planning goes straight to the
// responder.
json plan_execute_topology(const std::string& planner_prompt, const std::string& executor_prompt,
                           const std::string& responder_prompt, std::int32_t max_iter) {
    json channels = json::object();
    channels["messages"] = reducer_channel("append");
    channels["plan"] = reducer_channel("overwrite");
    channels["past_steps"] = reducer_channel("append");
    channels["objective"] = reducer_channel("overwrite");
    channels["final_response"] = reducer_channel("overwrite");

    json executor = prompted_node("__pe_executor", executor_prompt);
    // The executor's max_iter travels in its node config, where make_executor reads it.
    executor["max_iter"] = max_iter;
    json nodes = json::object();
    nodes["planner"] = prompted_node("__pe_planner", planner_prompt);
    nodes["executor"] = std::move(executor);
    nodes["responder"] = prompted_node("__pe_responder", responder_prompt);

    json edges = json::array();
    edges.push_back(plain_edge(start_node_name, "planner"));
    edges.push_back(plan_empty_edge("planner"));
    edges.push_back(plan_empty_edge("executor"));
    edges.push_back(plain_edge("responder", end_node_name));

    json topology = json::object();
    topology["name"] = "plan_execute_agent";
    topology["channels"] = std::move(channels);
    topology["nodes"] = std::move(nodes);
    topology["edges"] = std::move(edges);
    return topology;
}

// "true" when plan is missing, not an array or empty; "false" only for a non-empty array.
std::string plan_empty(const GraphState& state) {
    bool has_steps = false;
    state.read("plan",
               [&has_steps](const json& plan) { has_steps = plan.is_array() && !plan.empty(); });
    return has_steps ? "false" : "true";
}

void ensure_registrations_once() {
    static std::once_flag registered;
    // std::call_once runs the registrations once per process; later callers return at once, and
    // concurrent first callers wait until it finishes.
    std::call_once(registered, [] {
        NodeFactory& factory = NodeFactory::instance();
        factory.register_type("__pe_planner", make_planner);
        factory.register_type("__pe_executor", make_executor);
        factory.register_type("__pe_responder", make_responder);
        ConditionRegistry::instance().register_condition("plan_empty", plan_empty);
    });
}

}  // namespace kestrune::graph::detail
