/*
 * Keeps the process-wide table of node types, where each type name maps to a factory function and
 * a configuration schema. The constructor fills it with the built-in types, and register_type adds
 * to it later. create looks a type up and hands the node's name, configuration and context to that
 * type's factory. export_schema gathers the library version, schema dialect, topology schema and
 * registered reducer and condition names into one JSON document.
 */
#include <kestrune/graph/node_factory.hpp>

#include <stdexcept>
#include <string_view>
#include <utility>

#include <kestrune/core/detail/version.hpp>
#include <kestrune/graph/condition_registry.hpp>
#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include <kestrune/graph/topology_schema.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::echoed_name;
using kestrune::graph::detail::sorted_keys;

namespace {

// Parsed afresh on every registration that has no schema, so each such type stores its own copy.
constexpr std::string_view kDefaultSchema =
    R"json({"type": "object", "description": "No declared config schema; any object accepted."})json";

// The words unknown_name_message uses to describe a missing node type, including the registration
// call it suggests.
constexpr RegistryWording kNodeTypeWording{"node type", "type",
                                           "NodeFactory::instance().register_type(type, factory)"};

}  // namespace

NodeFactory& NodeFactory::instance() {
    // A function-local static, so the first call from any thread constructs it once, with the
    // built-in types already registered.
    static NodeFactory factory;
    return factory;
}

NodeFactory::NodeFactory() {
    detail::register_llm_call(*this);
    detail::register_tool_dispatch(*this);
    detail::register_intent_classifier(*this);
    detail::register_subgraph(*this);
}

void NodeFactory::register_type(const std::string& type, NodeFactoryFn factory,
                                const json& schema) {
    // operator[] overwrites, so registering a name again replaces its factory and its schema
    // together.
    factories_[type] = std::move(factory);
    schemas_[type] = json(schema);
}

void NodeFactory::register_type(const std::string& type, NodeFactoryFn factory) {
    register_type(type, std::move(factory), json::parse(kDefaultSchema));
}

std::vector<std::string> NodeFactory::registered_types() const {
    // Both maps are unordered, and sorting gives callers and error messages a stable order.
    return sorted_keys(factories_);
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type,
                                               const std::string& node_name, const json& config,
                                               const NodeContext& context) const {
    const auto it = factories_.find(type);
    if (it == factories_.end()) {
        // The node name goes through echoed_name before it enters the message, and the available
        // types are listed sorted.
        const std::string referenced_by = " (referenced by node '" + echoed_name(node_name) + "')";
        throw std::runtime_error(detail::unknown_name_message(kNodeTypeWording, type,
                                                              registered_types(), referenced_by));
    }
    return it->second(node_name, config, context);
}

json NodeFactory::export_schema() const {
    json document = json::object();
    document["kestrune_version"] = std::string(kestrune::detail::kVersion);
    document["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    document["topology"] = topology_schema();
    json node_types = document["node_types"];
    node_types = json::object();
    for (const auto& entry : factories_) node_types[entry.first] = schemas_.at(entry.first);
    // Reducer and condition names are read from their own registries at the time of the call.
    document["reducers"] = json(ReducerRegistry::instance().names());
    document["conditions"] = json(ConditionRegistry::instance().names());
    return document;
}

}  // namespace kestrune::graph
