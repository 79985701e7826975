// The overhead of the ReAct loop itself: a model that answers at once with four tool calls,
// tools that answer at once, so that what is measured is the model-call node, the dispatch of
// the four calls, routing and the merge of the writes, without and with checkpointing.
//
// ReactRun/T runs the agent for T turns (2*T steps: "llm" then "tools") from a one-message
// conversation; the "per_turn" counter divides the time by T. The conversation grows by five
// messages per turn, so longer runs pay for longer conversations, as real ones do.
// ReactRunWithoutSteps is the cost of a run around its turns.
//
// ReactTurnOverHistory/N runs one turn from a conversation of N messages; the "per_message"
// counter divides the time by N.
//
// ReactToolTurn runs a turn with one tool call over 10,000 messages (the model asks for the
// tool, the tool answers, the model answers), without and with checkpointing;
// ReactToolTurnByHand is its floor: the same observable work written by hand.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/prebuilt/react_agent.hpp>

#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;

// Always asks for the four tools, at once.
class InstantModel : public kestrune::Provider {
  public:
    InstantModel() {
        reply_.message.role = "assistant";
        for (int i = 0; i < 4; ++i) {
            reply_.message.tool_calls.push_back(kestrune::ToolCall{
                "call_" + std::to_string(i), "tool_" + std::to_string(i), R"({"query":"x"})"});
        }
    }

    kestrune::ChatCompletion complete(const kestrune::CompletionParams&) override { return reply_; }
    std::string get_name() const override { return "instant"; }

  private:
    kestrune::ChatCompletion reply_;
};

class InstantTool : public kestrune::Tool {
  public:
    explicit InstantTool(std::string name)
        : name_(name),
          definition_{std::move(name), "answers at once", json::parse(R"({"type":"object"})")} {}
    kestrune::ToolDefinition get_definition() const override { return definition_; }
    std::string execute(const json&) override { return "ok"; }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    kestrune::ToolDefinition definition_;
};

std::unique_ptr<GraphEngine> make_agent() {
    std::vector<std::unique_ptr<kestrune::Tool>> tools;
    for (int i = 0; i < 4; ++i)
        tools.push_back(std::make_unique<InstantTool>("tool_" + std::to_string(i)));
    return create_react_graph(std::make_shared<InstantModel>(), std::move(tools), "Be brief.",
                              "instant");
}

RunConfig config_for(int turns) {
    RunConfig config;
    config.input = json::parse(R"({"messages":[{"role":"user","content":"go"}]})");
    config.max_steps = 2 * turns;
    return config;
}

