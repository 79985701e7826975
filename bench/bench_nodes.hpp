// Pieces the engine benchmarks share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include <kestrune/core/json.hpp>
#include <kestrune/graph/graph_node.hpp>

namespace kestrune::bench {

// Returns an empty result: only the engine's own work is measured.
class NoopNode : public graph::GraphNode {
  public:
    explicit NoopNode(std::string name) : name_(std::move(name)) {}
    asio::awaitable<graph::NodeResult> run(graph::NodeInput) override {
        co_return graph::NodeResult{};
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

// prefix followed by i, built by appending (g++ 12 warns falsely about `"c" + std::to_string(i)`).
inline std::string numbered(const char* prefix, int i) {
    std::string name(prefix);
    name += std::to_string(i);
    return name;
}

// `length` nodes of `node_type` named n0, n1, ... run one after another from __start__, and no
// channels: a benchmark adds the ones it measures.
inline json chain_topology(int length, const char* node_type) {
    json topology = json::object();
    json nodes = topology["nodes"];
    json edges = topology["edges"];
    edges = json::array();
    std::string previous = "__start__";
    for (int i = 0; i < length; ++i) {
        const std::string name = numbered("n", i);
        json node = json::object();
        node["type"] = node_type;
        nodes[name] = node;
        json edge = json::object();
        edge["from"] = previous;
        edge["to"] = name;
        edges.push_back(edge);
        previous = name;
    }
    return topology;
}

// The compact text of a checkpoint JSON with the fields a checkpoint has, of a state holding
// the one channel `channel`: what a hand-written program that checkpoints a step builds and
// writes out. The id is made from the step.
inline std::string checkpoint_text(int step, const std::string& parent_id, const std::string& node,
                                   const std::string& next_node, const char* channel,
                                   const json& value, std::uint64_t version) {
    json checkpoint = json::object();
    checkpoint["id"] = numbered("00000000-0000-4000-8000-", 100000000 + step);
    checkpoint["thread_id"] = "bench";
    json values = checkpoint["channel_values"];
    json entry = values["channels"][channel];
    entry["value"] = value;
    entry["version"] = version;
    values["global_version"] = version;
    checkpoint["parent_id"] = parent_id;
    checkpoint["current_node"] = node;
    checkpoint["next_nodes"].push_back(next_node);
    checkpoint["phase"] = "completed";
    checkpoint["barrier_state"] = json::object();
    checkpoint["metadata"] = json::object();
    checkpoint["step"] = step;
    checkpoint["timestamp_ms"] = 1700000000000LL + step;
    return checkpoint.dump(-1);
}

}  // namespace kestrune::bench
