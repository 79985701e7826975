// The super-step loop that every run of a GraphEngine awaits.

#include <kestrune/graph/graph_engine.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>
#include <kestrune/core/detail/json_internals.hpp>
#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/detail/last_message.hpp>
#include <kestrune/graph/detail/resume_step.hpp>
#include <kestrune/graph/detail/step_routing.hpp>
#include <kestrune/graph/detail/stored_message.hpp>
#include <kestrune/graph/detail/stored_state_check.hpp>
#include <kestrune/graph/event_data.hpp>
#include <kestrune/graph/node_executor.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::check_stored_state;
using kestrune::graph::detail::has_role;
using kestrune::graph::detail::read_last_message;
using kestrune::graph::detail::routing_of;
using kestrune::graph::detail::step_after;
using kestrune::graph::detail::stored_text;

namespace {

// Counts a run in flight for as long as it lives. Declared first in the run's frame, so the
// count drops only after every other run-local value is gone, on every way out. The count
// goes up under a shared hold of the engine's resize lock, so a resize either finishes before
// the run reads the pool and executor or sees the run and is refused.
class InFlight {
  public:
    InFlight(std::shared_mutex& resize_mutex, std::atomic<int>& count) : count_(count) {
        const std::shared_lock<std::shared_mutex> no_resize(resize_mutex);
        count_.fetch_add(1, std::memory_order_seq_cst);
    }
    // Counts one run; nothing copies it.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { count_.fetch_sub(1, std::memory_order_release); }

  private:
    std::atomic<int>& count_;
};

// The phases after which a resumed run has already passed the pause before its first step's
// nodes (or was edited there), so pausing again would stop it where it stopped.
bool resumes_past_pause_before(CheckpointPhase phase) {
    return phase == CheckpointPhase::before || phase == CheckpointPhase::node_interrupt ||
           phase == CheckpointPhase::updated;
}

// Writes the resume value into "messages" as one user message.
void write_resume_message(GraphState& state, const json& resume_value) {
    json message = json::object();
    message["role"] = "user";
    message["content"] =
        resume_value.is_string() ? resume_value.get<std::string>() : resume_value.dump(-1);
    json messages = json::array();
    messages.push_back(std::move(message));
    state.write("messages", messages);
}

// The first of `ready`, in order, that `listed` names.
const std::string* first_listed(const std::vector<std::string>& ready,
                                const std::set<std::string>& listed) {
    for (const std::string& node : ready) {
        if (listed.count(node) != 0) return &node;
    }
    return nullptr;
}

// The routing of a step into `routings`: one per ready node, then the Sends' own. The list is
// the run's, reused from step to step.
void step_routings(const std::vector<std::string>& ready, const std::vector<NodeResult>& results,
                   std::vector<StepRouting>& send_routings, std::vector<StepRouting>& routings) {
    routings.clear();
    for (std::size_t i = 0; i < ready.size(); ++i) {
        routings.push_back(routing_of(ready[i], results[i]));
    }
    for (StepRouting& routing : send_routings) routings.push_back(std::move(routing));
}

// A plan's next nodes as a checkpoint lists them: ["__end__"] when none.
const std::vector<std::string>& checkpoint_next_nodes(const std::vector<std::string>& next_nodes) {
    static const std::vector<std::string> end_only{std::string(end_node_name)};
    return next_nodes.empty() ? end_only : next_nodes;
}

RunResult paused_result(const GraphState& state, const std::string& node, const char* message,
                        std::string checkpoint_id, const std::vector<std::string>& trace) {
    RunResult result;
    result.output = state.serialize();
    result.interrupted = true;
    result.interrupt_node = node;
    result.interrupt_value = json::object();
    result.interrupt_value["message"] = message + node;
    result.checkpoint_id = std::move(checkpoint_id);
    result.execution_trace = trace;
    return result;
}

}  // namespace

