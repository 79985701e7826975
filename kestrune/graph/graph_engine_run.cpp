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

RunResult GraphEngine::run_stream(const RunConfig& config, const GraphEventCallback& on_event) {
    return run_sync(execute_graph_async(config, on_event, {}, json()));
}

// The run loop's awaitable is made in a statement of its own: its by-value arguments are then
// no temporaries of a co_await expression.
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config) {
    asio::awaitable<RunResult> run = execute_graph_async(std::move(config), {}, {}, json());
    co_return co_await std::move(run);
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config,
                                                         GraphEventCallback on_event) {
    asio::awaitable<RunResult> run =
        execute_graph_async(std::move(config), std::move(on_event), {}, json());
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

    RunConfig config;
    config.thread_id = std::move(thread_id);
    asio::awaitable<RunResult> run = execute_graph_async(
        std::move(config), std::move(on_event), latest->next_nodes, std::move(resume_value));
    co_return co_await std::move(run);
}
#pragma GCC diagnostic pop

}  // namespace kestrune::graph
