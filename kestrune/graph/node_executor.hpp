#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/compiled_graph.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_cache.hpp>
#include <kestrune/graph/node_result.hpp>
#include <kestrune/graph/retry_policy.hpp>
#include <kestrune/graph/run_config.hpp>
#include <kestrune/graph/scheduler.hpp>

namespace kestrune::graph {

// Runs the nodes of a super-step for the engine: one node inline, several ready nodes as
// parallel branches, and the Sends the step's nodes asked for. Every node run goes through the
// node cache (when it applies), the node's retry policy with exponential back-off, and the
// run's event callback; results are merged into the run's state through the reducers.
//
// Borrows the engine's nodes, channel declarations, worker pool and node cache: they must
// outlive the executor and stay unchanged while it exists. Takes no lock; its operations may
// run at once for the nodes of one step and for several runs. With a worker pool, branches run
// on the pool's threads and call the event callback, the cache and the checkpoint store from
// several threads at once. Without one they interleave on the awaiting coroutine's executor,
// and the executor prints a warning to the standard error stream the first time it has to run
// a fan-out serially (silenced by KESTRUNE_SUPPRESS_FANOUT_WARNING=1, "true" or "yes"); when
// that coroutine is itself a branch on another executor's pool (a subgraph in a parallel
// step), they spread over that pool's threads instead, and nothing is printed.
//
// The awaitable operations keep `*this` and their reference arguments until they complete;
// the caller keeps them alive.
class KESTRUNE_API NodeExecutor {
  public:
    // Indexes the nodes of `nodes` by name (borrowing its keys and nodes), keeps `channels` as
    // a reference and the two pointers as given (each may be null); `retry_policy_for` is
    // called once per node execution, from any thread.
    NodeExecutor(const std::map<std::string, std::unique_ptr<GraphNode>>& nodes,
                 const std::vector<ChannelDef>& channels,
                 std::function<RetryPolicy(const std::string&)> retry_policy_for,
                 asio::thread_pool* pool, NodeCache* cache);
    // The executor would keep references to the temporaries.
    NodeExecutor(std::map<std::string, std::unique_ptr<GraphNode>>&&,
                 const std::vector<ChannelDef>&, std::function<RetryPolicy(const std::string&)>,
                 asio::thread_pool*, NodeCache*) = delete;
    NodeExecutor(const std::map<std::string, std::unique_ptr<GraphNode>>&,
                 std::vector<ChannelDef>&&, std::function<RetryPolicy(const std::string&)>,
                 asio::thread_pool*, NodeCache*) = delete;
    NodeExecutor(std::map<std::string, std::unique_ptr<GraphNode>>&&, std::vector<ChannelDef>&&,
                 std::function<RetryPolicy(const std::string&)>, asio::thread_pool*,
                 NodeCache*) = delete;
    // Not copyable: it borrows the engine's parts and owns the once-only warning flag.
    NodeExecutor(const NodeExecutor&) = delete;
    NodeExecutor& operator=(const NodeExecutor&) = delete;

    // Declares every channel in declaration order, with the reducer registered under its
    // reducer name and [] in place of a null initial value of an append channel. An
    // unregistered reducer name throws std::runtime_error; channels declared before it stay.
    void init_state(GraphState& state) const;

    // Writes each member of an object input whose key names a channel of `state` through the
    // channel's reducer, in member order; other members and non-object inputs are ignored. A
    // throwing reducer propagates; the writes before it stay.
    void apply_input(GraphState& state, const json& input) const;

    // Runs one node and returns its result without changing `state`: a cached result when the
    // cache applies (a cache, an enabled node and no callback), otherwise the node's run under
    // its retry policy, reporting node_start, state_update, node_end and node_error events.
    // NodeInterrupt, CancelledException, std::bad_alloc and std::logic_error (and their
    // derived types) pass through from the first attempt; any other failure is retried, and
    // the last attempt's exception propagates. Throws std::runtime_error "Node not found: " +
    // node for an unknown node.
    asio::awaitable<NodeResult> execute_node_with_retry_async(const std::string& node,
                                                              GraphState& state,
                                                              const GraphEventCallback& on_event,
                                                              StreamMode stream_mode,
                                                              const RunContext& context);

