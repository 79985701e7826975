#pragma once

// The subgraph definition files of topology_compile_fuzz. The fuzzer writes them into a scratch
// folder of its own and lets a "definition" path name only these files, by plain name; the
// seeds refer to them by the same names.
#include <string>
#include <utility>
#include <vector>

namespace kestrune_fuzz {

inline const std::vector<std::pair<std::string, std::string>>& scratch_definitions() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"inner.json", R"({"channels": {"in": {}, "out": {"reducer": "append"}},
            "nodes": {"work": {"type": "fuzz.node"}},
            "edges": [{"from": "__start__", "to": "work"}, {"from": "work", "to": "__end__"}]})"},
        {"nested.json",
         R"({"nodes": {"again": {"type": "subgraph", "definition": "inner.json"}}})"},
        {"self.json", R"({"nodes": {"loop": {"type": "subgraph", "definition": "self.json"}}})"},
        {"broken.json", R"({"nodes": {"cut": )"},
        {"empty.json", ""},
    };
    return files;
}

}  // namespace kestrune_fuzz
