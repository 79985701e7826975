// Compiles a topology JSON file and shows what the compiler made of it: the graph's nodes and
// edges and the nodes of the first step, or the compile error. With --schema it prints the
// schema document that describes topologies and the registered node types, after the graph
// when a file is given too.
//
//   compile_topology examples/sample_topology.json
//   compile_topology --schema
//   compile_topology examples/sample_topology.json --schema

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_compiler.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/scheduler.hpp>

namespace {

using kestrune::json;
using namespace kestrune::graph;

// Writes a configured value to a configured channel when run.
class SetValueNode : public GraphNode {
  public:
    SetValueNode(std::string name, std::string channel, json value)
        : name_(std::move(name)), channel_(std::move(channel)), value_(std::move(value)) {}

    // Ignores its input and returns a single write of the configured value to the configured
    // channel, so every run of the node writes the same thing.
    asio::awaitable<NodeResult> run(NodeInput) override {
        NodeResult result;
        result.writes.push_back({channel_, value_});
        co_return result;
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::string channel_;
    json value_;
};

// Changes nothing; useful as a join point.
class PassthroughNode : public GraphNode {
  public:
    explicit PassthroughNode(std::string name) : name_(std::move(name)) {}

    // An empty result carries no writes, so running this node leaves every channel as it was.
    asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

// Has to run before any compile or schema export, because the factory can build and describe only
// the types registered here; main calls it first for that reason.
void register_node_types() {
    NodeFactory& factory = NodeFactory::instance();
    factory.register_type(
        "set_value",
        [](const std::string& name, const json& config,
           const NodeContext&) -> std::unique_ptr<GraphNode> {
            // A missing or non-string "channel" is refused with std::invalid_argument naming the
            // node, which compile_file then prints as a compile error.
            if (!config["channel"].is_string()) {
                throw std::invalid_argument("set_value node '" + name +
                                            "': \"channel\" must be a string");
            }
            return std::make_unique<SetValueNode>(name, config["channel"].get<std::string>(),
                                                  config["value"].get<json>());
        },
        json::parse(R"({"type": "object", "properties": {
            "channel": {"type": "string", "description": "Channel to write."},
            "value": {"description": "Value written (any JSON)."}},
            "required": ["channel"]})"));
    // Registered without a schema argument, unlike "set_value", since its lambda ignores the
    // configuration.
    factory.register_type(
        "passthrough",
        [](const std::string& name, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            return std::make_unique<PassthroughNode>(name);
        });
}

// Joins names with ", ", so {"a", "b"} gives "a, b"; an empty list gives "(none)" so the printed
// line is never blank.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out.empty() ? "(none)" : out;
}

void print_graph(const CompiledGraph& graph) {
    std::cout << "graph \"" << graph.name << "\"\n";
    std::cout << "nodes:\n";
    for (const auto& entry : graph.nodes) {
        std::cout << "  " << entry.first;
        // Only nodes with an entry in barriers get the "(waits for …)" suffix.
        const auto barrier = graph.barriers.find(entry.first);
        if (barrier != graph.barriers.end()) {
            // The barrier's members are copied into a vector because joined takes only a vector.
            const std::vector<std::string> wait_for(barrier->second.begin(), barrier->second.end());
            std::cout << "  (waits for " << joined(wait_for) << ")";
        }
        std::cout << "\n";
    }
    std::cout << "edges:\n";
    for (const Edge& edge : graph.edges)
        std::cout << "  " << edge.from << " -> " << edge.to << "\n";
    for (const ConditionalEdge& edge : graph.conditional_edges) {
        std::cout << "  " << edge.from << " -> [" << edge.condition << "]";
        // Each route is printed as "key: target" after the condition, all on the edge's one line.
        for (const auto& [key, target] : edge.routes) std::cout << " " << key << ": " << target;
        std::cout << "\n";
    }
    // The scheduler is built from the same edges, conditional edges and barriers the listing
    // shows, so the first step printed is the one planned from this graph.
    const Scheduler scheduler(graph.edges, graph.conditional_edges, graph.barriers);
    std::cout << "first step: " << joined(scheduler.plan_start_step()) << "\n";
}

int compile_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A folder opens as a stream, but its first read fails.
    std::error_code no_status;
    if (!in || std::filesystem::is_directory(path, no_status)) {
        std::cerr << "compile_topology: cannot open file: " << path << " (not a readable file)\n";
        return 1;
    }
    json topology;
    try {
        // Parse errors are caught here rather than below so the message names the file instead of
        // appearing as a compile error.
        topology = json::parse(in);
    } catch (const json::parse_error& e) {
        std::cerr << "compile_topology: " << path << ": " << e.what() << "\n";
        return 1;
    }
    try {
        // Returns 0 only when compiling and printing both succeed; every failure path returns 1.
        print_graph(GraphCompiler::compile(topology, NodeContext{}));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "compile error: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --schema is recognised only as the last argument: "--schema a.json" leaves two arguments and
    // falls to the usage message.
    const bool schema = !args.empty() && args.back() == "--schema";
    if (schema) args.pop_back();
    // With no file, the call is valid only if --schema was given; a file argument must be the only
    // one and must not start with '-'.
    const bool usable =
        args.empty() ? schema : args.size() == 1 && !args[0].empty() && args[0].front() != '-';
    if (!usable) {
        std::cerr << "usage: compile_topology <topology.json> [--schema]\n"
                     "       compile_topology --schema\n";
        return 2;
    }
    register_node_types();
    const int status = args.empty() ? 0 : compile_file(args[0]);
    // The schema is printed even after a failed compile, and the exit status still reports that
    // failure.
    if (schema) std::cout << NodeFactory::instance().export_schema().dump(2) << "\n";
    return status;
}
