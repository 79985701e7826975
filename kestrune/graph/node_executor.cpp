#include <kestrune/graph/node_executor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_phase.hpp>
#include <kestrune/graph/detail/back_off.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/detail/step_routing.hpp>
#include <kestrune/graph/detail/task_id.hpp>
#include <kestrune/graph/detail/wait_for_all.hpp>
#include <kestrune/graph/event_data.hpp>
#include <kestrune/graph/reducer_registry.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::echoed_name;
using kestrune::graph::detail::routing_of;
namespace {

using ReplayMap = std::unordered_map<std::string, NodeResult>;

// The jitter generator of the calling thread, seeded on its first use from one draw of the
// random device and never reseeded.
std::mt19937& jitter_generator() {
    thread_local std::mt19937 generator(std::random_device{}());
    return generator;
}

bool is_cancelled(const RunContext& context) {
    return context.cancel_token != nullptr && context.cancel_token->is_cancelled();
}

// Reported as the run loop reports a cancellation between steps.
CancelledException cancelled_at(const RunContext& context) {
    return CancelledException("step " + std::to_string(context.step));
}

// The token has no wake-up of its own for a wait like this (its signal belongs to run_sync),
// so the back-off of a run with a token looks at it this often and ends once it is set.
constexpr std::chrono::milliseconds cancel_poll_interval{10};

asio::awaitable<void> sleep_for_retry(std::int32_t base_delay, float jitter,
                                      const RunContext& context) {
    std::int32_t sleep_ms = base_delay;
    if (detail::draws_jitter(base_delay, jitter))
        sleep_ms = detail::jittered_sleep(base_delay, jitter,
                                          static_cast<std::uint32_t>(jitter_generator()()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep_ms);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (context.cancel_token == nullptr) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    }
    do {
        timer.expires_at(
            std::min(deadline, std::chrono::steady_clock::now() + cancel_poll_interval));
        co_await timer.async_wait(asio::use_awaitable);
        if (is_cancelled(context)) throw cancelled_at(context);
    } while (std::chrono::steady_clock::now() < deadline);
}

// The writes first, then the command's updates: two batches, their values taken over from the
// result or copied.
void apply_result(GraphState& state, NodeResult& result, bool take_values) {
    if (take_values) {
        state.apply_writes(std::move(result.writes));
        if (result.command) state.apply_writes(std::move(result.command->updates));
        return;
    }
    state.apply_writes(result.writes);
    if (result.command) state.apply_writes(result.command->updates);
}

std::string send_trace_entry(const std::string& target) {
    return target + "[send]";
}

// The reason of a NodeInterrupt, or nothing for any other failure.
std::optional<std::string> interrupt_reason(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NodeInterrupt& interrupt) {
        return interrupt.reason;
    } catch (...) {
        return std::nullopt;
    }
}

// Whether a node run of a step is recorded under its parent checkpoint: a step without one
// (checkpointing off, or the first step of a run) records nothing, and the coordinator is not
// asked.
bool records_under(const std::string& checkpoint_id) {
    return !checkpoint_id.empty();
}

// The position of the first failed branch, or the number of branches when none failed.
template <class T>
std::size_t first_failure(const std::vector<detail::BranchOutcome<T>>& outcomes) {
    std::size_t i = 0;
    while (i < outcomes.size() && !outcomes[i].error) ++i;
    return i;
}

bool suppresses_fanout_warning(const char* value) {
    return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0 ||
                                std::strcmp(value, "yes") == 0);
}

}  // namespace

NodeExecutor::NodeExecutor(const std::map<std::string, std::unique_ptr<GraphNode>>& nodes,
                           const std::vector<ChannelDef>& channels,
                           std::function<RetryPolicy(const std::string&)> retry_policy_for,
                           asio::thread_pool* pool, NodeCache* cache)
    : channels_(channels),
      retry_policy_for_(std::move(retry_policy_for)),
      pool_(pool),
      cache_(cache) {
    nodes_.reserve(nodes.size());
    for (const auto& [name, node] : nodes) nodes_.emplace(name, node.get());
}

GraphNode* NodeExecutor::find_node(const std::string& name) const {
    const auto found = nodes_.find(name);
    return found == nodes_.end() ? nullptr : found->second;
}

void NodeExecutor::init_state(GraphState& state) const {
    for (const ChannelDef& channel : channels_) {
        ReducerFn reducer = ReducerRegistry::instance().get(channel.reducer);
        // The channel copies its initial value, so the definition's own is handed over as it is.
        if (channel.reducer_type == ReducerType::append && channel.initial.is_null()) {
            state.init_channel(channel.name, channel.reducer_type, std::move(reducer),
                               json::array());
        } else {
            state.init_channel(channel.name, channel.reducer_type, std::move(reducer),
                               channel.initial);
        }
    }
}

