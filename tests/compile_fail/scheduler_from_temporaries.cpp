// expect: use of deleted function .*Scheduler::Scheduler
// expect: call to deleted constructor of '(const )?kestrune::graph::Scheduler'
#include <vector>

#include <kestrune/graph/scheduler.hpp>

kestrune::graph::Scheduler scheduler_of(const kestrune::graph::CompiledGraph& graph) {
    using namespace kestrune::graph;
    return Scheduler(std::vector<Edge>(graph.edges.begin(), graph.edges.end()),
                     graph.conditional_edges, graph.barriers);
}
