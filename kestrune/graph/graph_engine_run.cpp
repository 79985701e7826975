// The public ways to run a GraphEngine, all over its run loop.

#include <kestrune/graph/graph_engine.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

namespace {

// Latest next nodes of exactly ["__end__"]: the thread's last run ended normally.
bool finished(const Checkpoint& checkpoint) {
    return checkpoint.next_nodes.size() == 1 && checkpoint.next_nodes.front() == end_node_name;
}

}  // namespace

RunResult GraphEngine::run(const RunConfig& config) {
    const GraphEventCallback no_callback;
    return run_stream(config, no_callback);
}

// The caller is blocked until the run ends, so the run reads its config in place.
RunResult GraphEngine::run_stream(const RunConfig& config, const GraphEventCallback& on_event) {
    const std::vector<std::string> no_resume_nodes;
    const json no_resume_value;
    return run_sync(run_loop_async(config, on_event, no_resume_nodes, no_resume_value));
}

// The awaitable forms read the copies their own frames keep. The run loop's awaitable is made
// in a statement of its own, over named locals: no temporaries of a co_await expression.
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config) {
    const GraphEventCallback no_callback;
    const std::vector<std::string> no_resume_nodes;
    const json no_resume_value;
    asio::awaitable<RunResult> run =
        run_loop_async(config, no_callback, no_resume_nodes, no_resume_value);
    co_return co_await std::move(run);
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config,
                                                         GraphEventCallback on_event) {
    const std::vector<std::string> no_resume_nodes;
    const json no_resume_value;
    asio::awaitable<RunResult> run =
        run_loop_async(config, on_event, no_resume_nodes, no_resume_value);
    co_return co_await std::move(run);
}

asio::awaitable<RunResult> GraphEngine::execute_graph_async(RunConfig config,
                                                            GraphEventCallback on_event,
                                                            std::vector<std::string> resume_nodes,
                                                            json resume_value) {
    asio::awaitable<RunResult> run = run_loop_async(config, on_event, resume_nodes, resume_value);
    co_return co_await std::move(run);
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value,
                              const GraphEventCallback& on_event) {
    return run_sync(resume_async(thread_id, resume_value, on_event));
}

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<RunResult> GraphEngine::resume_async(std::string thread_id, json resume_value,
                                                     GraphEventCallback on_event) {
    const std::shared_ptr<CheckpointStore> store = checkpoint_store_;
    if (store == nullptr) throw std::runtime_error("Cannot resume: no checkpoint store configured");
    // The empty thread id never checkpoints, so it has nothing to resume: a run from whatever
    // the store holds under it would start on a blank state and drop the resume value.
    if (thread_id.empty()) throw std::runtime_error("No checkpoint found for thread: ");
    const std::optional<Checkpoint> latest = co_await store->load_latest_async(thread_id);
    if (!latest) throw std::runtime_error("No checkpoint found for thread: " + thread_id);

    if (finished(*latest)) {
        RunResult result;
        result.output = latest->channel_values;
        result.checkpoint_id = latest->id;
        co_return result;
    }
    // The engine never saves an empty list (a plan without next nodes is saved as ["__end__"]),
    // so there is nothing to resume, and the run loop would take it for a fresh run: from the
    // entry, on a blank state, replacing what the thread held.
    if (latest->next_nodes.empty()) {
        throw std::runtime_error("Cannot resume thread '" + thread_id +
                                 "': its latest checkpoint '" + latest->id +
                                 "' lists no next nodes");
    }

    RunConfig config;
    config.thread_id = std::move(thread_id);
    asio::awaitable<RunResult> run =
        run_loop_async(config, on_event, latest->next_nodes, resume_value);
    co_return co_await std::move(run);
}
#pragma GCC diagnostic pop

}  // namespace kestrune::graph