    // Runs the single ready node of a step: replays the result recorded under its task id, or
    // executes the node and records the result as a pending write under `checkpoint_id`; then
    // applies the writes and the command's updates to `state` and appends the node to
    // `just_ran`. A NodeInterrupt saves a "node_interrupt" checkpoint (next nodes: the node)
    // and reaches the caller as a new NodeInterrupt with the node's text. The result's Sends
    // are left for run_sends_async.
    asio::awaitable<NodeResult> run_one_async(
        const std::string& node, std::int32_t step, GraphState& state,
        const std::unordered_map<std::string, NodeResult>& replay,
        CheckpointCoordinator& coordinator, const std::string& checkpoint_id,
        const BarrierState& barrier_state, std::vector<std::string>& just_ran,
        const GraphEventCallback& on_event, StreamMode stream_mode, const RunContext& context);

    // "s" + step + ":" + node, for example "s3:llm".
    static std::string make_task_id(std::int32_t step, const std::string& node);

    // Runs the ready nodes as concurrent branches on the pool (or interleaved on the awaiting
    // executor without one) and waits for all of them; a failing branch never stops its
    // siblings. When every branch succeeded, merges the results node by node in list order
    // (writes, command updates, trace entry) and returns them in list order. Otherwise the
    // first failure in list order wins and nothing is applied: a NodeInterrupt saves a
    // "node_interrupt" checkpoint whose next nodes are the whole ready list, records the
    // results of the branches that succeeded under it (so a resume replays them and reruns
    // only what did not finish), and reaches the caller as a NodeInterrupt with the node's
    // text; any other exception propagates unchanged.
    asio::awaitable<std::vector<NodeResult>> run_parallel_async(
        const std::vector<std::string>& nodes, std::int32_t step, GraphState& state,
        const std::unordered_map<std::string, NodeResult>& replay,
        CheckpointCoordinator& coordinator, const std::string& checkpoint_id,
        const BarrierState& barrier_state, std::vector<std::string>& just_ran,
        const GraphEventCallback& on_event, StreamMode stream_mode, const RunContext& context);

    // Runs the step's Sends and returns one routing per Send that ran, in Send order. One Send
    // runs on the run's own state, its input written there first; two or more run as
    // concurrent branches, each on a private state with its input applied, so their inputs
    // never reach the run's state. A branch's state shares the run's values instead of
    // copying them (GraphState::share_from): it copies a value only when it writes it, and it
    // is dropped as soon as its target has run. The targets' results are merged in Send order
    // and traced as target + "[send]". A replayed Send still has its input applied but its
    // target does not run. A Send to a node that does not exist runs nothing and is neither
    // traced nor routed. No exception is converted: the first failure in Send order
    // propagates, a NodeInterrupt included, and nothing is applied.
    asio::awaitable<std::vector<StepRouting>> run_sends_async(
        const std::vector<Send>& sends, std::int32_t step, GraphState& state,
        const std::unordered_map<std::string, NodeResult>& replay,
        CheckpointCoordinator& coordinator, const std::string& checkpoint_id,
        std::vector<std::string>& just_ran, const GraphEventCallback& on_event,
        StreamMode stream_mode, const RunContext& context);

    // Prints the serial fan-out warning for a fan-out of `width` branches when the executor
    // has no pool; it is considered at most once per executor, whether or not it is printed.
    void maybe_warn_serial_fanout(std::uint64_t width) const;

    // "s" + step + ":send[" + index + "]:" + target + ":" + hash_state_for_cache(input), for
    // example "s0:send[0]:researcher:08f44b07b5901a25" for the empty object.
    static std::string make_send_task_id(std::int32_t step, std::uint64_t index,
                                         const std::string& target, const json& input);

  private:
    friend class GraphEngine;

    // What merging a result does with its writes and its command's updates: the operations
    // above copy them, so the results they return stay whole; the engine's run loop, which
    // reads only the commands and Sends of a step's results afterwards, lets the state take
    // the values over instead (GraphState::apply_writes on a temporary list).
    enum class MergedWrites { copied, taken };

