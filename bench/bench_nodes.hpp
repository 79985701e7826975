// Pieces the engine benchmarks share.
#pragma once

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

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

}  // namespace kestrune::bench
