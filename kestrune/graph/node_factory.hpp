#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/node_context.hpp>

namespace kestrune::graph {

// Builds one node from its name, its whole configuration object and the compile context.
using NodeFactoryFn = std::function<std::unique_ptr<GraphNode>(
    const std::string& node_name, const json& config, const NodeContext& context)>;

// The process-wide registry of node types: for each type name a factory and a JSON Schema
// documenting its configuration (documentation only; configurations are never validated).
//
// Takes no lock: registration must be finished before compiling a topology that uses the
// type and must not overlap other use; create and export_schema alone may run concurrently.
class KESTRUNE_API NodeFactory {
  public:
    // Created on first use (from any thread), kept until exit.
    static NodeFactory& instance();

    // Starts with the built-in types "llm_call", "tool_dispatch", "intent_classifier" and
    // "subgraph" registered; every other type a topology uses is registered first.
    NodeFactory();

    // Stores the factory and a copy of the schema under the type name, replacing an earlier
    // registration of that exact name.
    void register_type(const std::string& type, NodeFactoryFn factory, const json& schema);

    // As above with the default schema, which accepts any object.
    void register_type(const std::string& type, NodeFactoryFn factory);

    // Chosen only for a factory that cannot become a NodeFactoryFn, to say what it must be.
    template <class Factory>
    requires(!std::is_convertible_v<Factory, NodeFactoryFn>) void register_type(
        const std::string&, Factory&&, const json& = json()) {
        static_assert(kWrongFactory<Factory>,
                      "NodeFactory::register_type: write the factory as a callable taking "
                      "(const std::string& node_name, const json& config, const NodeContext& "
                      "context) and returning std::unique_ptr<GraphNode>");
    }

    // Every registered type name, sorted ascending byte-wise.
    std::vector<std::string> registered_types() const;

    // Calls the type's factory with (node_name, config, context); its exceptions pass
    // through. Throws std::runtime_error listing the available types when the type is not
    // registered.
    std::unique_ptr<GraphNode> create(const std::string& type, const std::string& node_name,
                                      const json& config, const NodeContext& context) const;

    // One document for tools that write topologies: the library version, the schema
    // dialect, the topology schema, each registered type's configuration schema and the
    // registered reducer and condition names.
    json export_schema() const;

  private:
    // False for every type: a static_assert on it names the factory's type in the note.
    template <class>
    static constexpr bool kWrongFactory = false;

    std::unordered_map<std::string, NodeFactoryFn> factories_;
    std::unordered_map<std::string, json> schemas_;
};

}  // namespace kestrune::graph