asio::awaitable<RunResult> GraphEngine::run_loop_async(const RunConfig& config,
                                                       const GraphEventCallback& on_event,
                                                       const std::vector<std::string>& resume_nodes,
                                                       const json& resume_value) {
    const InFlight in_flight(resize_mutex_, runs_in_flight_);

    GraphState state;
    init_state(state);
    const std::shared_ptr<CheckpointStore> run_store = checkpoint_store_;
    CheckpointCoordinator coordinator(run_store, config.thread_id);
    RunContext context{config.cancel_token, config.thread_id, 0, config.stream_mode, store_};
    const bool checkpointing = run_store != nullptr && !config.thread_id.empty();
    const StreamMode mode = config.stream_mode;

    std::string last_checkpoint_id;
    std::unordered_map<std::string, NodeResult> replay;
    BarrierState barrier_state;
    std::vector<std::string> ready;
    std::vector<std::string> trace;
    // A step's results, routing and plan, kept from step to step for their storage.
    std::vector<NodeResult> results;
    std::vector<StepRouting> routings;
    StepPlan plan;
    constexpr auto taken = NodeExecutor::MergedWrites::taken;
    std::int32_t start_step = 0;
    bool skip_first_pause_before = false;

    if (!resume_nodes.empty()) {
        ResumeContext resumed = co_await coordinator.load_for_resume_async();
        if (resumed.found) {
            state.restore(std::move(resumed.channel_values));
            last_checkpoint_id = std::move(resumed.checkpoint_id);
            start_step = resumed.step;
            replay = std::move(resumed.replay);
            barrier_state = std::move(resumed.barrier_state);
            skip_first_pause_before = resumes_past_pause_before(resumed.phase);
            if (!resume_value.is_null()) write_resume_message(state, resume_value);
        }
        ready = resume_nodes;
    } else {
        if (config.continue_from_latest && checkpoint_store_ != nullptr) {
            const std::shared_ptr<CheckpointStore> store = checkpoint_store_;
            std::optional<Checkpoint> latest = co_await store->load_latest_async(config.thread_id);
            if (latest) {
                check_stored_state(*latest);
                state.restore(std::move(latest->channel_values));
                last_checkpoint_id = std::move(latest->id);
                start_step = step_after(*latest);
            }
        }
        apply_input(state, config.input);
        ready = scheduler_->plan_start_step();
    }

    const std::int64_t end_step =
        static_cast<std::int64_t>(start_step) + std::max<std::int32_t>(config.max_steps, 0);
    for (std::int64_t next = start_step; next < end_step; ++next) {
        const auto step = static_cast<std::int32_t>(next);
        context.step = step;
        if (config.cancel_token != nullptr && config.cancel_token->is_cancelled()) {
            throw CancelledException("step " + std::to_string(step));
        }
        if (ready.empty()) break;

        const bool first_resumed_step = skip_first_pause_before && step == start_step;
        if (checkpointing && !first_resumed_step) {
            if (const std::string* listed = first_listed(ready, interrupt_before_)) {
                const std::string node = *listed;
                std::string id = co_await coordinator.save_super_step_async(
                    state, node, ready, CheckpointPhase::before, step, last_checkpoint_id,
                    barrier_state);
                RunResult result = paused_result(state, node, "Interrupt before node: ", id, trace);
                if (delivers(&on_event, mode, interrupt_gate)) {
                    on_event(interrupt_event(node, "before", id));
                }
                co_return result;
            }
        }

        // The step's ready nodes; a NodeInterrupt among them ends the run as a paused result.
        // Only the results' commands and Sends are read below, so the state takes their
        // writes over.
        results.clear();
        std::optional<std::string> interrupt_reason;
        const NodeExecutor::StepContext step_context{
            step,     state, replay,  coordinator, last_checkpoint_id, barrier_state, trace,
            on_event, mode,  context, taken};
        try {
            if (ready.size() == 1) {
                NodeResult result = co_await executor_->run_one_async(ready.front(), step_context);
                results.push_back(std::move(result));
            } else {
                results = co_await executor_->run_parallel_async(ready, step_context);
            }
        } catch (const NodeInterrupt& interrupt) {
            interrupt_reason = interrupt.reason;
        }
        if (interrupt_reason) {
            RunResult result;
            result.output = state.serialize();
            result.interrupted = true;
            result.interrupt_node = *interrupt_reason;
            result.interrupt_value = json::object();
            result.interrupt_value["reason"] = *interrupt_reason;
            result.interrupt_value["type"] = "NodeInterrupt";
            result.execution_trace = trace;
            if (checkpointing) {
                // The executor saved the "node_interrupt" checkpoint; it is the thread's latest.
                const std::optional<Checkpoint> latest =
                    co_await run_store->load_latest_async(config.thread_id);
                if (latest) result.checkpoint_id = latest->id;
            }
            co_return result;
        }

        std::vector<Send> sends;
        for (NodeResult& result : results) {
            for (Send& send : result.sends) sends.push_back(std::move(send));
        }
        // Without Sends there is nothing to run, report or route.
        std::vector<StepRouting> send_routings;
        if (!sends.empty()) {
            send_routings = co_await executor_->run_sends_async(sends, step, state, replay,
                                                                coordinator, last_checkpoint_id,
                                                                trace, on_event, mode, context);
        }

        if (delivers(&on_event, mode, state_snapshot_gate)) {
            on_event(state_snapshot_event(state.serialize()));
        }

        step_routings(ready, results, send_routings, routings);

        if (checkpointing) {
            if (const std::string* listed = first_listed(ready, interrupt_after_)) {
                const std::string node = *listed;
                // Plan exactly as the step's routing below would, on a copy of the barrier
                // state, so that resuming goes where this run would have gone.
                BarrierState planned_barriers = barrier_state;
                const StepPlan planned =
                    scheduler_->plan_next_step(routings, state, planned_barriers);
                const std::vector<std::string>& next_nodes =
                    checkpoint_next_nodes(planned.next_nodes);
                std::string id = co_await coordinator.save_super_step_async(
                    state, node, next_nodes, CheckpointPhase::after, step, last_checkpoint_id,
                    planned_barriers);
                RunResult result = paused_result(state, node, "Interrupt after node: ", id, trace);
                if (delivers(&on_event, mode, interrupt_gate)) {
                    on_event(interrupt_event(node, "after", id));
                }
                co_return result;
            }
        }

        // The plan's list and the ready list trade storage, so that planning allocates
        // nothing once the lists are as long as the graph needs.
        scheduler_->plan_into(routings, state, &barrier_state, plan);
        std::swap(ready, plan.next_nodes);
        if (delivers(&on_event, mode, routing_gate)) {
            if (plan.command_goto) on_event(routing_goto_event(*plan.command_goto));
            if (!ready.empty()) on_event(routing_next_event(ready, step));
        }

        if (checkpointing) {
            const std::vector<std::string>& next_nodes = checkpoint_next_nodes(ready);
            // The new checkpoint's id replaces the parent's, which the save reads from here.
            const std::string parent = std::move(last_checkpoint_id);
            const std::string current =
                trace.empty() ? std::string(step_node_prefix) + std::to_string(step) : trace.back();
            last_checkpoint_id = co_await coordinator.save_super_step_async(
                state, current, next_nodes, CheckpointPhase::completed, step, parent,
                barrier_state);
            co_await coordinator.clear_pending_writes_async(parent);
            replay.clear();
        }
    }

    // The state is not read after this, so its values go into the result without a copy.
    std::optional<std::string> final_response;
    read_last_message(state, [&final_response](const json& last) {
        if (has_role(last, "assistant")) final_response = stored_text(last, "content");
    });
    RunResult result{.output = state.take_serialized()};
    if (final_response) {
        result.output["final_response"] = *final_response;
        // Added beside the channels: a restore may still take their values over.
        kestrune::detail::json_internals::settle_links(result.output);
    }
    result.checkpoint_id = std::move(last_checkpoint_id);
    result.execution_trace = std::move(trace);
    co_return result;
}

}  // namespace kestrune::graph
