// Reading, editing and forking the checkpointed state of a GraphEngine's threads.

#include <kestrune/graph/graph_engine.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/graph/checkpoint_changes.hpp>
#include <kestrune/graph/checkpoint_phase.hpp>
#include <kestrune/graph/detail/resume_step.hpp>
#include <kestrune/graph/detail/stored_state_check.hpp>
#include <kestrune/graph/detail/task_id.hpp>
#include <kestrune/graph/detail/wall_clock.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::check_stored_state;
using kestrune::graph::detail::resume_step;
using kestrune::graph::detail::wall_clock_ms;

namespace {

// Records under (thread_id, checkpoint_id) the results recorded for `source`, keyed to the
// tasks of the step at which `step` resumes, so that a resume replays them instead of running
// those nodes again.
void carry_pending_writes(CheckpointStore& store, const Checkpoint& source,
                          const std::string& thread_id, const std::string& checkpoint_id,
                          std::int32_t step) {
    for (PendingWrite write : store.get_writes(source.thread_id, source.id)) {
        write.task_id = detail::task_id_at_step(write.task_id, step);
        write.task_ref = detail::task_id_at_step(write.task_ref, step);
        write.step = step;
        store.put_writes(thread_id, checkpoint_id, write);
    }
}

// The names and values that a fork's description views.
struct UnchangedChannels {
    std::vector<std::string> names;
    std::vector<json> values;
};

// Describes into changes the channels of a checkpoint's values, each unchanged since that
// checkpoint (its version is its parent version) and a view, held in `held`, of the value
// there. Only values in the form that a save describes are: {"channels": {name: {"version": n,
// "value": v} or {"value": v, "version": n}, ...}, "global_version": g}, at least one channel,
// names ascending, versions unsigned integers. Anything else (false) is left to a plain save,
// which keeps it exactly.
bool describe_unchanged(const json& values, CheckpointChanges& changes, UnchangedChannels& held) {
    if (values.size() != 2) return false;
    auto member = values.begin();
    if (member.key() != "channels") return false;
    const json channels = *member;
    const json global_version = *++member;
    if (member.key() != "global_version" || !global_version.is_number_unsigned()) return false;
    if (!channels.is_object() || channels.empty()) return false;

    // Reserved first: the description views the names and values held.
    held.names.reserve(channels.size());
    held.values.reserve(channels.size());
    changes.channels.reserve(channels.size());
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        const json entry = *it;
        if (entry.size() != 2) return false;
        const auto version = entry.find("version");
        const auto value = entry.find("value");
        if (version == entry.end() || value == entry.end()) return false;
        if (!(*version).is_number_unsigned()) return false;
        std::string name = it.key();
        if (!held.names.empty() && !(held.names.back() < name)) return false;
        held.names.push_back(std::move(name));
        held.values.push_back(*value);
        const auto number = (*version).get<std::uint64_t>();
        changes.channels.push_back(SavedChannel{.name = held.names.back(),
                                                .version = number,
                                                .parent_version = number,
                                                .value = &held.values.back()});
    }
    changes.global_version = global_version.get<std::uint64_t>();
    return true;
}

}  // namespace

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
    if (checkpoint_store_ == nullptr) return std::nullopt;
    std::optional<Checkpoint> latest = checkpoint_store_->load_latest(thread_id);
    if (!latest) return std::nullopt;
    return std::move(latest->channel_values);
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id,
                                                       std::int32_t limit) const {
    if (checkpoint_store_ == nullptr) return {};
    return checkpoint_store_->list(thread_id, limit);
}

void GraphEngine::update_state(const std::string& thread_id, const json& values,
                               const std::string& node) {
    const std::shared_ptr<CheckpointStore> store = checkpoint_store_;
    if (store == nullptr) {
        throw std::runtime_error("Cannot update_state: no checkpoint store configured");
    }
    std::optional<Checkpoint> latest = store->load_latest(thread_id);
    if (!latest) throw std::runtime_error("No checkpoint found for thread: " + thread_id);
    check_stored_state(*latest);

    // The state takes the loaded values over, so that the load is their only copy.
    GraphState state;
    init_state(state);
    state.restore(std::move(latest->channel_values));
    apply_input(state, values);

    // Described against latest, which the state was restored from: a channel the values did
    // not write is unchanged, one they appended to holds latest's list and the new elements.
    CheckpointChanges changes{
        .record = Checkpoint{.id = Checkpoint::generate_id(),
                             .thread_id = latest->thread_id,
                             .parent_id = latest->id,
                             .current_node = node.empty() ? latest->current_node : node,
                             .next_nodes = std::move(latest->next_nodes),
                             .phase = CheckpointPhase::updated,
                             .barrier_state = std::move(latest->barrier_state),
                             .step = latest->step,
                             .timestamp_ms = wall_clock_ms()}};
    state.describe(changes);

    // The writes go first: a resume that finds the new checkpoint finds them too.
    carry_pending_writes(*store, *latest, thread_id, changes.record.id,
                         resume_step(changes.record));
    store->save_changes(changes);
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
    const std::shared_ptr<CheckpointStore> store = checkpoint_store_;
    if (store == nullptr) throw std::runtime_error("Cannot fork: no checkpoint store configured");
    std::optional<Checkpoint> source = checkpoint_id.empty() ? store->load_latest(source_thread_id)
                                                             : store->load_by_id(checkpoint_id);
    if (!source) throw std::runtime_error("No checkpoint found for fork source");

    json forked_from = json::object();
    forked_from["thread_id"] = source_thread_id;
    forked_from["checkpoint_id"] = source->id;
    json metadata = json::object();
    metadata["forked_from"] = forked_from;
    CheckpointChanges changes{.record = Checkpoint{.id = Checkpoint::generate_id(),
                                                   .thread_id = new_thread_id,
                                                   .parent_id = source->id,
                                                   .current_node = source->current_node,
                                                   .next_nodes = source->next_nodes,
                                                   .phase = source->phase,
                                                   .barrier_state = source->barrier_state,
                                                   .metadata = std::move(metadata),
                                                   .step = source->step,
                                                   .timestamp_ms = wall_clock_ms()}};

    // Same phase and step as the source, so the recorded tasks keep their ids.
    carry_pending_writes(*store, *source, new_thread_id, changes.record.id,
                         resume_step(changes.record));
    UnchangedChannels unchanged;
    if (describe_unchanged(source->channel_values, changes, unchanged)) {
        store->save_changes(changes);
        return std::move(changes.record.id);
    }
    Checkpoint copy = std::move(changes.record);
    copy.channel_values = std::move(source->channel_values);
    store->save(copy);
    return copy.id;
}

}  // namespace kestrune::graph
