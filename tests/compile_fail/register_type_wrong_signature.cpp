// expect: NodeFactory::register_type: write the factory as a callable taking
#include <memory>
#include <string>

#include <kestrune/graph/node_factory.hpp>

void register_echo() {
    using namespace kestrune::graph;
    NodeFactory::instance().register_type(
        "echo", [](const std::string&) { return std::unique_ptr<GraphNode>(); });
}
