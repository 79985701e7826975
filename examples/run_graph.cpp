// Compiles a small review graph with a node type of its own and runs it: the events of the run
// are printed as they stream (node starts and ends, state updates, routing), the run pauses
// before the "publish" node, and a resume with the reviewer's answer runs it to the end.
//
//   run_graph

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include <kestrune/kestrune.hpp>

namespace {

using kestrune::json;
using namespace kestrune::graph;

// Appends one assistant message with its configured text to "messages" and, when configured,
// writes a route key for the edge that follows.
class SayNode : public GraphNode {
  public:
    SayNode(std::string name, std::string text, std::string route)
        : name_(std::move(name)), text_(std::move(text)), route_(std::move(route)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        // The latest user message, if any, is quoted back.
        std::string text = text_;
        for (const kestrune::ChatMessage& message : input.state->get_messages()) {
            if (message.role == "user") text = text_ + " (reviewer said: " + message.content + ")";
        }
        json message = json::object();
        message["role"] = "assistant";
        message["content"] = text;
        json messages = json::array();
        messages.push_back(message);

        NodeResult result;
        result.writes.push_back({"messages", messages});
        if (!route_.empty()) result.writes.push_back({"__route__", json(route_)});
        co_return result;
    }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::string text_;
    std::string route_;
};

void register_say_node() {
    NodeFactory::instance().register_type(
        "say",
        [](const std::string& name, const json& config,
           const NodeContext&) -> std::unique_ptr<GraphNode> {
            return std::make_unique<SayNode>(name, json_value_or(config, "text", std::string()),
                                             json_value_or(config, "route", std::string()));
        },
        json::parse(R"({"type": "object", "properties": {
            "text": {"type": "string", "description": "The assistant message to append."},
            "route": {"type": "string", "description": "Route key written to __route__."}}})"));
}

// draft -> (route_channel) -> publish, with a pause before publish.
const char* const kTopology = R"({
  "name": "review",
  "channels": {"messages": {"reducer": "append"}, "__route__": {"initial": ""}},
  "nodes": {
    "draft": {"type": "say", "text": "Draft: kestrune runs graphs.", "route": "ready"},
    "rewrite": {"type": "say", "text": "Rewritten draft."},
    "publish": {"type": "say", "text": "Published."}
  },
  "edges": [
    {"from": "__start__", "to": "draft"},
    {"from": "draft", "condition": "route_channel",
     "routes": {"ready": "publish", "default": "rewrite"}},
    {"from": "rewrite", "to": "publish"}
  ],
  "interrupt_before": ["publish"]
})";

const char* type_name(GraphEventType type) {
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
    return "event";
}

void print_event(const GraphEvent& event) {
    std::cout << "  " << type_name(event.type) << " " << event.node;
    // The whole-state snapshot is long; the final state is printed at the end instead.
    if (event.node == state_node_name) {
        std::cout << " (state snapshot)";
    } else if (!event.data.is_null()) {
        std::cout << " " << event.data.dump(-1);
    }
    std::cout << "\n";
}

}  // namespace

int main() {
    register_say_node();
    auto engine = GraphEngine::compile(json::parse(kTopology), NodeContext{},
                                       std::make_shared<InMemoryCheckpointStore>());
    const GraphEventCallback on_event = print_event;

    RunConfig config;
    config.thread_id = "review-1";
    config.stream_mode = StreamMode::lifecycle | StreamMode::channel_writes |
                         StreamMode::state_snapshots | StreamMode::debug;
    std::cout << "run:\n";
    const RunResult paused = engine->run_stream(config, on_event);
    std::cout << "paused before \"" << paused.interrupt_node
              << "\": " << paused.interrupt_value.dump(-1) << "\n\n";

    std::cout << "resume:\n";
    const json answer("looks good");
    const RunResult finished = engine->resume("review-1", answer, on_event);
    std::cout << "trace:";
    for (const std::string& node : finished.execution_trace) std::cout << " " << node;
    std::cout << "\nfinal response: " << finished.output["final_response"].dump(-1) << "\n";
    std::cout << "final state:\n" << finished.output.dump(2) << "\n";
    return 0;
}