// A run that runs no step (a budget of 0): what every run costs before and after its turns.
void ReactRunWithoutSteps(benchmark::State& state) {
    auto agent = make_agent();
    const RunConfig config = config_for(0);
    for (auto _ : state) {
        RunResult result = agent->run(config);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(ReactRunWithoutSteps)->Unit(benchmark::kMicrosecond);

void ReactRun(benchmark::State& state) {
    const int turns = static_cast<int>(state.range(0));
    auto agent = make_agent();
    const RunConfig config = config_for(turns);
    for (auto _ : state) {
        RunResult result = agent->run(config);
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_turn"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * turns,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ReactRun)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void ReactRunCheckpointed(benchmark::State& state) {
    const int turns = static_cast<int>(state.range(0));
    auto agent = make_agent();
    auto store = std::make_shared<InMemoryCheckpointStore>();
    agent->set_checkpoint_store(store);
    RunConfig config = config_for(turns);
    config.thread_id = "bench";
    for (auto _ : state) {
        RunResult result = agent->run(config);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        store->delete_thread(config.thread_id);
        state.ResumeTiming();
    }
    state.counters["per_turn"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * turns,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ReactRunCheckpointed)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

// A conversation of n messages, user questions and assistant answers by turns, ending with a
// question.
json history_of(int n) {
    json messages = json::array();
    for (int i = 0; i < n; ++i) {
        json message = json::object();
        message["role"] = (n - 1 - i) % 2 == 0 ? "user" : "assistant";
        std::string content = "message number ";
        content += std::to_string(i);
        content += " of an earlier conversation, about as long as a short sentence";
        message["content"] = content;
        messages.push_back(std::move(message));
    }
    return messages;
}

void ReactTurnOverHistory(benchmark::State& state) {
    const int history = static_cast<int>(state.range(0));
    auto agent = make_agent();
    RunConfig config = config_for(1);
    config.input["messages"] = history_of(history);
    for (auto _ : state) {
        RunResult result = agent->run(config);
        benchmark::DoNotOptimize(result);
    }
    state.counters["per_message"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * history,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ReactTurnOverHistory)
    ->ArgName("messages")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

constexpr int kToolTurnHistory = 10000;

// Asks for "tool_0" once, then answers once the last message is the tool's.
class OneToolCallModel : public kestrune::Provider {
  public:
    OneToolCallModel() {
        call_.message.role = "assistant";
        call_.message.tool_calls.push_back(
            kestrune::ToolCall{"call_0", "tool_0", R"({"query":"x"})"});
        answer_.message.role = "assistant";
        answer_.message.content = "done";
    }

    kestrune::ChatCompletion complete(const kestrune::CompletionParams& params) override {
        const bool answered = !params.messages.empty() && params.messages.back().role == "tool";
        return answered ? answer_ : call_;
    }
    std::string get_name() const override { return "one_tool_call"; }

  private:
    kestrune::ChatCompletion call_;
    kestrune::ChatCompletion answer_;
};

// Argument: 1 to checkpoint every step into the in-memory store.
void ReactToolTurn(benchmark::State& state) {
    const bool checkpointing = state.range(0) != 0;
    std::vector<std::unique_ptr<kestrune::Tool>> tools;
    tools.push_back(std::make_unique<InstantTool>("tool_0"));
    auto agent = create_react_graph(std::make_shared<OneToolCallModel>(), std::move(tools),
                                    "Be brief.", "instant");
    auto store = std::make_shared<InMemoryCheckpointStore>();
    if (checkpointing) agent->set_checkpoint_store(store);
    RunConfig config = config_for(2);
    config.input["messages"] = history_of(kToolTurnHistory);
    config.thread_id = "bench";
    for (auto _ : state) {
        RunResult result = agent->run(config);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        if (result.execution_trace.size() != 3) state.SkipWithError("not a turn of three steps");
        store->delete_thread(config.thread_id);
        state.ResumeTiming();
    }
}
BENCHMARK(ReactToolTurn)->ArgName("checkpoint")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A request as a hand-written agent builds it: the system prompt, the conversation read into
// messages, the tool's definition.
kestrune::CompletionParams request_for(const json& history, const kestrune::Tool& tool) {
    kestrune::CompletionParams params;
    params.model = "instant";
    params.messages.reserve(history.size() + 1);
    kestrune::ChatMessage& system = params.messages.emplace_back();
    system.role = "system";
    system.content = "Be brief.";
    for (const json& stored : history) {
        kestrune::message_from_json(stored, params.messages.emplace_back());
    }
    params.tools.push_back(tool.get_definition());
    return params;
}

void append_message(json& history, const kestrune::ChatMessage& message) {
    json stored = json::object();
    kestrune::message_to_json(stored, message);
    history.push_back(std::move(stored));
}

// What a hand-written turn does after a step: count the state's version and, with
// checkpoints, write out a checkpoint of the state.
struct HandCheckpoints {
    bool enabled;
    int step = 0;
    std::uint64_t version = 1;

    void after_step(const json& history, const char* node, const char* next) {
        ++version;
        if (!enabled) return;
        std::string text = kestrune::bench::checkpoint_text(step, "parent", node, next, "messages",
                                                            history, version);
        benchmark::DoNotOptimize(text);
        ++step;
    }
};

// One turn written by hand: copy the history, build the request twice, run the tool, append
// three messages; with checkpoints, write out a checkpoint after each of the three steps. A
// function of its own, for callgrind's --toggle-collect.
[[gnu::noinline]] void tool_turn_by_hand(const json& input, kestrune::Provider& model,
                                         kestrune::Tool& tool, bool checkpointing) {
    json history = input;
    HandCheckpoints checkpoints{checkpointing};
    const kestrune::ChatCompletion call = model.complete(request_for(history, tool));
    append_message(history, call.message);
    checkpoints.after_step(history, "llm", "tools");
    kestrune::ChatMessage answer;
    answer.role = "tool";
    answer.tool_call_id = call.message.tool_calls[0].id;
    answer.tool_name = call.message.tool_calls[0].name;
    answer.content = tool.execute(json::parse(call.message.tool_calls[0].arguments));
    append_message(history, answer);
    checkpoints.after_step(history, "tools", "llm");
    const kestrune::ChatCompletion reply = model.complete(request_for(history, tool));
    append_message(history, reply.message);
    checkpoints.after_step(history, "llm", "__end__");
    benchmark::DoNotOptimize(history);
}

// Argument: 1 to checkpoint each step.
void ReactToolTurnByHand(benchmark::State& state) {
    const bool checkpointing = state.range(0) != 0;
    OneToolCallModel model;
    InstantTool tool("tool_0");
    const json input = history_of(kToolTurnHistory);
    for (auto _ : state) tool_turn_by_hand(input, model, tool, checkpointing);
}
BENCHMARK(ReactToolTurnByHand)
    ->ArgName("checkpoint")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
