// expect: owns its nodes: std::move it instead
#include <kestrune/graph/compiled_graph.hpp>

kestrune::graph::CompiledGraph keep_a_copy(const kestrune::graph::CompiledGraph& graph) {
    return graph;
}
