#pragma once

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::graph {

// The JSON Schema of the topology format that GraphCompiler::compile reads, parsed afresh
// from its text on every call. It documents the format; the compiler does not validate
// against it.
KESTRUNE_API json topology_schema();

}  // namespace kestrune::graph
