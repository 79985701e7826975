#pragma once

// Node types registered by the compiler and scheduler tests, and the topologies those tests
// compile, which the schema agreement test holds against the exported topology schema.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/node_factory.hpp>

namespace kestrune::graph::compile_fixtures {

// A node type that builds a TaggedNode, recording each factory call.
inline const std::string kNodeType = "compiler_test.node";
// A node type whose factory rejects every configuration.
inline const std::string kRejectingType = "compiler_test.rejecting";
inline const std::string kRejection = "compiler_test.rejecting: \"prompt\" is required";

struct FactoryCall {
    std::string node;
    std::string config;  // compact text of the configuration handed to the factory
    std::string model;   // NodeContext::model
    std::string extra;   // compact text of NodeContext::extra
};

inline std::vector<FactoryCall>& factory_calls() {
    static std::vector<FactoryCall> calls;
    return calls;
}

// The nodes alive right now, to see which ones a compile destroyed.
inline int& live_nodes() {
    static int count = 0;
    return count;
}

// Does nothing when run; remembers its configuration's "tag" to tell duplicates apart.
class TaggedNode : public GraphNode {
  public:
    TaggedNode(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {
        ++live_nodes();
    }
    ~TaggedNode() override { --live_nodes(); }
    TaggedNode(const TaggedNode&) = delete;
    TaggedNode& operator=(const TaggedNode&) = delete;

    asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
    std::string get_name() const override { return name_; }
    const std::string& tag() const { return tag_; }

  private:
    std::string name_;
    std::string tag_;
};

inline std::unique_ptr<GraphNode> make_tagged_node(const std::string& name, const json& config,
                                                   const NodeContext& context) {
    factory_calls().push_back({name, config.dump(-1), context.model, context.extra.dump(-1)});
    return std::make_unique<TaggedNode>(name, json_value_or<std::string>(config, "tag", ""));
}

// Registers `kNodeType`, `kRejectingType` and, under `extra_names`, more types built like
// `kNodeType`. Registration replaces, so calling it again is harmless.
inline void register_node_types(const std::vector<std::string>& extra_names = {}) {
    NodeFactory& factory = NodeFactory::instance();
    factory.register_type(kNodeType, make_tagged_node);
    factory.register_type(
        kRejectingType,
        [](const std::string&, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            throw std::invalid_argument(kRejection);
        });
    for (const std::string& name : extra_names) factory.register_type(name, make_tagged_node);
}

struct ExampleTopology {
    std::string label;
    std::string text;
};

// Every topology of the compile table, in table order (graph_compiler_test.cpp).
std::vector<ExampleTopology> compile_examples();
// Every topology the scheduler tests route through (scheduler_test.cpp).
std::vector<ExampleTopology> scheduler_examples();

}  // namespace kestrune::graph::compile_fixtures
