#pragma once

#include <kestrune/core/json.hpp>

namespace kestrune::graph {

// The JSON Schema of the topology format that GraphCompiler::compile reads, parsed afresh
// from its text on every call. It documents the format; the compiler does not validate
// against it.
json topology_schema();

}  // namespace kestrune::graph
