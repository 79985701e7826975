/*
 * Tests NodeFactory, the process-wide table that maps node type names to factory functions and
 * config schemas. create passes the registered function the node name, the whole configuration and
 * the context. An unknown type throws a message that names the node, lists every registered type
 * and cuts long names short. Registering a type again replaces both its factory and its schema.
 * export_schema builds a fresh document from the version, the topology schema, every type's schema
 * and the reducer and condition names. The last two tests pin the exact text of the topology
 * schema and of the built-in node schemas.
 */
#include <kestrune/graph/node_factory.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kestrune/core/detail/version.hpp>
#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include <kestrune/graph/topology_schema.hpp>
#include "failure_text.hpp"

using kestrune::graph::detail::join_names;
using kestrune::graph::detail::kIntentClassifierSchema;
using kestrune::graph::detail::kLlmCallSchema;
using kestrune::graph::detail::kSubgraphSchema;
using kestrune::graph::detail::kToolDispatchSchema;

namespace kestrune::graph {
namespace {

// Types registered here carry this prefix so that they cannot collide with other tests of the
// process, which share the factory.
const std::string kPrefix = "node_factory_test.";

// The schema that export reports for a type registered without one.
constexpr const char* kDefaultSchemaText =
    R"({"type":"object","description":"No declared config schema; any object accepted."})";

// A node that remembers what its factory was given.
class RecordingNode : public GraphNode {
  public:
    RecordingNode(std::string name, const json& config, std::string tag)
        : name_(std::move(name)), config_(config), tag_(std::move(tag)) {}

    asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
    std::string get_name() const override { return name_; }

    const json& config() const { return config_; }
    const std::string& tag() const { return tag_; }

