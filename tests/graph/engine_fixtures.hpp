#pragma once

// A small vocabulary for engine tests: a node type driven by its configuration, a locking event
// recorder, and short descriptions of results, events and checkpoint chains.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_phase.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/node_factory.hpp>

namespace kestrune::graph::engine_fixtures {

// How often each scripted node ran, by "<tag>/<node>", process-wide and locked.
class RunCounts {
  public:
    static RunCounts& instance() {
        static RunCounts counts;
        return counts;
    }
    int next(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[key]++;
    }
    int of(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = counts_.find(key);
        return found == counts_.end() ? 0 : found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

inline int run_count(const std::string& tag, const std::string& node) {
    return RunCounts::instance().of(tag + "/" + node);
}

// A node of type "engine_script" does what its configuration says, in this order:
//   "fail_times": n        throws std::runtime_error "scripted failure" on its first n runs
//   "fail": text           always throws std::runtime_error(text)
//   "interrupt": text      throws NodeInterrupt(text), unless the channel named by
//                          "interrupt_unless" holds true or it has run "interrupt_times"
//                          times already
//   "sleep_ms": n          waits n ms on a timer
//   "wait_for_cancel": true  waits until the run's token is cancelled
//   "cancel": true         cancels the run's token from another thread
//   "log": channel         writes its own name to the channel
//   "writes": {c: v}       writes each member, in order
//   "increment": channel   writes the channel's integer value + 1
//   "echo": [from, to]     writes the value of channel `from` to channel `to`
//   "goto": node, "updates": {c: v}   returns a Command
//   "sends": [[target, input], ...]   returns Sends
// "tag" keys its run count (run_count).
class ScriptNode : public GraphNode {
  public:
    ScriptNode(std::string name, json config)
        : name_(std::move(name)), config_(std::move(config)) {}

// g++ 12 misreports asio's allocator as mismatched for coroutine frames too large to recycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    asio::awaitable<NodeResult> run(NodeInput input) override {
        const json& config = config_;
        const int run =
            RunCounts::instance().next(json_value_or(config, "tag", std::string()) + "/" + name_);
        if (run < json_value_or(config, "fail_times", 0)) {
            throw std::runtime_error("scripted failure");
        }
        if (config["fail"].is_string()) {
            throw std::runtime_error(config["fail"].get<std::string>());
        }
        if (config["interrupt"].is_string()) {
            const json unless = config["interrupt_unless"];
            const bool approved =
                unless.is_string() && input.state->get(unless.get<std::string>()) == json(true);
            const bool again = run < json_value_or(config, "interrupt_times", run + 1);
            if (!approved && again) throw NodeInterrupt(config["interrupt"].get<std::string>());
        }
        if (const int sleep_ms = json_value_or(config, "sleep_ms", 0); sleep_ms > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(sleep_ms));
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (json_value_or(config, "wait_for_cancel", false) && input.context->cancel_token) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!input.context->cancel_token->is_cancelled()) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        if (json_value_or(config, "cancel", false) && input.context->cancel_token) {
            std::shared_ptr<CancelToken> token = input.context->cancel_token;
            std::thread([token] { token->cancel(); }).join();
        }

        NodeResult result;
        if (config["log"].is_string()) {
            result.writes.push_back({config["log"].get<std::string>(), json(name_)});
        }
        const json writes = config["writes"];
        for (auto it = writes.begin(); it != writes.end(); ++it) {
            result.writes.push_back({it.key(), (*it).get<json>()});
        }
        if (config["increment"].is_string()) {
            const std::string channel = config["increment"].get<std::string>();
            const json current = input.state->get(channel);
            result.writes.push_back(
                {channel, json((current.is_number() ? current.get<int>() : 0) + 1)});
        }
        if (config["echo"].is_array()) {
            const json echo = config["echo"];
            result.writes.push_back({echo[1].get<std::string>(),
                                     input.state->get(echo[std::size_t{0}].get<std::string>())});
        }
        if (config["goto"].is_string()) {
            Command command;
            command.goto_node = config["goto"].get<std::string>();
            const json updates = config["updates"];
            for (auto it = updates.begin(); it != updates.end(); ++it) {
                command.updates.push_back({it.key(), (*it).get<json>()});
            }
            result.command = std::move(command);
        }
        const json sends = config["sends"];
        for (auto it = sends.begin(); it != sends.end(); ++it) {
            const json send = *it;
            result.sends.push_back({send[std::size_t{0}].get<std::string>(), send[1].get<json>()});
        }
        co_return result;
    }
#pragma GCC diagnostic pop

