// Holds every topology of the compiler and scheduler tests, and the sample shipped with the
// examples, against both the compiler and the topology schema that NodeFactory exports, so
// that the documented format and the accepted one stay in step.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <kestrune/graph/graph_compiler.hpp>
#include <kestrune/graph/node_factory.hpp>
#include "compile_fixtures.hpp"

namespace kestrune::graph {
namespace {

using compile_fixtures::ExampleTopology;

bool has_type(const json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    ADD_FAILURE() << "schema type not understood: " << type;
    return false;
}

// Checks value against the part of JSON Schema that the topology schema uses, adding one line
// per violation to `violations`. A keyword outside that part is reported as a test failure, so
// that a schema growing beyond it cannot pass unchecked.
void validate(const json& schema, const json& value, const std::string& path,
              std::vector<std::string>& violations) {
    const auto violation = [&](const std::string& what) {
        violations.push_back(path + ": " + what);
    };
    for (auto it = schema.begin(); it != schema.end(); ++it) {
        const auto [keyword, rule] = key_value_pair(it);
        if (keyword == "description" || keyword == "default") continue;
        if (keyword == "type") {
            if (!has_type(value, rule.get<std::string>()))
                violation("not of type " + rule.dump(-1));
        } else if (keyword == "enum") {
            bool listed = false;
            for (const auto& allowed : rule) listed = listed || allowed == value;
            if (!listed) violation("not one of " + rule.dump(-1));
        } else if (keyword == "required") {
            for (const auto& name : rule) {
                if (value.is_object() && !value.contains(name.get<std::string>())) {
                    violation("lacks \"" + name.get<std::string>() + "\"");
                }
            }
        } else if (keyword == "properties" || keyword == "additionalProperties") {
            if (!value.is_object()) continue;
            const json properties = schema["properties"];
            for (auto member = value.begin(); member != value.end(); ++member) {
                const auto [name, member_value] = key_value_pair(member);
                const bool declared = properties.contains(name);
                if (declared == (keyword == "properties")) {
                    validate(declared ? properties[name] : rule, member_value, path + "." + name,
                             violations);
                }
            }
        } else if (keyword == "items") {
            std::size_t index = 0;
            if (!value.is_array()) continue;
            for (const auto& element : value) {
                validate(rule, element, path + "[" + std::to_string(index++) + "]", violations);
            }
        } else if (keyword == "oneOf") {
            int matches = 0;
            for (const auto& alternative : rule) {
                std::vector<std::string> ignored;
                validate(alternative, value, path, ignored);
                matches += ignored.empty() ? 1 : 0;
            }
            if (matches != 1) violation("matches " + std::to_string(matches) + " of oneOf");
        } else {
            ADD_FAILURE() << "schema keyword not understood: " << keyword;
        }
    }
}

std::vector<std::string> schema_violations(const json& topology) {
    const json schema = NodeFactory::instance().export_schema()["topology"];
    std::vector<std::string> violations;
    validate(schema, topology, "topology", violations);
    return violations;
}

enum class Compiled { yes, malformed, other_failure };

// Whether the topology compiles, fails on its shape (a json error) or on a node type or
// factory, which no schema can see.
Compiled compile_outcome(const json& topology) {
    try {
        GraphCompiler::compile(topology, NodeContext{});
        return Compiled::yes;
    } catch (const json::exception&) {
        return Compiled::malformed;
    } catch (const std::exception&) {
        return Compiled::other_failure;
    }
}

std::string sample_topology_text() {
    std::ifstream in(std::string(KESTRUNE_TEST_DATA_DIR) + "/../../examples/sample_topology.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TopologySchemaAgreementTest, SchemaAdmitsNoShapeTheCompilerRejectsButTheKnownTwo) {
    // The example program's own node types, stood in for by the test node type.
    compile_fixtures::register_node_types({"set_value", "passthrough"});
    std::vector<ExampleTopology> examples = compile_fixtures::compile_examples();
    // The format itself leaves these open: the schema requires only "from" of an "edges"
    // element, whereas the compiler needs "to" of a plain edge and "condition" of one whose
    // "type" is "conditional".
    const std::set<std::string> known_gaps = {"plain edge without to",
                                              "edge of type conditional without condition"};

    std::set<std::string> admitted_but_rejected;
    for (const ExampleTopology& example : examples) {
        const json topology = json::parse(example.text);
        const bool admitted = schema_violations(topology).empty();
        if (admitted && compile_outcome(topology) == Compiled::malformed) {
            admitted_but_rejected.insert(example.label);
        }
    }
    EXPECT_EQ(admitted_but_rejected, known_gaps);
}

TEST(TopologySchemaAgreementTest, WellFormedTopologiesPassBothSchemaAndCompiler) {
    compile_fixtures::register_node_types({"set_value", "passthrough"});
    std::vector<ExampleTopology> examples = compile_fixtures::scheduler_examples();
    const std::string sample = sample_topology_text();
    ASSERT_FALSE(sample.empty()) << "examples/sample_topology.json not found";
    examples.push_back({"examples/sample_topology.json", sample});

    for (const ExampleTopology& example : examples) {
        const json topology = json::parse(example.text);
        EXPECT_EQ(schema_violations(topology), std::vector<std::string>{}) << example.label;
        EXPECT_EQ(compile_outcome(topology), Compiled::yes) << example.label;
    }
}

TEST(TopologySchemaAgreementTest, ValidatorSeesTheSchemaRules) {
    // The validator itself must reject what the schema forbids, or the tests above prove
    // nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"nodes":{}})", ""},
        {R"({})", "topology: lacks \"nodes\""},
        {R"({"nodes":{"a":{}}})", "topology.nodes.a: lacks \"type\""},
        {R"({"nodes":{},"edges":[{"from":"a","type":"plain"}]})",
         "topology.edges[0].type: not one of [\"conditional\"]"},
        {R"({"nodes":{},"conditional_edges":[{"from":"a","condition":"c","routes":{"k":1}}]})",
         "topology.conditional_edges[0].routes.k: not of type \"string\""},
        {R"({"nodes":{"j":{"type":"t","barrier":{"wait_for":[1]}}}})",
         "topology.nodes.j.barrier.wait_for[0]: not of type \"string\""},
        {R"({"nodes":{},"channels":{"c":{"reducer":1}}})",
         "topology.channels.c.reducer: not of type \"string\""},
        {R"({"nodes":{},"retry_policy":null})", "topology.retry_policy: not of type \"object\""},
    };
    for (const auto& [text, violation] : cases) {
        const std::vector<std::string> violations = schema_violations(json::parse(text));
        EXPECT_EQ(violations, violation.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{violation})
            << text;
    }
}

}  // namespace
}  // namespace kestrune::graph