  private:
    std::string name_;
    json config_;
    std::string tag_;
};

// The tag becomes "<tag>/<context.model>"; a default context yields, for example, "new/".
NodeFactoryFn recording_factory(const std::string& tag) {
    return [tag](const std::string& name, const json& config, const NodeContext& context) {
        return std::make_unique<RecordingNode>(name, config, tag + "/" + context.model);
    };
}

const RecordingNode& as_recording(const std::unique_ptr<GraphNode>& node) {
    // A reference dynamic_cast throws std::bad_cast if the node is not a RecordingNode.
    return dynamic_cast<const RecordingNode&>(*node);
}

std::vector<std::string> member_names(const json& object) {
    std::vector<std::string> names;
    // Names are collected in the object's own iteration order, which the export-order test relies
    // on.
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
}

TEST(NodeFactoryTest, CreateHandsTheFactoryTheNameTheWholeConfigurationAndTheContext) {
    NodeFactory& factory = NodeFactory::instance();
    const std::string type = kPrefix + "recording";
    factory.register_type(type, recording_factory("rec"));

    // The "type" and "barrier" keys are passed through to the factory, not stripped from the
    // configuration.
    const json config = json::parse(
        R"({"type":"node_factory_test.recording","barrier":{"wait_for":["a"]},"k":[1]})");
    NodeContext context;
    context.model = "model-x";
    const std::unique_ptr<GraphNode> node = factory.create(type, "worker", config, context);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_name(), "worker");
    EXPECT_EQ(as_recording(node).config(), config);
    EXPECT_EQ(as_recording(node).tag(), "rec/model-x");
}

TEST(NodeFactoryTest, FactoryFailuresPassThroughUnchanged) {
    struct FactoryFailure : std::exception {};
    NodeFactory& factory = NodeFactory::instance();
    factory.register_type(
        kPrefix + "failing",
        [](const std::string&, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            throw FactoryFailure();
        });
    // Registering an empty std::function is accepted. Calling it then throws
    // std::bad_function_call, which create lets through.
    factory.register_type(kPrefix + "empty", NodeFactoryFn());

    EXPECT_THROW(factory.create(kPrefix + "failing", "n", json::object(), NodeContext()),
                 FactoryFailure);
    EXPECT_THROW(factory.create(kPrefix + "empty", "n", json::object(), NodeContext()),
                 std::bad_function_call);
}

TEST(NodeFactoryTest, UnregisteredTypeNamesTheNodeAndListsEveryType) {
    NodeFactory& factory = NodeFactory::instance();
    factory.register_type(kPrefix + "listed", recording_factory("listed"));
    const std::vector<std::string> types = factory.registered_types();
    // registered_types comes back sorted, and the error message lists types in that order through
    // join_names.
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
    EXPECT_NE(std::find(types.begin(), types.end(), kPrefix + "listed"), types.end());

    // Every name in the loop is unregistered, and each gets the same message shape.
    for (const std::string type : {"LLM_call", ""}) {
        EXPECT_EQ(failure_text::thrown_message(
                      [&] { factory.create(type, "agent", json::object(), NodeContext()); }),
                  "Unknown node type: '" + type +
                      "' (referenced by node 'agent'). Available: " + join_names(types) +
                      ". Register a custom type before compile via "
                      "NodeFactory::instance().register_type(type, factory). See "
                      "docs/troubleshooting.md \"Unknown node type\".");
    }
}

TEST(NodeFactoryTest, LongTypeAndNodeNamesAreEchoedCut) {
    const std::string type(10'000'000, 't');
    const std::string node(300, 'n');
    const std::string text = failure_text::thrown_message(
        [&] { NodeFactory::instance().create(type, node, json::object(), NodeContext()); });
    // The 10,000,000-character type is cut to 200 characters plus "...[9999800 more bytes]", and
    // the 300-character node name to 200 plus "...[100 more bytes]". rfind at position 0 tests for
    // a prefix.
    EXPECT_EQ(text.rfind("Unknown node type: '" + std::string(200, 't') +
                             "...[9999800 more bytes]' (referenced by node '" +
                             std::string(200, 'n') + "...[100 more bytes]'). Available: ",
                         0),
              0u);
    // The whole message stays small despite the huge input.
    EXPECT_LT(text.size(), 20'000u);
}

TEST(NodeFactoryTest, RegisteringAgainReplacesFactoryAndSchema) {
    NodeFactory& factory = NodeFactory::instance();
    const std::string type = kPrefix + "replaced";
    factory.register_type(type, recording_factory("old"), json::parse(R"({"title":"old"})"));
    json schema = json::parse(R"({"title":"new"})");
    factory.register_type(type, recording_factory("new"), schema);
    // Editing the local schema after registering does not change what export reports, so the
    // factory keeps its own copy.
    schema["title"] = json("changed after registering");

    const auto node = factory.create(type, "n", json::object(), NodeContext());
    EXPECT_EQ(as_recording(node).tag(), "new/");
    const json exported = factory.export_schema();
    EXPECT_EQ(exported["node_types"][type].dump(-1), R"({"title":"new"})");
    const std::vector<std::string> types = factory.registered_types();
    // Registering again does not list the type twice.
    EXPECT_EQ(std::count(types.begin(), types.end(), type), 1);

    // Registering with no schema resets the type to the default schema text.
    factory.register_type(type, recording_factory("default"));
    EXPECT_EQ(factory.export_schema()["node_types"][type].dump(-1), kDefaultSchemaText);
}

TEST(NodeFactoryTest, ExportHasItsMembersInOrder) {
    NodeFactory& factory = NodeFactory::instance();
    factory.register_type(kPrefix + "exported", recording_factory("e"));
    ConditionRegistry::instance().register_condition(kPrefix + "exported",
                                                     [](const GraphState&) { return "x"; });
    const json exported = factory.export_schema();

    // The top-level members come in a fixed order.
    EXPECT_EQ(member_names(exported),
              (std::vector<std::string>{"kestrune_version", "$schema", "topology", "node_types",
                                        "reducers", "conditions"}));
    EXPECT_EQ(exported["kestrune_version"].get<std::string>(), kestrune::detail::kVersion);
    EXPECT_EQ(exported["$schema"].dump(-1), "\"https://json-schema.org/draft/2020-12/schema\"");
    EXPECT_EQ(exported["topology"], topology_schema());
    EXPECT_EQ(exported["reducers"], json(ReducerRegistry::instance().names()));
    EXPECT_EQ(exported["conditions"], json(ConditionRegistry::instance().names()));
    const std::vector<std::string> conditions =
        exported["conditions"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(conditions.begin(), conditions.end(), kPrefix + "exported"),
              conditions.end());

    // The type table's own order: compare as sets.
    const json node_types = exported["node_types"];
    ASSERT_TRUE(node_types.is_object());
    const std::vector<std::string> listed = member_names(node_types);
    const std::vector<std::string> registered = factory.registered_types();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              std::set<std::string>(registered.begin(), registered.end()));
    // Equal sizes plus equal sets mean every registered type appears exactly once.
    EXPECT_EQ(listed.size(), registered.size());
    EXPECT_EQ(node_types[kPrefix + "exported"].dump(-1), kDefaultSchemaText);
}

TEST(NodeFactoryTest, ExportIsACopy) {
    NodeFactory& factory = NodeFactory::instance();
    const std::string type = kPrefix + "copied";
    factory.register_type(type, recording_factory("c"), json::parse(R"({"type":"object"})"));
    json exported = factory.export_schema();
    // Editing the exported document must not reach the factory; the next export below still shows
    // the registered values.
    exported["node_types"][type]["type"] = json("string");
    exported["topology"]["type"] = json("string");

    const json again = factory.export_schema();
    EXPECT_EQ(again["node_types"][type].dump(-1), R"({"type":"object"})");
    EXPECT_EQ(again["topology"]["type"].dump(-1), "\"object\"");
}

TEST(TopologySchemaTest, DescribesTheTopologyFormat) {
    // dump(-1) gives compact output, so this single comparison pins every key, description and
    // nesting level.
    EXPECT_EQ(
        topology_schema().dump(-1),
        R"({"type":"object",)"
        R"("description":"Kestrune topology definition consumed )"
        R"(by GraphEngine::compile / the JSON )"
        R"(loader.",)"
        R"("properties":{"name":{"type":"string","description":"Optional graph name."},)"
        R"("channels":{"type":"object","description":"State channels. Key = channel name.",)"
        R"("additionalProperties":{"type":"object","properties":{"reducer":{"type":"string",)"
        R"("default":"overwrite",)"
        R"("description":"Reducer name (see top-level 'reducers')."},)"
        R"("initial":{"description":"Initial value (any JSON)."}}}},)"
        R"("nodes":{"type":"object",)"
        R"("description":"Graph nodes. Key = unique node name. 'type' selects a node type from )"
        R"('node_types'; remaining fields are that type's config.",)"
        R"("additionalProperties":{"type":"object",)"
        R"("properties":{"type":{"type":"string",)"
        R"("description":"Node type name (key in 'node_types')."},)"
        R"("barrier":{"type":"object",)"
        R"("description":"Opt into AND-join: fire only after every listed upstream node has )"
        R"(signaled.","properties":{"wait_for":{"type":"array","items":{"type":"string"}}}}},)"
        R"("required":["type"]}},)"
        R"("edges":{"type":"array",)"
        R"("description":"Edges. '__start__' and '__end__' are sentinel endpoints. An edge )"
        R"(carrying a 'condition' (or )"
        R"(type:'conditional') is a conditional edge (legacy inline form)"
        R"().",)"
        R"("items":{"type":"object","properties":{"from":{"type":"string"},"to":{"type":"string"},)"
        R"("type":{"type":"string","enum":["conditional"]},"condition":{"type":"string",)"
        R"("description":)"
        R"("Condition name (see 'conditions'); makes this a branch."},"routes":{"type":"object",)"
        R"("additionalProperties":{"type":"string"},)"
        R"("description":"route key -> target node name."}},)"
        R"("required":["from"]}},"conditional_edges":{"type":"array",)"
        R"("description":"Top-level conditional (branch) )"
        R"(edges. NOTE: a compiler regression silently )"
        R"(dropped this block in v0.1.0-v0.1.7 (fixed v)"
        R"(0.1.8) )"
        "\xE2\x80\x94"
        R"( tooling round-trip tests MUST assert these survive loader->compile.",)"
        R"("items":{"type":"object",)"
        R"("properties":{"from":{"type":"string"},"condition":{"type":"string",)"
        R"("description":"Condition name )"
        R"((see 'conditions')."},"routes":{"type":"object",)"
        R"("additionalProperties":{"type":"string"},)"
        R"("description":"route key -> target node name."}},"required":["from","condition"]}},)"
        R"("interrupt_before":{"type":"array","items":{"type":"string"},)"
        R"("description":"Node names to pause before )"
        R"((human-in-the-loop / checkpoint resume point)."},"interrupt_after":{"type":"array",)"
        R"("items":)"
        R"({"type":"string"},)"
        R"("description":"Node names to pause after (human-in-the-loop / checkpoint resume )"
        R"(point)."},"retry_policy":{"type":"object",)"
        R"("description":"Optional engine retry-policy override."}},)"
        R"("required":["nodes"]})");
}