void NodeExecutor::apply_input(GraphState& state, const json& input) const {
    if (!input.is_object()) return;
    const std::vector<std::string> names = state.channel_names();
    // Each written member is copied once, and the copy is then handed over to the channel.
    for (auto it = input.begin(); it != input.end(); ++it) {
        const std::string key = it.key();
        if (!std::binary_search(names.begin(), names.end(), key)) continue;
        const json member = *it;
        state.write(key, json(member));
    }
}

asio::awaitable<NodeResult> NodeExecutor::execute_node_with_retry_async(
    const std::string& node, GraphState& state, const GraphEventCallback& on_event,
    StreamMode stream_mode, const RunContext& context) {
    GraphNode* const found = find_node(node);
    if (found == nullptr) throw std::runtime_error("Node not found: " + echoed_name(node));
    GraphNode& target = *found;

    // Caching only pays off, and is only sound, when nobody watches the node's events.
    std::optional<std::string> cache_hash;
    if (cache_ != nullptr && !on_event && cache_->is_enabled(node)) {
        cache_hash = hash_state_for_cache(state.serialize());
        if (std::optional<NodeResult> hit = cache_->lookup(node, *cache_hash))
            co_return std::move(*hit);
    }

    const RetryPolicy policy = retry_policy_for_(node);
    std::int32_t base_delay = policy.initial_delay_ms;
    // A negative count asks for no retries: the node still runs once.
    const std::int32_t max_retries = std::max<std::int32_t>(policy.max_retries, 0);

    const GraphEventCallback* callback = on_event ? &on_event : nullptr;
    const NodeInput input{&state, &context, callback};
    for (std::int32_t attempt = 0;; ++attempt) {
        if (delivers(callback, stream_mode, node_start_gate))
            on_event(node_start_event(node, attempt));

        std::optional<NodeResult> result;
        std::exception_ptr failure;
        try {
            result.emplace(co_await target.run(input));
        } catch (const NodeInterrupt&) {
            throw;
        } catch (const CancelledException&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::logic_error&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }

        if (result) {
            if (delivers(callback, stream_mode, channel_write_gate)) {
                for (const ChannelWrite& write : result->writes)
                    on_event(channel_write_event(node, write));
            }
            if (delivers(callback, stream_mode, node_end_gate))
                on_event(node_end_event(node, *result));
            if (cache_hash) cache_->store(node, *cache_hash, *result);
            co_return std::move(*result);
        }

        if (attempt >= max_retries) {
            if (delivers(callback, stream_mode, final_error_gate))
                on_event(final_error_event(node, attempt, exception_text(failure)));
            std::rethrow_exception(failure);
        }
        // A cancelled run starts no further attempt, and stops waiting for one.
        if (is_cancelled(context)) throw cancelled_at(context);
        if (delivers(callback, stream_mode, retry_error_gate)) {
            on_event(
                retry_error_event(node, attempt, max_retries, base_delay, exception_text(failure)));
        }
        co_await sleep_for_retry(base_delay, policy.jitter, context);
        base_delay = detail::next_base_delay(base_delay, policy);
    }
}

std::unique_ptr<GraphState> NodeExecutor::branch_of(const GraphState& state,
                                                    const json& input) const {
    auto branch = std::make_unique<GraphState>();
    branch->share_from(state);
    apply_input(*branch, input);
    return branch;
}

asio::awaitable<void> NodeExecutor::interrupted_async(const StepContext& step, const Task& task,
                                                      std::exception_ptr interrupt) {
    const std::vector<std::string> next_nodes{task.node};
    co_await step.coordinator.save_super_step_async(step.state, task.node, next_nodes,
                                                    CheckpointPhase::node_interrupt, step.step,
                                                    step.checkpoint_id, step.barrier_state);
    if (task.on_interrupt == OnInterrupt::checkpointed_as_thrown) std::rethrow_exception(interrupt);
    throw NodeInterrupt(*interrupt_reason(interrupt));
}

