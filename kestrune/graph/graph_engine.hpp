#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_store.hpp>
#include <kestrune/graph/compiled_graph.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_cache.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/retry_policy.hpp>
#include <kestrune/graph/run_config.hpp>
#include <kestrune/graph/scheduler.hpp>
#include <kestrune/graph/store.hpp>

namespace kestrune::graph {

class NodeExecutor;

// A compiled, runnable graph. A run goes in super-steps: the ready nodes run (as parallel
// branches when there are several), their Sends run, the state is reported, the scheduler picks
// the next ready nodes, and with checkpointing on (a checkpoint store and a non-empty thread id)
// a "completed" checkpoint is saved. A run ends when no node is ready or its step budget is
// spent; it pauses before or after the nodes of the topology's interrupt lists, or when a node
// throws NodeInterrupt, and a paused thread continues with resume.
//
//   auto engine = GraphEngine::compile(topology, NodeContext{},
//                                      std::make_shared<InMemoryCheckpointStore>());
//   engine->set_worker_count_auto();  // optional: parallel branches on a worker pool
//   RunResult result = engine->run_stream(
//       RunConfig{.thread_id = "t1", .input = input},
//       [](const GraphEvent& event) { /* node starts and ends, writes, routing */ });
//   if (result.interrupted) result = engine->resume("t1", json("approved"), {});
//
// Ownership: created on the heap by compile and never copied or moved, because its scheduler
// and executor refer into it. It owns its nodes, the tools given to own_tools and its worker
// pool; it shares its checkpoint store and key-value store. It must not be destroyed while a
// run of it is in flight.
//
// Threads: configure the engine after compile and before runs start; only set_worker_count
// checks that no run is in flight, and the retry-policy and node-cache operations are safe at
// any time. Runs, the state operations and init_state/apply_input may then be called from
// several threads at once: each run has its own state, and they share the nodes, the worker
// pool, the cache and the stores. With a worker pool, the event callback is called from several
// pool threads at once.
//
// Errors: the configuration operations do not throw except compile (the compiler's and the node
// factories' errors) and set_worker_count during a run (std::logic_error). A run rethrows what
// fails it: an unknown reducer or condition, a node's last failure, a store's error, the
// callback's exception, CancelledException; pauses are results, not errors.
class KESTRUNE_API GraphEngine {
  public:
    // Compiles the topology, building every node through NodeFactory with `context`, and returns
    // an engine without a worker pool that checkpoints into `checkpoint_store` (may be null).
    static std::unique_ptr<GraphEngine> compile(const json& topology, const NodeContext& context,
                                                std::shared_ptr<CheckpointStore> checkpoint_store);

    // Neither copyable nor movable: the scheduler and the executor refer into the engine.
    GraphEngine(const GraphEngine&) = delete;
    GraphEngine& operator=(const GraphEngine&) = delete;
    ~GraphEngine();

    // ---- configuration -----------------------------------------------------------------

    // Installs a worker pool of n threads for parallel branches, or none for n of 0 or 1, with
    // a new node executor either way. Throws std::logic_error, changing nothing, while a run is
    // in flight; a run that starts meanwhile waits for the resize and runs on the new pool.
    void set_worker_count(std::size_t n);
    // set_worker_count with the hardware concurrency, or 4 when it is unknown.
    void set_worker_count_auto();

    // Takes ownership of the tools the nodes were compiled with; destroys earlier ones, last to
    // first. Nodes keep the pointers they were given at compile time.
    void own_tools(std::vector<std::unique_ptr<Tool>> tools);
    // Replace the engine's shares (null allowed); runs already started keep theirs.
    void set_checkpoint_store(std::shared_ptr<CheckpointStore> checkpoint_store);
    void set_store(std::shared_ptr<Store> store);

    // The engine-wide default policy, and per-node overrides (the node need not exist). Node
    // runs read the policy when they start, so later changes, also while runs go on, apply to
    // later node runs.
    void set_retry_policy(const RetryPolicy& policy);
    void set_node_retry_policy(const std::string& node, const RetryPolicy& policy);
    RetryPolicy get_retry_policy(const std::string& node) const;

