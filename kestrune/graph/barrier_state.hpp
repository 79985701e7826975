#pragma once

#include <map>
#include <set>
#include <string>

namespace kestrune::graph {

// For each barrier node, the nodes that have signalled it since it last fired. Owned by the
// run (and stored in its checkpoints); the scheduler only updates it.
using BarrierState = std::map<std::string, std::set<std::string>>;

}  // namespace kestrune::graph