    std::string get_name() const override {
        return name_;
    }

  private:
    std::string name_;
    json config_;
};

inline void register_script_node() {
    static const bool registered = [] {
        NodeFactory::instance().register_type("engine_script",
                                              [](const std::string& name, const json& config,
                                                 const NodeContext&) -> std::unique_ptr<GraphNode> {
                                                  return std::make_unique<ScriptNode>(name,
                                                                                      json(config));
                                              });
        return true;
    }();
    (void)registered;
}

// Compiles a topology text with script nodes.
inline std::unique_ptr<GraphEngine> compile_text(const std::string& topology,
                                                 std::shared_ptr<CheckpointStore> store = nullptr) {
    register_script_node();
    return GraphEngine::compile(json::parse(topology), NodeContext{}, std::move(store));
}

// A topology over the channels every case shares: "log" and "messages" append, the others
// overwrite. `nodes` and `edges` are the inner texts of their members.
inline std::string topology(const std::string& nodes, const std::string& edges,
                            const std::string& extra = "") {
    return R"({"name": "engine_test",
      "channels": {"log": {"reducer": "append"}, "messages": {"reducer": "append"},
                   "n": {"initial": 0}, "item": {}, "__route__": {}},
      "nodes": {)" +
           nodes + R"(}, "edges": [)" + edges + "]" + extra + "}";
}

// A script node that logs its name, with more configuration.
inline std::string node(const std::string& name, const std::string& config = "") {
    return "\"" + name + R"(": {"type": "engine_script", "log": "log")" +
           (config.empty() ? "" : ", " + config) + "}";
}

inline std::string edge(const std::string& from, const std::string& to) {
    return R"({"from": ")" + from + R"(", "to": ")" + to + R"("})";
}

// Keeps every event it is given; safe to call from several threads at once.
class EventRecorder {
  public:
    GraphEventCallback callback() {
        return [this](const GraphEvent& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        };
    }
    std::vector<GraphEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // One line per event: "<type> <node> <compact data>".
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<GraphEvent> events_;
};

inline const char* type_name(GraphEventType type) {
    switch (type) {
        case GraphEventType::node_start:
            return "node_start";
        case GraphEventType::node_end:
            return "node_end";
        case GraphEventType::token:
            return "token";
        case GraphEventType::state_update:
            return "state_update";
        case GraphEventType::interrupt:
            return "interrupt";
        case GraphEventType::node_error:
            return "node_error";
    }
    return "?";
}

inline std::vector<std::string> EventRecorder::lines() const {
    std::vector<std::string> out;
    for (const GraphEvent& event : events()) {
        out.push_back(std::string(type_name(event.type)) + " " + event.node + " " +
                      event.data.dump(-1));
    }
    return out;
}

inline std::string joined(const std::vector<std::string>& parts,
                          const std::string& separator = ",") {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
    return out;
}

// The compact text of each channel's value in a state's JSON form, "name=value;...", read by
// member so that the stored form (version first) and the live form (value first) agree.
inline std::string channel_values(const json& state) {
    std::string out;
    const json channels = state["channels"];
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        const json entry = *it;
        out += (out.empty() ? "" : ";") + it.key() + "=" + entry["value"].dump(-1);
    }
    return out;
}

// "trace=a,b values=... interrupted=<node>" for a result.
inline std::string describe(const RunResult& result) {
    std::string out =
        "trace=" + joined(result.execution_trace) + " " + channel_values(result.output);
    if (result.interrupted) out += " interrupted=" + result.interrupt_node;
    return out;
}

// One entry per checkpoint, oldest first: "<step>:<phase>:<current>-><next>".
inline std::string describe_chain(const std::vector<Checkpoint>& newest_first) {
    std::vector<std::string> parts;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
        parts.push_back(std::to_string(it->step) + ":" + to_string(it->phase) + ":" +
                        it->current_node + "->" + joined(it->next_nodes));
    }
    return joined(parts, " ");
}

}  // namespace kestrune::graph::engine_fixtures