    // What every node run of one step works with, as the public operations take it: the step,
    // the run's state, the results to replay, where results are recorded, the trace, the
    // events, and how results are merged. Copied freely: it holds references, which the caller
    // keeps alive until the operation it is handed to has completed.
    struct StepContext {
        std::int32_t step;
        GraphState& state;
        const std::unordered_map<std::string, NodeResult>& replay;
        CheckpointCoordinator& coordinator;
        const std::string& checkpoint_id;  // the step's parent checkpoint; empty when none
        const BarrierState& barrier_state;
        std::vector<std::string>& just_ran;
        const GraphEventCallback& on_event;
        StreamMode stream_mode;
        const RunContext& context;
        MergedWrites merged;

        // Whether the step's node runs need task ids: to look results up in the replay, or to
        // record them. A step with neither does not make them.
        bool keys_tasks() const { return !replay.empty() || !checkpoint_id.empty(); }
    };

    // What becomes of a NodeInterrupt of a node run: passed on unchanged, or, after a
    // "node_interrupt" checkpoint naming the node, rethrown as the node threw it or thrown as
    // a new NodeInterrupt with its text.
    enum class OnInterrupt { passed_on, checkpointed_as_thrown, checkpointed_anew };
    // Where a node run's result goes beside the caller: nowhere (a branch, merged by the
    // caller later), or into the run's state, traced under the node's name or as a Send's
    // target (whose results are always taken over).
    enum class Merge { none, as_node, as_send };

    // One node run of a step: a ready node, or the target of a Send.
    struct Task {
        const std::string& node;
        // The Send that asks for the run, and its position among the step's Sends; null for a
        // ready node.
        const Send* send = nullptr;
        std::uint64_t send_index = 0;
        // For one of several Sends: the target runs on a branch of the run's state, which
        // shares the run's values and copies only what it writes, with the Send's input
        // written there; otherwise on the run's state.
        bool on_branch = false;
        OnInterrupt on_interrupt = OnInterrupt::passed_on;
        Merge merge = Merge::none;
    };

    // The one sequence of every node run: the result recorded under the task id when the step
    // replays one; otherwise the node's run, on the run's state or on the Send branch's own,
    // recorded as a pending write under the step's parent checkpoint, a NodeInterrupt handled
    // as the task says; then the result merged as the task says, and returned.
    asio::awaitable<NodeResult> run_task_async(StepContext step, Task task);

    // A Send branch's state: shares state's values, with the Send's input written.
    std::unique_ptr<GraphState> branch_of(const GraphState& state, const json& input) const;
    // After a NodeInterrupt of the task's node: saves the "node_interrupt" checkpoint naming
    // the node, then throws as the task says.
    static asio::awaitable<void> interrupted_async(const StepContext& step, const Task& task,
                                                   std::exception_ptr interrupt);

    // run_one_async, run_parallel_async and run_sends_async over a step's context.
    asio::awaitable<NodeResult> run_one_async(const std::string& node, const StepContext& step) {
        return run_task_async(step, Task{.node = node,
                                         .on_interrupt = OnInterrupt::checkpointed_anew,
                                         .merge = Merge::as_node});
    }
    asio::awaitable<std::vector<NodeResult>> run_parallel_async(
        const std::vector<std::string>& nodes, StepContext step);
    asio::awaitable<std::vector<StepRouting>> run_sends_async(const std::vector<Send>& sends,
                                                              StepContext step);

    // The executor the branches of a fan-out of `width` run on, for a coroutine awaiting on
    // `awaiting`: the pool, or else `awaiting`. Considers the serial fan-out warning when the
    // branches will interleave there on one thread.
    asio::any_io_executor branch_executor_for(std::uint64_t width,
                                              asio::any_io_executor awaiting) const;

    // The node of that name; null when the graph has none.
    GraphNode* find_node(const std::string& name) const;

    // The engine's nodes by name, for the lookup at every node run: views of its map's keys
    // and pointers to its nodes, none owned.
    std::unordered_map<std::string_view, GraphNode*> nodes_;
    const std::vector<ChannelDef>& channels_;  // not owned
    std::function<RetryPolicy(const std::string&)> retry_policy_for_;
    asio::thread_pool* pool_;  // not owned; null when the engine has none
    NodeCache* cache_;         // not owned; may be null
    // Whether the serial fan-out warning has been considered.
    mutable std::atomic<bool> fanout_warned_{false};
};

}  // namespace kestrune::graph