    // The node cache: off for every node until enabled. Used only by runs without a callback.
    void set_node_cache_enabled(const std::string& node, bool enabled);
    void clear_node_cache();

    // Declares every channel of the graph in a fresh state; throws for an unregistered reducer.
    void init_state(GraphState& state) const;
    // Writes each member of an input object whose key names a channel through its reducer;
    // other members and non-object inputs are ignored.
    void apply_input(GraphState& state, const json& input) const;

    // The number of runs executing now.
    int runs_in_flight() const;

    // ---- running -----------------------------------------------------------------------

    // Runs the graph to its end, a pause or a failure, blocking the calling thread. run and
    // run_async deliver no event; run_stream delivers the events selected by the config's
    // stream mode to `on_event`.
    RunResult run(const RunConfig& config);
    RunResult run_stream(const RunConfig& config, const GraphEventCallback& on_event);

    // Awaitable forms: nothing happens until awaited, then the run goes on the awaiting loop.
    // They keep copies of their arguments, and keep `*this` alive-by-caller. An asio
    // cancellation, emitted on the awaiting loop, stops the step in flight (branches on the
    // worker pool included); the run then fails with asio's operation_aborted error, or with
    // CancelledException when it is driven by run_sync with a token.
    asio::awaitable<RunResult> run_async(RunConfig config);
    asio::awaitable<RunResult> run_stream_async(RunConfig config, GraphEventCallback on_event);

    // Continues the thread from its latest checkpoint, writing a non-null resume value into
    // "messages" as one user message first (a JSON string as its text, anything else as its
    // compact JSON text). The resumed run has a budget of 50 steps, stream mode `all` and no
    // cancel token. A finished thread (latest next nodes exactly ["__end__"]) is answered with
    // its stored state as the store returns it, without "final_response", running nothing.
    // Throws std::runtime_error "Cannot resume: no checkpoint store configured", or "No
    // checkpoint found for thread: " + thread_id (also for the empty thread id, which never
    // checkpoints), or "Cannot resume thread '<thread>': its latest checkpoint '<id>' lists no
    // next nodes" (a list the engine never saves), or "Corrupt checkpoint '<id>': ..." for a
    // latest checkpoint whose channel_values cannot be restored (check_stored_state).
    RunResult resume(const std::string& thread_id, const json& resume_value,
                     const GraphEventCallback& on_event);
    // Keeps copies of its arguments, and keeps `*this` alive-by-caller.
    asio::awaitable<RunResult> resume_async(std::string thread_id, json resume_value,
                                            GraphEventCallback on_event);

    // The run loop every run operation awaits. A run that does not resume passes an empty
    // `resume_nodes` and a null `resume_value`; a resume passes the latest checkpoint's next
    // nodes. Keeps copies of its arguments, and keeps `*this` alive-by-caller.
    asio::awaitable<RunResult> execute_graph_async(RunConfig config, GraphEventCallback on_event,
                                                   std::vector<std::string> resume_nodes,
                                                   json resume_value);

    // ---- state inspection, editing and forking (through the store's synchronous forms) ------

