/*
 * Builds each GraphEvent a run emits, filling a JSON payload from the arguments and tagging it
 * with an event type and a node or pseudo-node name. The builders share no state and may be called
 * in any order. exception_text turns a captured failure into the text the error events carry.
 */
#include <kestrune/graph/event_data.hpp>

namespace kestrune::graph {

GraphEvent node_start_event(const std::string& node, int attempt) {
    json data;
    if (attempt > 0) {
        data = json::object();
        data["retry_attempt"] = attempt;
    }
    return GraphEvent{GraphEventType::node_start, node, std::move(data)};
}

GraphEvent token_event(const std::string& node, const std::string& token) {
    return GraphEvent{GraphEventType::token, node, json(token)};
}

GraphEvent channel_write_event(const std::string& node, const ChannelWrite& write) {
    json data = json::object();
    data["channel"] = write.channel;
    data["value"] = write.value;
    return GraphEvent{GraphEventType::state_update, node, std::move(data)};
}

GraphEvent node_end_event(const std::string& node, const NodeResult& result) {
    json data;
    // A result with a command to "b" and two sends gives {"command_goto":"b","sends":2}; with
    // neither, the data stays null.
    if (result.command || !result.sends.empty()) {
        data = json::object();
        if (result.command) data["command_goto"] = result.command->goto_node;
        if (!result.sends.empty()) data["sends"] = static_cast<std::int64_t>(result.sends.size());
    }
    return GraphEvent{GraphEventType::node_end, node, std::move(data)};
}

GraphEvent retry_error_event(const std::string& node, int attempt, std::int32_t max_retries,
                             std::int32_t delay_ms, const std::string& error) {
    json data = json::object();
    // Widened before adding, so an attempt of INT_MAX cannot overflow int; after attempt 0 fails,
    // the next retry is reported as 1.
    data["retry"] = static_cast<std::int64_t>(attempt) + 1;
    data["max_retries"] = max_retries;
    data["delay_ms"] = delay_ms;
    data["error"] = error;
    return GraphEvent{GraphEventType::node_error, node, std::move(data)};
}

GraphEvent final_error_event(const std::string& node, int attempt, const std::string& error) {
    json data = json::object();
    data["error"] = error;
    // Attempts count from 1 here, so a failure on attempt index 2 reports 3 attempts.
    data["attempts"] = static_cast<std::int64_t>(attempt) + 1;
    return GraphEvent{GraphEventType::node_error, node, std::move(data)};
}

GraphEvent send_notice_event(const std::vector<Send>& sends) {
    json list = json::array();
    for (const Send& send : sends) {
        json entry = json::object();
        entry["target"] = send.target_node;
        entry["input"] = send.input;
        list.push_back(std::move(entry));
    }
    json data = json::object();
    data["sends"] = std::move(list);
    // Attributed to the send pseudo-node, not to a real node, since the notice covers every send
    // of the step.
    return GraphEvent{GraphEventType::node_start, std::string(send_node_name), std::move(data)};
}

GraphEvent state_snapshot_event(const json& state) {
    // The state is copied into the event, so later changes to the caller's state do not show in
    // it.
    return GraphEvent{GraphEventType::state_update, std::string(state_node_name), json(state)};
}

GraphEvent interrupt_event(const std::string& node, std::string_view phase,
                           const std::string& checkpoint_id) {
    json data = json::object();
    data["phase"] = phase;
    data["checkpoint_id"] = checkpoint_id;
    return GraphEvent{GraphEventType::interrupt, node, std::move(data)};
}

GraphEvent routing_goto_event(const std::string& target) {
    json data = json::object();
    data["command_goto"] = target;
    return GraphEvent{GraphEventType::node_start, std::string(routing_node_name), std::move(data)};
}

GraphEvent routing_next_event(const std::vector<std::string>& next_nodes, std::int32_t step) {
    json data = json::object();
    data["next_nodes"] = next_nodes;
    data["step"] = step;
    return GraphEvent{GraphEventType::node_start, std::string(routing_node_name), std::move(data)};
}

// A null pointer gives "unknown" without rethrowing.
std::string exception_text(const std::exception_ptr& error) {
    if (!error) return "unknown";
    try {
        // Rethrowing is the only way to reach the exception an exception_ptr holds; anything not
        // derived from std::exception also gives "unknown".
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

}  // namespace kestrune::graph