TEST(TopologySchemaTest, BuiltInNodeSchemaTexts) {
    struct Case {
        std::string_view text;
        const char* compact;
    };
    const std::vector<Case> cases = {
        {kLlmCallSchema,
         R"({"type":"object","properties":{},"description":"LLM call node. Uses the NodeContext )"
         R"(provider/model; no type-specific config fields."})"},
        {kToolDispatchSchema,
         R"({"type":"object","properties":{},"description":"Executes tool calls from the last )"
         R"(assistant message using NodeContext tools; no type-specific config fields."})"},
        {kIntentClassifierSchema,
         R"({"type":"object","properties":{"prompt":{"type":"string","description":)"
         R"("Classification )"
         R"(prompt shown to the LLM."},"routes":{"type":"array","items":{"type":"string"},)"
         R"("description":"Allowed route keys the classifier may emit. Written to the __route__ )"
         R"(channel; pair with the route_channel condition on an outgoing conditional edge."}},)"
         R"("required":["routes"]})"},
        {kSubgraphSchema,
         R"({"type":"object","properties":{"definition":{"description":"Inner graph: an inline )"
         R"(topology object, or a string path to a .json topology file.",)"
         R"("oneOf":[{"type":"object"},)"
         R"({"type":"string"}]},"input_map":{"type":"object",)"
         R"("additionalProperties":{"type":"string"},)"
         R"("description":"Map outer channel name -> inner channel name for )"
         R"(inputs."},"output_map":)"
         R"({"type":"object","additionalProperties":{"type":"string"},)"
         R"("description":"Map inner channel )"
         R"(name -> outer channel name for outputs."}},"required":["definition"]})"},
    };
    // Each constant is parsed and then dumped compactly, so its layout does not matter, only its
    // content.
    for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).dump(-1), c.compact);
}

}  // namespace
}  // namespace kestrune::graph