asio::awaitable<NodeResult> NodeExecutor::run_task_async(StepContext step, Task task) {
    // The task id keys the replay and the record: a step with neither does not make it.
    std::string task_id;
    if (step.keys_tasks()) {
        task_id = task.send == nullptr
                      ? make_task_id(step.step, task.node)
                      : make_send_task_id(step.step, task.send_index, task.node, task.send->input);
    }
    const ReplayMap::const_iterator recorded =
        step.replay.empty() ? step.replay.end() : step.replay.find(task_id);
    NodeResult result;
    if (recorded != step.replay.end()) {
        result = recorded->second;
    } else {
        std::exception_ptr interrupt;
        try {
            // A Send branch runs on a state of its own that shares the run's values, dropped as
            // soon as its node has run: before the merge, whose writes then find the run's
            // values unshared and change them in place. Held on the heap: the frame stays small
            // enough for asio to reuse a frame's memory.
            std::unique_ptr<GraphState> branch;
            if (task.on_branch) branch = branch_of(step.state, task.send->input);
            result = co_await execute_node_with_retry_async(
                task.node, branch ? *branch : step.state, step.on_event, step.stream_mode,
                step.context);
            branch.reset();
            if (records_under(step.checkpoint_id)) {
                co_await step.coordinator.record_pending_write_async(
                    step.checkpoint_id, task_id, task_id, task.node, result, step.step);
            }
        } catch (const NodeInterrupt&) {
            if (task.on_interrupt == OnInterrupt::passed_on) throw;
            interrupt = std::current_exception();
        }
        if (interrupt) co_await interrupted_async(step, task, interrupt);
    }
    switch (task.merge) {
        case Merge::none:
            break;
        case Merge::as_node:
            apply_result(step.state, result, step.merged == MergedWrites::taken);
            step.just_ran.push_back(task.node);
            break;
        case Merge::as_send:
            apply_result(step.state, result, true);
            step.just_ran.push_back(send_trace_entry(task.node));
            break;
    }
    co_return result;
}

asio::awaitable<NodeResult> NodeExecutor::run_one_async(
    const std::string& node, std::int32_t step, GraphState& state, const ReplayMap& replay,
    CheckpointCoordinator& coordinator, const std::string& checkpoint_id,
    const BarrierState& barrier_state, std::vector<std::string>& just_ran,
    const GraphEventCallback& on_event, StreamMode stream_mode, const RunContext& context) {
    return run_one_async(
        node, StepContext{step, state, replay, coordinator, checkpoint_id, barrier_state, just_ran,
                          on_event, stream_mode, context, MergedWrites::copied});
}

std::string NodeExecutor::make_task_id(std::int32_t step, const std::string& node) {
    return detail::make_task_id(step, node);
}

asio::awaitable<std::vector<NodeResult>> NodeExecutor::run_parallel_async(
    const std::vector<std::string>& nodes, std::int32_t step, GraphState& state,
    const ReplayMap& replay, CheckpointCoordinator& coordinator, const std::string& checkpoint_id,
    const BarrierState& barrier_state, std::vector<std::string>& just_ran,
    const GraphEventCallback& on_event, StreamMode stream_mode, const RunContext& context) {
    return run_parallel_async(
        nodes, StepContext{step, state, replay, coordinator, checkpoint_id, barrier_state, just_ran,
                           on_event, stream_mode, context, MergedWrites::copied});
}

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::vector<NodeResult>> NodeExecutor::run_parallel_async(
    const std::vector<std::string>& nodes, StepContext step) {
    if (nodes.size() == 1) {
        const Task task{.node = nodes.front(),
                        .on_interrupt = OnInterrupt::checkpointed_as_thrown,
                        .merge = Merge::as_node};
        NodeResult result = co_await run_task_async(step, task);
        co_return std::vector<NodeResult>{std::move(result)};
    }

    const asio::any_io_executor awaiting = co_await asio::this_coro::executor;
    const asio::any_io_executor branch_executor = branch_executor_for(nodes.size(), awaiting);
    std::vector<std::function<asio::awaitable<NodeResult>()>> branches;
    branches.reserve(nodes.size());
    for (const std::string& node : nodes) {
        branches.push_back(
            [this, step, &node] { return run_task_async(step, Task{.node = node}); });
    }
    auto joined = detail::wait_for_all(branch_executor, std::move(branches));
    auto outcomes = co_await std::move(joined);

    const std::size_t failed = first_failure(outcomes);
    if (failed < outcomes.size()) {
        const std::optional<std::string> reason = interrupt_reason(outcomes[failed].error);
        if (!reason) std::rethrow_exception(outcomes[failed].error);
        // The resume starts from this checkpoint with the whole ready list and replays what is
        // recorded under it, so the siblings that finished are recorded under it again and only
        // the nodes without a result run once more. They are recorded before it is saved: until
        // then the step resumes from its parent, which holds them too.
        const std::string interrupt_id = Checkpoint::generate_id();
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (outcomes[i].error) continue;
            const std::string task_id = make_task_id(step.step, nodes[i]);
            co_await step.coordinator.record_pending_write_async(
                interrupt_id, task_id, task_id, nodes[i], outcomes[i].value, step.step);
        }
        co_await step.coordinator.save_super_step_with_id_async(
            interrupt_id, step.state, nodes[failed], nodes, CheckpointPhase::node_interrupt,
            step.step, step.checkpoint_id, step.barrier_state);
        throw NodeInterrupt(*reason);
    }

    std::vector<NodeResult> results;
    results.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        apply_result(step.state, outcomes[i].value, step.merged == MergedWrites::taken);
        step.just_ran.push_back(nodes[i]);
        results.push_back(std::move(outcomes[i].value));
    }
    co_return results;
}
#pragma GCC diagnostic pop

