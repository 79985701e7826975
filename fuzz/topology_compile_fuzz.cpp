// Arbitrary bytes through json::parse and GraphCompiler::compile, with two small node types
// registered. Every input must end in a compiled graph or in one of the exceptions the two
// document; anything else escapes and stops the fuzzer.
#include <kestrune/kestrune.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace {

using kestrune::json;
using namespace kestrune::graph;

class IdleNode : public GraphNode {
  public:
    explicit IdleNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

// "fuzz.node" accepts any configuration; "fuzz.strict" wants a string "prompt".
void register_node_types() {
    NodeFactory& factory = NodeFactory::instance();
    factory.register_type("fuzz.node", [](const std::string& name, const json&,
                                          const NodeContext&) -> std::unique_ptr<GraphNode> {
        return std::make_unique<IdleNode>(name);
    });
    factory.register_type("fuzz.strict", [](const std::string& name, const json& config,
                                            const NodeContext&) -> std::unique_ptr<GraphNode> {
        if (!std::as_const(config)["prompt"].is_string())
            throw std::invalid_argument("fuzz.strict: \"prompt\" is required");
        return std::make_unique<IdleNode>(name);
    });
}

bool starts_with(const char* text, std::string_view prefix) {
    return std::string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = (register_node_types(), true);
    (void)registered;
    json topology;
    try {
        topology = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const json::parse_error&) {
        return 0;
    }
    NodeContext context;
    try {
        CompiledGraph graph = GraphCompiler::compile(topology, context);
        (void)graph;
    } catch (const json::type_error&) {
        // a malformed edge, branch, barrier or interrupt list
    } catch (const json::out_of_range&) {
        // an edge or branch without "from", "to" or "condition"
    } catch (const std::invalid_argument& e) {
        if (!starts_with(e.what(), "fuzz.strict: ")) throw;
    } catch (const std::runtime_error& e) {
        if (!starts_with(e.what(), "Unknown node type: ")) throw;
    }
    return 0;
}
