#pragma once

// Drives one node run by hand, as the engine would: a state, a run context, an optional
// callback, the node's awaitable run to completion.

#include <future>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <kestrune/core/json.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/graph_node.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/reducer_registry.hpp>
#include <kestrune/graph/run_config.hpp>

namespace kestrune::graph::node_harness {

// A state whose "messages" channel uses "append" and starts with the list in `messages_text`.
inline std::unique_ptr<GraphState> messages_state(const std::string& messages_text = "[]") {
    auto state = std::make_unique<GraphState>();
    state->init_channel("messages", ReducerType::append, ReducerRegistry::instance().get("append"),
                        json::parse(messages_text));
    return state;
}

// Runs the node once on a private event loop on the calling thread.
inline NodeResult run_node(GraphNode& node, const GraphState& state,
                           const RunContext& context = RunContext(),
                           const GraphEventCallback* on_event = nullptr) {
    return run_sync(node.run(NodeInput{&state, &context, on_event}));
}

// Runs the node once as a task of `pool` and waits for it.
inline NodeResult run_node_on(asio::thread_pool& pool, GraphNode& node, const GraphState& state,
                              const RunContext& context = RunContext(),
                              const GraphEventCallback* on_event = nullptr) {
    std::future<NodeResult> result =
        asio::co_spawn(pool, node.run(NodeInput{&state, &context, on_event}), asio::use_future);
    return result.get();
}

// The compact texts of a result's writes, as "channel=value" joined by "; ".
inline std::string describe_writes(const NodeResult& result) {
    std::string text;
    for (const ChannelWrite& write : result.writes) {
        if (!text.empty()) text += "; ";
        text += write.channel + "=" + write.value.dump(-1);
    }
    return text;
}

}  // namespace kestrune::graph::node_harness
