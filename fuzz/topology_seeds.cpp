// Writes the starting corpus of topology_compile_fuzz into the folder given as the only
// argument, one file each: every topology the compiler and scheduler tests compile, then the
// subgraph, nesting and checkpoint cases that only the fuzzer's own harness can take.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "compile_fixtures.hpp"
#include "scratch_definitions.hpp"

namespace {

// definition is spliced in as raw JSON text, so callers pass a quoted name, an inline object or
// null. The maps link outer channel a to inner channels in and out, which inner.json declares.
std::string subgraph_with(const std::string& definition) {
    return R"({"channels": {"a": {}}, "nodes": {"s": {"type": "subgraph", "definition": )" +
           definition + R"(, "input_map": {"a": "in"}, "output_map": {"out": "a"}}},
           "edges": [{"from": "__start__", "to": "s"}]})";
}

// `levels` subgraphs, each the only node of the definition around it.
std::string nested(int levels) {
    // Wraps from the inside out. nested(1) is {"nodes":{"s":{"type":"subgraph","definition":{}}}},
    // and nested(2) puts that as the definition of another such node.
    std::string topology = "{}";
    for (int i = 0; i < levels; ++i) {
        topology = R"({"nodes":{"s":{"type":"subgraph","definition":)" + topology + "}}}";
    }
    return topology;
}

// values becomes the "checkpoint" member, which the harness saves as channel_values before
// update_state applies "input".
std::string with_checkpoint(const std::string& values) {
    return R"({"channels": {"a": {}, "log": {"reducer": "append"}},
           "nodes": {"n": {"type": "fuzz.node"}}, "edges": [{"from": "__start__", "to": "n"}],
           "input": {"a": 1, "log": [2]}, "checkpoint": )" +
           values + "}";
}

std::vector<std::string> harness_examples() {
    std::vector<std::string> texts;
    // Every scratch file by its plain name, including the broken, empty and self-referencing ones.
    for (const auto& file : kestrune_fuzz::scratch_definitions()) {
        texts.push_back(subgraph_with("\"" + file.first + "\""));
    }
    // Each of these fails is_plain_name in the harness, so the wrapped subgraph type throws its
    // fuzz.subgraph error.
    for (const char* outside : {"\"../inner.json\"", "\"/etc/hostname\"", "\"\"", "\".\""}) {
        texts.push_back(subgraph_with(outside));
    }
    // The text of the first definition inlined as an object rather than a path. Like null and a
    // missing definition, it bypasses the path rewrite.
    texts.push_back(subgraph_with(kestrune_fuzz::scratch_definitions().front().second));
    texts.push_back(subgraph_with("null"));
    texts.push_back(R"({"nodes": {"s": {"type": "subgraph"}}})");
    for (int levels : {2, 64, 65, 3000}) texts.push_back(nested(levels));
    // Checkpoint contents of wrong types and shapes, plus one well-formed value with an extra
    // channel.
    for (const char* values :
         {"5", R"("{\"channels\":{\"a\":{\"va")", "[1]", R"({"channels": [1]})",
          R"({"global_version": "7"})", R"({"global_version": -1})", "null", "{}",
          R"({"channels": {"a": 7, "log": {"value": [1], "version": 2}, "ghost": {}},
              "global_version": 3})"}) {
        texts.push_back(with_checkpoint(values));
    }
    return texts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: topology_seeds <folder>\n";
        return 2;
    }
    using namespace kestrune::graph::compile_fixtures;
    std::vector<std::string> texts;
    // Fixture topologies come first, so harness cases take the highest numbers.
    for (ExampleTopology& t : compile_examples()) texts.push_back(std::move(t.text));
    for (ExampleTopology& t : scheduler_examples()) texts.push_back(std::move(t.text));
    for (std::string& text : harness_examples()) texts.push_back(std::move(text));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::ofstream out(std::string(argv[1]) + "/topology-" + std::to_string(i) + ".json",
                          std::ios::binary);
        out << texts[i];
        // Also catches a failed open, e.g. a folder that does not exist, and stops at the first
        // such file.
        if (!out) return 1;
    }
    std::cout << "topology_seeds: wrote " << texts.size() << " topologies\n";
    return 0;
}
