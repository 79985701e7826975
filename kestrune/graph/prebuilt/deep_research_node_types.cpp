/*
 * Registers the agent's seven node factories under their "__dr_" type names and builds the tool
 * definitions that its model-calling nodes offer. Small helpers assemble each tool's parameter
 * schema as a JSON Schema object. For "conduct_research" and both think tools the schema is one
 * required string property; for "research_complete" it is an object with no properties.
 */
#include <kestrune/graph/prebuilt/deep_research_node_types.hpp>

#include <mutex>

#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/prebuilt/detail/deep_research_nodes.hpp>

namespace kestrune::graph::deep_research {

namespace {

// A null description leaves the "description" key out entirely rather than storing a null.
json string_property(const char* description) {
    json property = json::object();
    property["type"] = "string";
    if (description != nullptr) property["description"] = description;
    return property;
}

// {"type": "object", "properties": {name: property}, "required": [name]}.
json one_string_parameter(const char* name, const char* description) {
    json parameters = json::object();
    parameters["type"] = "object";
    json properties = json::object();
    properties[name] = string_property(description);
    parameters["properties"] = std::move(properties);
    json required = json::array();
    required.push_back(json(name));
    parameters["required"] = std::move(required);
    return parameters;
}

// The reflection property has no description of its own; only the tool's description explains it.
json reflection_parameters() {
    return one_string_parameter("reflection", nullptr);
}

}  // namespace

void register_node_types_once() {
    // A function-local once_flag runs the registration exactly once per process, even under
    // concurrent calls. Threads that lose the race block until it finishes. If the lambda throws,
    // call_once leaves the flag unset, and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        NodeFactory& factory = NodeFactory::instance();
        factory.register_type("__dr_clarify", detail::make_clarify_node);
        factory.register_type("__dr_brief", detail::make_brief_node);
        factory.register_type("__dr_supervisor_llm", detail::make_supervisor_llm_node);
        factory.register_type("__dr_supervisor_dispatch", detail::make_supervisor_dispatch_node);
        factory.register_type("__dr_researcher", detail::make_researcher_node);
        factory.register_type("__dr_final_report", detail::make_final_report_node);
        factory.register_type("__dr_human_review", detail::make_human_review_node);
    });
}

std::vector<ToolDefinition> supervisor_tool_definitions() {
    // The schema declares no properties and has no "required" list.
    json no_arguments = json::object();
    no_arguments["type"] = "object";
    no_arguments["properties"] = json::object();

    std::vector<ToolDefinition> tools;
    // The order of push_back is the order of the returned list, which the header documents.
    tools.push_back({"conduct_research",
                     "Dispatch a focused sub-researcher on one topic. Call multiple times in one "
                     "turn to fan out in parallel.",
                     one_string_parameter("research_topic",
                                          "A self-contained paragraph describing the topic to "
                                          "research, including context and specific "
                                          "questions.")});
    tools.push_back({"think_tool",
                     "Record a private reflection between research rounds. Does not dispatch "
                     "any action; use this to plan.",
                     reflection_parameters()});
    tools.push_back({"research_complete",
                     "Signal that research coverage is sufficient and it is time to write the "
                     "final report. Takes no arguments.",
                     std::move(no_arguments)});
    return tools;
}

// Uses the same reflection_parameters schema as the supervisor's think_tool; only the description
// text differs.
ToolDefinition researcher_think_tool_definition() {
    return {"think_tool",
            "Record a private reflection between steps. Does not call any external service; "
            "use to plan.",
            reflection_parameters()};
}

}  // namespace kestrune::graph::deep_research
