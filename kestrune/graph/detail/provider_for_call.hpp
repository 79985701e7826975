#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <kestrune/core/provider.hpp>
#include <kestrune/graph/detail/name_list.hpp>

namespace kestrune::graph::detail {

// The provider a model-calling node is about to call. A graph may be compiled without one;
// the node then fails its attempt, at the model call, with "node '<name>' has no provider".
inline Provider& provider_for_call(const std::shared_ptr<Provider>& provider,
                                   const std::string& node_name) {
    if (!provider)
        throw std::runtime_error("node '" + echoed_name(node_name) + "' has no provider");
    return *provider;
}

}  // namespace kestrune::graph::detail