asio::awaitable<std::vector<StepRouting>> NodeExecutor::run_sends_async(
    const std::vector<Send>& sends, std::int32_t step, GraphState& state, const ReplayMap& replay,
    CheckpointCoordinator& coordinator, const std::string& checkpoint_id,
    std::vector<std::string>& just_ran, const GraphEventCallback& on_event, StreamMode stream_mode,
    const RunContext& context) {
    // A Send's interrupt saves no checkpoint, so no barrier state is read.
    static const BarrierState no_barriers;
    return run_sends_async(
        sends, StepContext{step, state, replay, coordinator, checkpoint_id, no_barriers, just_ran,
                           on_event, stream_mode, context, MergedWrites::taken});
}

asio::awaitable<std::vector<StepRouting>> NodeExecutor::run_sends_async(
    const std::vector<Send>& sends, StepContext step) {
    std::vector<StepRouting> routings;
    if (sends.empty()) co_return routings;
    if (delivers(&step.on_event, step.stream_mode, send_notice_gate))
        step.on_event(send_notice_event(sends));

    if (sends.size() == 1) {
        const Send& send = sends.front();
        if (find_node(send.target_node) == nullptr) co_return routings;
        const Task task{.node = send.target_node, .send = &send, .merge = Merge::as_send};
        // The input belongs to the run's state whether the target runs or is replayed.
        apply_input(step.state, send.input);
        const NodeResult result = co_await run_task_async(step, task);
        routings.push_back(routing_of(send.target_node, result));
        co_return routings;
    }

    const asio::any_io_executor awaiting = co_await asio::this_coro::executor;
    const asio::any_io_executor branch_executor = branch_executor_for(sends.size(), awaiting);
    // A Send to a node that does not exist runs nothing and is neither traced nor routed.
    std::vector<const Send*> running;
    std::vector<std::function<asio::awaitable<NodeResult>()>> branches;
    for (std::size_t i = 0; i < sends.size(); ++i) {
        const Send& send = sends[i];
        if (find_node(send.target_node) == nullptr) continue;
        running.push_back(&send);
        branches.push_back([this, step, &send, i] {
            return run_task_async(
                step,
                Task{.node = send.target_node, .send = &send, .send_index = i, .on_branch = true});
        });
    }
    auto joined = detail::wait_for_all(branch_executor, std::move(branches));
    auto outcomes = co_await std::move(joined);

    const std::size_t failed = first_failure(outcomes);
    if (failed < outcomes.size()) std::rethrow_exception(outcomes[failed].error);
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const std::string& target = running[k]->target_node;
        // Only the routing is read from the result afterwards.
        apply_result(step.state, outcomes[k].value, true);
        step.just_ran.push_back(send_trace_entry(target));
        routings.push_back(routing_of(target, outcomes[k].value));
    }
    co_return routings;
}

asio::any_io_executor NodeExecutor::branch_executor_for(std::uint64_t width,
                                                        asio::any_io_executor awaiting) const {
    if (pool_ != nullptr) return pool_->get_executor();
    // A step that itself runs as a branch on another engine's pool (a subgraph in a parallel
    // step) has its branches spread over that pool's threads: nothing runs serially then. A
    // runner's strand is made only over a pool, and a pool has two threads or more.
    if (!detail::join::is_runner_strand(awaiting)) maybe_warn_serial_fanout(width);
    return awaiting;
}

void NodeExecutor::maybe_warn_serial_fanout(std::uint64_t width) const {
    if (width < 2 || pool_ != nullptr) return;
    bool considered = false;
    if (!fanout_warned_.compare_exchange_strong(considered, true, std::memory_order_relaxed))
        return;
    if (suppresses_fanout_warning(std::getenv("KESTRUNE_SUPPRESS_FANOUT_WARNING"))) return;
    const std::string text = "[kestrune] warning: fan-out of width " + std::to_string(width) +
                             " is executing serially on a single thread because no "
                             "engine-owned worker pool is installed (compile() default "
                             "is set_worker_count(1)).\n"
                             "    Call engine->set_worker_count_auto() or "
                             "engine->set_worker_count(N) once after compile() and "
                             "before run() to enable real parallel fan-out.\n"
                             "    Suppress this warning with the environment variable "
                             "KESTRUNE_SUPPRESS_FANOUT_WARNING=1.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string NodeExecutor::make_send_task_id(std::int32_t step, std::uint64_t index,
                                            const std::string& target, const json& input) {
    return detail::make_send_task_id(step, index, target, input);
}

}  // namespace kestrune::graph