    // The channel values of the thread's latest checkpoint; empty without a store or checkpoint.
    std::optional<json> get_state(const std::string& thread_id) const;
    // The store's list of the thread's checkpoints (newest first for the built-in store); empty
    // without a store.
    std::vector<Checkpoint> get_state_history(const std::string& thread_id,
                                              std::int32_t limit) const;
    // Writes each member of `values` whose key names a channel through its reducer into the
    // latest state and saves the result as an "updated" checkpoint naming `node` (or latest's
    // node when empty); a resume then continues at the next step. The store is handed the
    // save through save_changes, described against latest: channels not written are
    // unchanged, a list appended to holds latest's list and the elements appended. Results
    // recorded for the latest checkpoint's step are carried over, so a resume does not run them
    // again. Throws
    // std::runtime_error "Cannot update_state: no checkpoint store configured", "No checkpoint
    // found for thread: " + thread_id, or "Corrupt checkpoint '<id>': ..." (check_stored_state),
    // saving nothing.
    void update_state(const std::string& thread_id, const json& values, const std::string& node);
    // Copies a checkpoint (by id from any thread, or the source thread's latest when the id is
    // empty) into `new_thread_id`, with the results recorded for it, and returns the copy's id;
    // resuming the new thread then behaves as resuming the source would. The store is handed
    // the copy through save_changes with the source as its parent and every channel unchanged
    // since, so that it may share the source's values; values that a store loaded in another
    // form than a save describes are handed to save as loaded. Throws
    // std::runtime_error "Cannot fork: no checkpoint store configured" or "No checkpoint found
    // for fork source".
    std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                     const std::string& checkpoint_id);

  private:
    // The tools owned for the nodes, destroyed last to first.
    class OwnedTools {
      public:
        OwnedTools() = default;
        // Owns the tools; nothing copies it.
        OwnedTools(const OwnedTools&) = delete;
        OwnedTools& operator=(const OwnedTools&) = delete;
        ~OwnedTools() { clear(); }
        void clear() {
            while (!tools.empty()) tools.pop_back();
        }
        std::vector<std::unique_ptr<Tool>> tools;
    };

    GraphEngine();

    // The body of execute_graph_async, reading its arguments in place: each caller keeps them
    // alive until the awaitable completes (the synchronous forms block; the awaitable forms
    // hold their own copies), so a run does not copy its input once more.
    asio::awaitable<RunResult> run_loop_async(const RunConfig& config,
                                              const GraphEventCallback& on_event,
                                              const std::vector<std::string>& resume_nodes,
                                              const json& resume_value);

    // The members are destroyed in reverse order: the cache and the pool go first, the nodes
    // after the executor and the scheduler that refer to them.
    std::string name_;
    std::vector<ChannelDef> channels_;
    std::map<std::string, std::unique_ptr<GraphNode>> nodes_;
    std::vector<Edge> edges_;
    std::vector<ConditionalEdge> conditional_edges_;
    std::unique_ptr<Scheduler> scheduler_;    // refers to edges_ and conditional_edges_
    std::unique_ptr<NodeExecutor> executor_;  // refers to nodes_, channels_, the pool and cache
    std::set<std::string> interrupt_before_;
    std::set<std::string> interrupt_after_;
    std::shared_ptr<CheckpointStore> checkpoint_store_;
    std::shared_ptr<Store> store_;
    OwnedTools owned_tools_;
    // The retry policies, as immutable snapshots: node runs read the one published last without
    // a lock, and the setters publish a new one under retry_mutex_. A run in flight may still
    // read a superseded snapshot, so those are freed only by a change made while no run is in
    // flight, or with the engine.
    struct RetryPolicies {
        RetryPolicy fallback;
        std::map<std::string, RetryPolicy> by_node;
        RetryPolicy of(const std::string& node) const;
    };
    void publish_retry_policies(RetryPolicies policies);  // holding retry_mutex_
    mutable std::mutex retry_mutex_;
    std::unique_ptr<const RetryPolicies> retry_policies_ = std::make_unique<RetryPolicies>();
    std::vector<std::unique_ptr<const RetryPolicies>> superseded_retry_policies_;
    std::atomic<const RetryPolicies*> published_retry_policies_{retry_policies_.get()};
    std::unique_ptr<asio::thread_pool> worker_pool_;  // null: branches run on the awaiting loop
    NodeCache node_cache_;
    // A run counts itself in under a shared hold and set_worker_count checks the count under
    // an exclusive one: a run never starts on a pool that is being replaced, and runs do not
    // wait for each other.
    std::shared_mutex resize_mutex_;
    std::atomic<int> runs_in_flight_{0};
};

}  // namespace kestrune::graph
