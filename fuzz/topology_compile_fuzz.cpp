// Arbitrary bytes through json::parse, GraphEngine::compile and, when the topology carries a
// "checkpoint" member, GraphEngine::update_state over a checkpoint holding that member as its
// channel_values (with the topology's "input" as the values written). Two small node types are
// registered, and the subgraph type is wrapped so that a definition path names only a file of
// the fuzzer's own scratch folder. Every input must end in a compiled graph or in one of the
// exceptions the library documents; anything else escapes and stops the fuzzer.
#include <kestrune/kestrune.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "scratch_definitions.hpp"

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

// A folder made for this process, holding the scratch definitions; removed at exit.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrune_topology_fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        for (const auto& [name, text] : kestrune_fuzz::scratch_definitions()) {
            std::ofstream(path_ / name, std::ios::binary) << text;
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

const ScratchFolder& scratch() {
    static const ScratchFolder folder;
    return folder;
}

// A plain file name: the only kind of definition path the wrapped subgraph type accepts.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::unique_ptr<GraphNode> scratch_subgraph(const std::string& name, const json& config,
                                            const NodeContext& context) {
    if (!config.is_object() || !config.contains("definition") ||
        !config.at("definition").is_string()) {
        return make_subgraph_node(name, config, context);
    }
    const std::string path = config.at("definition").get<std::string>();
    if (!is_plain_name(path)) {
        throw std::invalid_argument("fuzz.subgraph: a definition path names a scratch file");
    }
    json inside(config);
    inside["definition"] = scratch().file(path);
    return make_subgraph_node(name, inside, context);
}

// "fuzz.node" accepts any configuration; "fuzz.strict" wants a string "prompt".
void register_node_types() {
    NodeFactory& factory = NodeFactory::instance();
    factory.register_type(
        "fuzz.node",
        [](const std::string& name, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
            return std::make_unique<IdleNode>(name);
        });
    factory.register_type(
        "fuzz.strict",
        [](const std::string& name, const json& config,
           const NodeContext&) -> std::unique_ptr<GraphNode> {
            if (!std::as_const(config)["prompt"].is_string())
                throw std::invalid_argument("fuzz.strict: \"prompt\" is required");
            return std::make_unique<IdleNode>(name);
        });
    factory.register_type("subgraph", scratch_subgraph);
}

bool starts_with(const char* text, std::string_view prefix) {
    return std::string_view(text).substr(0, prefix.size()) == prefix;
}

// The texts of the std::runtime_error failures that compile and update_state document.
bool is_documented(const std::runtime_error& e) {
    for (std::string_view prefix :
         {"Unknown node type: ", "Unknown reducer: ", "subgraph node '", "Corrupt checkpoint '"}) {
        if (starts_with(e.what(), prefix)) return true;
    }
    return false;
}

// Compiles the topology; with a "checkpoint" member, edits a thread whose latest checkpoint
// holds it as channel_values.
void compile_and_edit(const json& topology) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    std::unique_ptr<GraphEngine> engine = GraphEngine::compile(topology, NodeContext{}, store);
    if (!topology.is_object() || !topology.contains("checkpoint")) return;
    Checkpoint checkpoint;
    checkpoint.id = "fuzz-checkpoint";
    checkpoint.thread_id = "fuzz";
    checkpoint.channel_values = topology.at("checkpoint").get<json>();
    store->save(checkpoint);
    engine->update_state("fuzz", std::as_const(topology)["input"], "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = (scratch(), register_node_types(), true);
    (void)registered;
    json topology;
    try {
        topology = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const json::parse_error&) {
        return 0;
    }
    try {
        compile_and_edit(topology);
    } catch (const json::parse_error&) {
        // a definition file that is not JSON
    } catch (const json::type_error&) {
        // a malformed edge, branch, barrier, interrupt list or subgraph map
    } catch (const json::out_of_range&) {
        // an edge or branch without "from", "to" or "condition"
    } catch (const std::invalid_argument& e) {
        if (!starts_with(e.what(), "fuzz.strict: ") && !starts_with(e.what(), "fuzz.subgraph: "))
            throw;
    } catch (const std::runtime_error& e) {
        if (!is_documented(e)) throw;
    }
    return 0;
}
