/*
 * Sets up and configures a GraphEngine: compile moves a CompiledGraph's parts into a heap engine,
 * builds the scheduler over its edges and barriers, and installs a node executor without a pool.
 * set_worker_count replaces the pool and executor only when no run is counted in flight, and it
 * checks this under the exclusive resize lock. Retry policies are immutable snapshots. Each change
 * copies the current snapshot and publishes the copy through an atomic pointer, which the executor
 * reads at each node run. State setup and the node cache pass through to the executor and
 * NodeCache.
 */
#include <kestrune/graph/graph_engine.hpp>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <kestrune/graph/graph_compiler.hpp>
#include <kestrune/graph/node_executor.hpp>

namespace kestrune::graph {

GraphEngine::GraphEngine() = default;

GraphEngine::~GraphEngine() = default;

std::unique_ptr<GraphEngine> GraphEngine::compile(
    const json& topology, const NodeContext& context,
    std::shared_ptr<CheckpointStore> checkpoint_store) {
    CompiledGraph graph = GraphCompiler::compile(topology, context);

    // A plain new, because the constructor is private and std::make_unique cannot reach it.
    std::unique_ptr<GraphEngine> engine(new GraphEngine());
    engine->name_ = std::move(graph.name);
    engine->channels_ = std::move(graph.channels);
    engine->nodes_ = std::move(graph.nodes);
    engine->edges_ = std::move(graph.edges);
    engine->conditional_edges_ = std::move(graph.conditional_edges);
    engine->interrupt_before_ = std::move(graph.interrupt_before);
    engine->interrupt_after_ = std::move(graph.interrupt_after);
    // Without a topology policy, the default-constructed fallback stays in force.
    if (graph.retry_policy) engine->set_retry_policy(*graph.retry_policy);
    // Must follow the moves above, since the scheduler refers to the engine's own edge members
    // rather than to the local graph's.
    engine->scheduler_ = std::make_unique<Scheduler>(engine->edges_, engine->conditional_edges_,
                                                     std::move(graph.barriers));
    // Creates the first executor, which init_state and every run dereference; nodes_ and channels_
    // must already be moved in because the executor refers to them.
    engine->set_worker_count(1);
    engine->checkpoint_store_ = std::move(checkpoint_store);
    return engine;
}

void GraphEngine::set_worker_count(std::size_t n) {
    if (n == 0) n = 1;
    const std::unique_lock<std::shared_mutex> resizing(resize_mutex_);
    // Runs count themselves in under a shared hold, so while this exclusive hold lasts no run can
    // start between the check and the replacement.
    if (runs_in_flight_.load(std::memory_order_acquire) != 0) {
        throw std::logic_error(
            "GraphEngine::set_worker_count called while a run is in flight \xE2\x80\x94 resizing "
            "the executor would drop tasks queued on the old pool. Drain runs before resizing.");
    }
    if (n == 1) {
        worker_pool_.reset();
    } else {
        auto previous = std::exchange(worker_pool_, std::make_unique<asio::thread_pool>(n));
        previous.reset();
    }
    // The lookup reads the policies at each node run, so later changes need no new executor.
    // Node runs happen only during runs, which keep the snapshot they may read alive.
    auto retry_policy_for = [this](const std::string& node) {
        return published_retry_policies_.load(std::memory_order_acquire)->of(node);
    };
    // The executor is rebuilt either way because it holds the raw pool pointer, which is null for
    // n of 1.
    auto previous = std::exchange(
        executor_, std::make_unique<NodeExecutor>(nodes_, channels_, std::move(retry_policy_for),
                                                  worker_pool_.get(), &node_cache_));
    previous.reset();
}

void GraphEngine::set_worker_count_auto() {
    const unsigned hardware = std::thread::hardware_concurrency();
    set_worker_count(hardware == 0 ? 4 : hardware);
}

void GraphEngine::own_tools(std::vector<std::unique_ptr<Tool>> tools) {
    // Clearing first destroys the earlier tools last to first; a plain move-assignment would not
    // fix that order.
    owned_tools_.clear();
    owned_tools_.tools = std::move(tools);
}

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> checkpoint_store) {
    checkpoint_store_ = std::move(checkpoint_store);
}

void GraphEngine::set_store(std::shared_ptr<Store> store) {
    store_ = std::move(store);
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
    const std::lock_guard<std::mutex> lock(retry_mutex_);
    // The published snapshot is never modified in place, because node runs may be reading it
    // without a lock. For example, after set_node_retry_policy("a", p), "a" gets p and every other
    // node still gets the fallback.
    RetryPolicies policies = *retry_policies_;
    policies.fallback = policy;
    publish_retry_policies(std::move(policies));
}

void GraphEngine::set_node_retry_policy(const std::string& node, const RetryPolicy& policy) {
    const std::lock_guard<std::mutex> lock(retry_mutex_);
    RetryPolicies policies = *retry_policies_;
    policies.by_node[node] = policy;
    publish_retry_policies(std::move(policies));
}

RetryPolicy GraphEngine::get_retry_policy(const std::string& node) const {
    const std::lock_guard<std::mutex> lock(retry_mutex_);
    return retry_policies_->of(node);
}

RetryPolicy GraphEngine::RetryPolicies::of(const std::string& node) const {
    const auto found = by_node.find(node);
    return found != by_node.end() ? found->second : fallback;
}

void GraphEngine::publish_retry_policies(RetryPolicies policies) {
    auto next = std::make_unique<const RetryPolicies>(std::move(policies));
    // Published before the old snapshot is retired, so a reader never sees a pointer to freed
    // memory.
    published_retry_policies_.store(next.get(), std::memory_order_release);
    superseded_retry_policies_.push_back(std::exchange(retry_policies_, std::move(next)));
    // With no run in flight, and none starting meanwhile, no node run can hold a superseded
    // snapshot: later runs start after this publication and read the new one.
    const std::unique_lock<std::shared_mutex> no_run_starts(resize_mutex_);
    if (runs_in_flight_.load(std::memory_order_acquire) == 0) superseded_retry_policies_.clear();
}

void GraphEngine::set_node_cache_enabled(const std::string& node, bool enabled) {
    node_cache_.set_enabled(node, enabled);
}

void GraphEngine::clear_node_cache() {
    node_cache_.clear();
}

// The executor declares and writes states by the same rules for the Send branches it runs.
void GraphEngine::init_state(GraphState& state) const {
    // executor_ is never null after compile, because compile calls set_worker_count.
    executor_->init_state(state);
}

void GraphEngine::apply_input(GraphState& state, const json& input) const {
    executor_->apply_input(state, input);
}

int GraphEngine::runs_in_flight() const {
    return runs_in_flight_.load(std::memory_order_acquire);
}

}  // namespace kestrune::graph
