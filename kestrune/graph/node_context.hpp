#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune {
class Provider;
class Tool;
}  // namespace kestrune

namespace kestrune::graph {

// What the node factory hands every node when a graph is compiled.
struct KESTRUNE_API NodeContext {
    std::shared_ptr<Provider> provider{};  // shared by every node built from the context
    std::vector<Tool*> tools{};            // not owned: the tools must outlive the nodes
    std::string model{};                   // the model name given to model calls
    std::string system_prompt{};
    json extra{};  // carried to every node factory unchanged
};

}  // namespace kestrune::graph
