#pragma once

// Small node types, a locking event recorder and a harness that drives NodeExecutor directly.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/core/json.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/compiled_graph.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_cache.hpp>
#include <kestrune/graph/node_executor.hpp>
#include <kestrune/graph/retry_policy.hpp>

namespace kestrune::graph::executor_fixtures {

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

// Collects events from any number of threads; each as "type node data".
class EventRecorder {
  public:
    GraphEventCallback callback() {
        return [this](const GraphEvent& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::string(type_name(event.type)) + " " + event.node + " " +
                             event.data.dump(-1));
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The recorded events joined with " | ".
    std::string joined() const {
        std::string text;
        for (const std::string& line : lines()) text += (text.empty() ? "" : " | ") + line;
        return text;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A node whose run is a plain function of its input and of how often it has been called.
// `yields` lets it give way that many times on its executor before it answers, so that on one
// thread a branch with fewer yields finishes before its elders.
class TestNode : public GraphNode {
  public:
    using Body = std::function<NodeResult(const NodeInput&, int call)>;

    TestNode(std::string name, Body body, int yields = 0)
        : name_(std::move(name)), body_(std::move(body)), yields_(yields) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        const int call = calls_.fetch_add(1);
        for (int i = 0; i < yields_; ++i) {
            auto executor = co_await asio::this_coro::executor;
            co_await asio::post(executor, asio::use_awaitable);
        }
        co_return body_(input, call);
    }
    std::string get_name() const override { return name_; }
    int calls() const { return calls_.load(); }

  private:
    std::string name_;
    Body body_;
    int yields_;
    std::atomic<int> calls_{0};
};

inline NodeResult writes(std::vector<ChannelWrite> list) {
    NodeResult result;
    result.writes = std::move(list);
    return result;
}

// Blocks a pool thread until `count` parties have arrived; fails instead of hanging.
class Rendezvous {
  public:
    explicit Rendezvous(std::size_t count) : count_(count) {}
    bool arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        all_.notify_all();
        return all_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_;
    std::size_t count_;
    std::size_t arrived_ = 0;
};

inline constexpr const char* kSuppressWarning = "KESTRUNE_SUPPRESS_FANOUT_WARNING";

// The engine's side of an executor: nodes, channels, policies, cache and an optional pool.
class Harness {
  public:
    Harness() = default;
    // The executor borrows the harness's members.
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    TestNode& add(const std::string& name, TestNode::Body body, int yields = 0) {
        auto node = std::make_unique<TestNode>(name, std::move(body), yields);
        TestNode& ref = *node;
        nodes[name] = std::move(node);
        return ref;
    }
    void declare(const std::string& name, const std::string& reducer, json initial = json()) {
        ChannelDef def;
        def.name = name;
        def.reducer = reducer;
        def.reducer_type = reducer == "append"      ? ReducerType::append
                           : reducer == "overwrite" ? ReducerType::overwrite
                                                    : ReducerType::custom;
        def.initial = std::move(initial);
        channels.push_back(std::move(def));
    }
    // A new executor over the current members; `threads` above 1 gives it a pool. A quiet
    // executor has already considered, and suppressed, its serial fan-out warning.
    NodeExecutor& build(std::size_t threads = 1, bool with_cache = false, bool quiet = true) {
        executor.reset();
        pool.reset();
        if (threads > 1) pool = std::make_unique<asio::thread_pool>(threads);
        executor = std::make_unique<NodeExecutor>(
            nodes, channels,
            [this](const std::string& node) {
                auto found = policies.find(node);
                return found == policies.end() ? RetryPolicy{} : found->second;
            },
            pool.get(), with_cache ? &cache : nullptr);
        if (quiet) {
            const char* saved = std::getenv(kSuppressWarning);
            const std::string kept = saved != nullptr ? saved : "";
            ::setenv(kSuppressWarning, "1", 1);
            executor->maybe_warn_serial_fanout(2);
            if (saved != nullptr) {
                ::setenv(kSuppressWarning, kept.c_str(), 1);
            } else {
                ::unsetenv(kSuppressWarning);
            }
        }
        return *executor;
    }
    // A state with the declared channels.
    std::unique_ptr<GraphState> fresh_state() const {
        auto state = std::make_unique<GraphState>();
        executor->init_state(*state);
        return state;
    }

    std::map<std::string, std::unique_ptr<GraphNode>> nodes;
    std::vector<ChannelDef> channels;
    std::map<std::string, RetryPolicy> policies;  // set before a run starts
    NodeCache cache;
    std::unique_ptr<asio::thread_pool> pool;
    std::unique_ptr<NodeExecutor> executor;
};

// What one step hands the executor beside the nodes: checkpointing, replay, trace, events.
struct StepArgs {
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    CheckpointCoordinator coordinator{store, "t"};
    std::string checkpoint_id = "parent";
    std::unordered_map<std::string, NodeResult> replay;
    BarrierState barrier_state;
    std::vector<std::string> just_ran;
    GraphEventCallback on_event;
    StreamMode mode = StreamMode::all;
    RunContext context;
    std::int32_t step = 0;
};

// The compact text of a channel's value.
inline std::string value_of(const GraphState& state, const std::string& channel) {
    return state.get(channel).dump(-1);
}

inline std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

}  // namespace kestrune::graph::executor_fixtures
