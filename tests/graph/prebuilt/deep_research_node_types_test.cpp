/*
 * Checks the deep-research tool schemas and node-type registration by exact string comparison.
 * Each tool is flattened to one line of name, description and compact JSON schema, so any change
 * to wording, order or schema fails. Registration runs twice, and the factory must then list each
 * of the seven prefixed types exactly once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/prebuilt/deep_research_node_types.hpp>

namespace kestrune::graph::deep_research {
namespace {

// Joins the name, description and compact (indent -1) dump of the parameters with " | ", so one
// comparison covers all three fields.
std::string describe(const ToolDefinition& tool) {
    return tool.name + " | " + tool.description + " | " + tool.parameters.dump(-1);
}

TEST(DeepResearchNodeTypesTest, ToolDefinitionsAreExact) {
    const std::vector<ToolDefinition> supervisor = supervisor_tool_definitions();
    ASSERT_EQ(supervisor.size(), 3u);
    EXPECT_EQ(describe(supervisor[0]),
              "conduct_research | Dispatch a focused sub-researcher on one topic. Call multiple "
              "times in one turn to fan out in parallel. | "
              "{\"type\":\"object\",\"properties\":{\"research_topic\":{\"type\":\"string\","
              "\"description\":\"A self-contained paragraph describing the topic to research, "
              "including context and specific questions.\"}},\"required\":[\"research_topic\"]}");
    EXPECT_EQ(describe(supervisor[1]),
              "think_tool | Record a private reflection between research rounds. Does not "
              "dispatch any action; use this to plan. | "
              "{\"type\":\"object\",\"properties\":{\"reflection\":{\"type\":\"string\"}},"
              "\"required\":[\"reflection\"]}");
    EXPECT_EQ(describe(supervisor[2]),
              "research_complete | Signal that research coverage is sufficient and it is time to "
              "write the final report. Takes no arguments. | "
              "{\"type\":\"object\",\"properties\":{}}");
    EXPECT_EQ(describe(researcher_think_tool_definition()),
              "think_tool | Record a private reflection between steps. Does not call any external "
              "service; use to plan. | "
              "{\"type\":\"object\",\"properties\":{\"reflection\":{\"type\":\"string\"}},"
              "\"required\":[\"reflection\"]}");
}

// Editing the returned copy must not leak into the next call, so each call has to build new
// definitions.
TEST(DeepResearchNodeTypesTest, EachCallBuildsFreshDefinitions) {
    std::vector<ToolDefinition> first = supervisor_tool_definitions();
    first[0].parameters["type"] = "changed";
    EXPECT_EQ(supervisor_tool_definitions()[0].parameters["type"].get<std::string>(), "object");
}

TEST(DeepResearchNodeTypesTest, RegistersTheSevenTypesOnce) {
    register_node_types_once();
    register_node_types_once();
    std::string registered;
    for (const std::string& type : NodeFactory::instance().registered_types()) {
        // rfind starting at position 0 only matches at the front, so this keeps just the names
        // that begin with "__dr_".
        if (type.rfind("__dr_", 0) == 0) registered += type + ";";
    }
    // A second registration that added entries would show a type twice. The expected list is
    // alphabetical, which also pins the order registered_types() gives.
    EXPECT_EQ(registered,
              "__dr_brief;__dr_clarify;__dr_final_report;__dr_human_review;__dr_researcher;"
              "__dr_supervisor_dispatch;__dr_supervisor_llm;");
}

}  // namespace
}  // namespace kestrune::graph::deep_research
