// What a thread's length costs: each case measures the same work early and late in a thread's
// life (or beside a small and a large unchanged value) in one run and prints the ratio, so that
// a cost that grows with the thread shows as a ratio above 1. Written as an application would,
// through the public API only.
//
// ChatThread: a "messages" channel under the built-in "append" reducer gains one message of 178
// bytes per step, saved through a CheckpointCoordinator after every step. save_ratio is the save
// of one more step at 1,000 checkpoints over the same at 10; heap_ratio the heap the store holds
// per checkpoint at 1,000 checkpoints over the same at 10.
//
// ManyChannels: 10 channels, one 100-byte change per step; heap_per_checkpoint after 1,000.
//
// SaveBesideUnchanged: the save of a step that changed one small channel beside an unchanged
// channel of 1 MB, over the same beside one of 10 KB.
//
// ReactThread: a ReAct agent whose thread continues from its latest checkpoint every turn (a
// user message, a tool call, the tool's answer, the model's answer: four messages a turn).
// time_ratio is turn 1,000 over the same turn run without a store, from the whole history as
// input; heap_ratio the heap a turn adds at turn 1,000 over the same at turn 10;
// store_per_state_text the store's heap after 1,000 turns over the latest state's JSON text.
//
// The cases below edit, fork and delete threads of 100 and 10,000 turns of four 100-byte
// messages (10,000 turns hold about 4 MB of state text), the sizes measured in turn:
// UpdateStateAppend (update_state appending one message: store heap kept and time per call),
// UpdateStateSideChannel (update_state of a 30-byte channel beside 100 vs 10,000 messages),
// EditBeforeEveryTurn (a ReAct thread edited before every turn: heap kept per turn plus edit at
// turn 500 over turn 50), ForkLatest (fork of the latest checkpoint: heap kept and time per
// fork), CustomAppendReducer (an application's own appending reducer: one save, and the save
// over the reducer's own write) and DeleteBesideSaves (another thread's longest save while
// delete_thread deletes 100,000 vs 10,000 checkpoints).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/node_factory.hpp>
#include <kestrune/graph/prebuilt/react_agent.hpp>
#include <kestrune/graph/reducer_registry.hpp>

#include "bench_nodes.hpp"

namespace {

using kestrune::json;
using namespace kestrune::graph;
using Clock = std::chrono::steady_clock;

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A message whose compact text has `bytes` bytes, different for every n.
json message_of(int n, std::size_t bytes) {
    json message = json::object();
    message["role"] = n % 2 == 0 ? "user" : "assistant";
    message["content"] = "";
    const std::size_t frame = message.dump(-1).size();
    std::string content = "message " + std::to_string(n) + " ";
    content.resize(bytes - frame, 'x');
    message["content"] = content;
    return message;
}

// A state and the coordinator that saves it after every step, into a store of its own.
class SavedThread {
  public:
    SavedThread()
        : store_(std::make_shared<InMemoryCheckpointStore>()), coordinator_(store_, "thread") {}

    GraphState& state() { return state_; }

    void save(int step) {
        parent_ = coordinator_.save_super_step(state_, "node", next_, CheckpointPhase::completed,
                                               step, parent_, barriers_);
    }

    // The heap that the store holds, found by dropping it.
    std::size_t drop_store() {
        const std::size_t before = heap_in_use();
        coordinator_ = CheckpointCoordinator(nullptr, "");
        store_.reset();
        return before - heap_in_use();
    }

  private:
    GraphState state_;
    std::shared_ptr<InMemoryCheckpointStore> store_;
    CheckpointCoordinator coordinator_;
    std::string parent_;
    const std::vector<std::string> next_{"node"};
    const BarrierState barriers_;
};

const ReducerFn& builtin(const char* name) {
    static const ReducerFn append = ReducerRegistry::instance().get("append");
    static const ReducerFn overwrite = ReducerRegistry::instance().get("overwrite");
    return std::string(name) == "append" ? append : overwrite;
}

struct ChatMeasure {
    double save_seconds;
    double heap_per_checkpoint;
};

// A chat thread of `checkpoints` saved steps: the time of the save of one more step, and the
// heap its store held per checkpoint before it.
ChatMeasure chat_thread(int checkpoints) {
    SavedThread thread;
    thread.state().init_channel("messages", ReducerType::append, builtin("append"), json::array());
    for (int step = 0; step < checkpoints; ++step) {
        thread.state().write("messages", message_of(step, 178));
        thread.save(step);
    }
    thread.state().write("messages", message_of(checkpoints, 178));
    const auto start = Clock::now();
    thread.save(checkpoints);
    const double seconds = seconds_since(start);
    const std::size_t held = thread.drop_store();
    return {seconds, static_cast<double>(held) / (checkpoints + 1)};
}

void ChatThread(benchmark::State& bench) {
    constexpr int kSamples = 25;
    for (auto _ : bench) {
        std::vector<double> save_at_10, save_at_1000, heap_at_10, heap_at_1000;
        for (int sample = 0; sample < kSamples; ++sample) {
            const ChatMeasure early = chat_thread(10);
            const ChatMeasure late = chat_thread(1000);
            save_at_10.push_back(early.save_seconds);
            save_at_1000.push_back(late.save_seconds);
            heap_at_10.push_back(early.heap_per_checkpoint);
            heap_at_1000.push_back(late.heap_per_checkpoint);
        }
        bench.counters["save_us_at_10"] = median(save_at_10) * 1e6;
        bench.counters["save_us_at_1000"] = median(save_at_1000) * 1e6;
        bench.counters["save_ratio"] = median(save_at_1000) / median(save_at_10);
        bench.counters["heap_at_10"] = median(heap_at_10);
        bench.counters["heap_at_1000"] = median(heap_at_1000);
        bench.counters["heap_ratio"] = median(heap_at_1000) / median(heap_at_10);
    }
}
BENCHMARK(ChatThread)->Iterations(1)->Unit(benchmark::kMillisecond);

void ManyChannels(benchmark::State& bench) {
    constexpr int kChannels = 10;
    constexpr int kSteps = 1000;
    for (auto _ : bench) {
        SavedThread thread;
        for (int c = 0; c < kChannels; ++c) {
            thread.state().init_channel("channel_" + std::to_string(c), ReducerType::overwrite,
                                        builtin("overwrite"), json(std::string(98, 'i')));
        }
        for (int step = 0; step < kSteps; ++step) {
            std::string value = "step " + std::to_string(step) + " ";
            value.resize(98, 'v');  // 100 bytes of compact text
            thread.state().write("channel_" + std::to_string(step % kChannels), json(value));
            thread.save(step);
        }
        bench.counters["heap_per_checkpoint"] = static_cast<double>(thread.drop_store()) / kSteps;
    }
}
BENCHMARK(ManyChannels)->Iterations(1)->Unit(benchmark::kMillisecond);

// The median save of a step that changes a small channel beside an unchanged list of
// `messages` messages of 500 bytes.
double save_beside(int messages) {
    constexpr int kSaves = 200;
    SavedThread thread;
    thread.state().init_channel("big", ReducerType::overwrite, builtin("overwrite"), json::array());
    thread.state().init_channel("small", ReducerType::overwrite, builtin("overwrite"), json(0));
    json big = json::array();
    for (int i = 0; i < messages; ++i) big.push_back(message_of(i, 500));
    thread.state().write("big", big);
    thread.save(0);
    std::vector<double> saves;
    for (int step = 1; step <= kSaves; ++step) {
        thread.state().write("small", json(step));
        const auto start = Clock::now();
        thread.save(step);
        saves.push_back(seconds_since(start));
    }
    return median(saves);
}

void SaveBesideUnchanged(benchmark::State& bench) {
    for (auto _ : bench) {
        const double beside_10k = save_beside(20);
        const double beside_1m = save_beside(2000);
        bench.counters["save_us_beside_10k"] = beside_10k * 1e6;
        bench.counters["save_us_beside_1m"] = beside_1m * 1e6;
        bench.counters["ratio"] = beside_1m / beside_10k;
    }
}
BENCHMARK(SaveBesideUnchanged)->Iterations(1)->Unit(benchmark::kMillisecond);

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

class InstantTool : public kestrune::Tool {
  public:
    InstantTool() : definition_{"tool_0", "answers at once", json::parse(R"({"type":"object"})")} {}
    kestrune::ToolDefinition get_definition() const override { return definition_; }
    std::string execute(const json&) override { return "ok"; }
    std::string get_name() const override { return "tool_0"; }

  private:
    kestrune::ToolDefinition definition_;
};

std::unique_ptr<GraphEngine> make_agent() {
    std::vector<std::unique_ptr<kestrune::Tool>> tools;
    tools.push_back(std::make_unique<InstantTool>());
    return create_react_graph(std::make_shared<OneToolCallModel>(), std::move(tools), "Be brief.",
                              "one_tool_call");
}

json user_message(int turn) {
    json message = json::object();
    message["role"] = "user";
    message["content"] = "question number " + std::to_string(turn) + ", about as long as a line";
    return message;
}

// One turn of the checkpointed thread: its time and the heap it left behind.
struct Turn {
    double seconds;
    double heap_added;
};

Turn checkpointed_turn(GraphEngine& agent, int turn) {
    RunConfig config;
    config.thread_id = "thread";
    config.continue_from_latest = true;
    config.input = json::object();
    config.input["messages"] = json::array({user_message(turn)});
    const std::size_t before = heap_in_use();
    const auto start = Clock::now();
    {
        RunResult result = agent.run(config);
        benchmark::DoNotOptimize(result);
    }
    const double seconds = seconds_since(start);
    return {seconds, static_cast<double>(heap_in_use()) - static_cast<double>(before)};
}

// The same turn without a store: the whole history, and the user's message, as input.
double turn_from_history(GraphEngine& agent, const json& history, int turn) {
    RunConfig config;
    config.input = json::object();
    json messages = history;
    messages.push_back(user_message(turn));
    config.input["messages"] = messages;
    const auto start = Clock::now();
    RunResult result = agent.run(config);
    const double seconds = seconds_since(start);
    benchmark::DoNotOptimize(result);
    return seconds;
}

void ReactThread(benchmark::State& bench) {
    constexpr int kSamples = 20;
    for (auto _ : bench) {
        auto store = std::make_shared<InMemoryCheckpointStore>();
        auto agent = make_agent();
        agent->set_checkpoint_store(store);
        auto plain = make_agent();
        int turn = 1;
        for (; turn < 10; ++turn) checkpointed_turn(*agent, turn);
        std::vector<double> heap_at_10;
        for (int sample = 0; sample < kSamples; ++sample, ++turn) {
            heap_at_10.push_back(checkpointed_turn(*agent, turn).heap_added);
        }
        for (; turn < 1000; ++turn) checkpointed_turn(*agent, turn);
        std::vector<double> heap_at_1000, time_at_1000, time_without_store;
        for (int sample = 0; sample < kSamples; ++sample, ++turn) {
            const json history = (*agent->get_state("thread"))["channels"]["messages"]["value"];
            time_without_store.push_back(turn_from_history(*plain, history, turn));
            const Turn measured = checkpointed_turn(*agent, turn);
            heap_at_1000.push_back(measured.heap_added);
            time_at_1000.push_back(measured.seconds);
        }
        const std::size_t state_text = agent->get_state("thread")->dump(-1).size();
        // The heap the store holds, found by dropping it.
        const std::size_t with_store = heap_in_use();
        agent->set_checkpoint_store(nullptr);
        store.reset();
        const double store_heap = static_cast<double>(with_store - heap_in_use());
        bench.counters["turn_us_at_1000"] = median(time_at_1000) * 1e6;
        bench.counters["turn_us_without_store"] = median(time_without_store) * 1e6;
        bench.counters["time_ratio"] = median(time_at_1000) / median(time_without_store);
        bench.counters["heap_per_turn_at_10"] = median(heap_at_10);
        bench.counters["heap_per_turn_at_1000"] = median(heap_at_1000);
        bench.counters["heap_ratio"] = median(heap_at_1000) / median(heap_at_10);
        bench.counters["state_text"] = static_cast<double>(state_text);
        bench.counters["store_per_state_text"] = store_heap / static_cast<double>(state_text);
    }
}
BENCHMARK(ReactThread)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kFewTurns = 100;
constexpr int kManyTurns = 10000;
constexpr int kMessagesPerTurn = 4;
constexpr std::size_t kMessageBytes = 100;

// Four messages of one turn, as one list written to "messages".
json turn_messages(int turn) {
    json messages = json::array();
    for (int m = 0; m < kMessagesPerTurn; ++m) {
        messages.push_back(message_of(turn * kMessagesPerTurn + m, kMessageBytes));
    }
    return messages;
}

// An engine of one node over "messages" (the built-in append) and "note" (overwrite), and a
// thread "thread" in its store whose every turn was saved as a step, as a run saves it.
struct EditedThread {
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    std::unique_ptr<GraphEngine> engine;

    // `messages` messages, saved four to a step.
    explicit EditedThread(int messages) {
        static std::once_flag once;
        std::call_once(once, [] {
            NodeFactory::instance().register_type(
                "thread_growth_noop", [](const std::string& name, const json&, const NodeContext&) {
                    return std::unique_ptr<GraphNode>(
                        std::make_unique<kestrune::bench::NoopNode>(name));
                });
        });
        json topology = kestrune::bench::chain_topology(1, "thread_growth_noop");
        topology["channels"] = json::parse(
            R"({"messages": {"type": "list", "reducer": "append"},
                "note": {"reducer": "overwrite", "initial": ""}})");
        engine = GraphEngine::compile(topology, NodeContext{}, store);
        GraphState state;
        engine->init_state(state);
        const CheckpointCoordinator coordinator(store, "thread");
        std::string parent;
        for (int step = 0; step * kMessagesPerTurn < messages; ++step) {
            state.write("messages", turn_messages(step));
            parent = coordinator.save_super_step(state, "n0", {"n0"}, CheckpointPhase::completed,
                                                 step, parent, {});
        }
    }
};

// The time of `call` and the heap it left behind.
template <class Call>
Turn measured(Call&& call) {
    const std::size_t before = heap_in_use();
    const auto start = Clock::now();
    call();
    const double seconds = seconds_since(start);
    return {seconds, static_cast<double>(heap_in_use()) - static_cast<double>(before)};
}

// Each sample measures `call` on the small thread, then on the large one, and the counters
// give medians and ratios: time_ratio, heap_ratio (large over small).
template <class Call>
void interleaved(benchmark::State& bench, EditedThread& small, EditedThread& large,
                 const char* small_name, const char* large_name, Call&& call) {
    constexpr int kSamples = 9;
    std::vector<double> time_small, time_large, heap_small, heap_large;
    for (int sample = 0; sample < kSamples; ++sample) {
        const Turn early = measured([&] { call(small, sample); });
        const Turn late = measured([&] { call(large, sample); });
        time_small.push_back(early.seconds);
        time_large.push_back(late.seconds);
        heap_small.push_back(early.heap_added);
        heap_large.push_back(late.heap_added);
    }
    bench.counters[std::string("us_at_") + small_name] = median(time_small) * 1e6;
    bench.counters[std::string("us_at_") + large_name] = median(time_large) * 1e6;
    bench.counters["time_ratio"] = median(time_large) / median(time_small);
    bench.counters[std::string("heap_at_") + small_name] = median(heap_small);
    bench.counters[std::string("heap_at_") + large_name] = median(heap_large);
    bench.counters["heap_ratio"] = median(heap_large) / median(heap_small);
}

void UpdateStateAppend(benchmark::State& bench) {
    for (auto _ : bench) {
        EditedThread small(kFewTurns * kMessagesPerTurn);
        EditedThread large(kManyTurns * kMessagesPerTurn);
        interleaved(bench, small, large, "100", "10000", [](EditedThread& thread, int sample) {
            json values = json::object();
            values["messages"] = json::array({message_of(sample, kMessageBytes)});
            thread.engine->update_state("thread", values, "");
        });
    }
}
BENCHMARK(UpdateStateAppend)->Iterations(1)->Unit(benchmark::kMillisecond);

void UpdateStateSideChannel(benchmark::State& bench) {
    for (auto _ : bench) {
        EditedThread small(100);
        EditedThread large(10000);
        interleaved(bench, small, large, "100", "10000", [](EditedThread& thread, int sample) {
            std::string note = "note " + std::to_string(sample) + " ";
            note.resize(28, 'n');  // 30 bytes of compact text
            json values = json::object();
            values["note"] = note;
            thread.engine->update_state("thread", values, "");
        });
    }
}
BENCHMARK(UpdateStateSideChannel)->Iterations(1)->Unit(benchmark::kMillisecond);

void ForkLatest(benchmark::State& bench) {
    for (auto _ : bench) {
        EditedThread small(kFewTurns * kMessagesPerTurn);
        EditedThread large(kManyTurns * kMessagesPerTurn);
        interleaved(bench, small, large, "100", "10000", [](EditedThread& thread, int sample) {
            const std::string fork =
                thread.engine->fork("thread", "fork " + std::to_string(sample), "");
            benchmark::DoNotOptimize(fork);
        });
    }
}
BENCHMARK(ForkLatest)->Iterations(1)->Unit(benchmark::kMillisecond);

// A human edit (one message appended through update_state) before every turn of a ReAct
// thread: the heap that a turn and its edit leave behind, at turn 500 over turn 50.
void EditBeforeEveryTurn(benchmark::State& bench) {
    constexpr int kSamples = 20;
    for (auto _ : bench) {
        auto store = std::make_shared<InMemoryCheckpointStore>();
        auto agent = make_agent();
        agent->set_checkpoint_store(store);
        const auto edited_turn = [&](int turn) {
            json values = json::object();
            values["messages"] = json::array({user_message(-turn)});
            return measured([&] {
                agent->update_state("thread", values, "");
                checkpointed_turn(*agent, turn);
            });
        };
        checkpointed_turn(*agent, 0);
        int turn = 1;
        for (; turn < 50 - kSamples / 2; ++turn) edited_turn(turn);
        std::vector<double> heap_at_50;
        for (int sample = 0; sample < kSamples; ++sample, ++turn) {
            heap_at_50.push_back(edited_turn(turn).heap_added);
        }
        for (; turn < 500 - kSamples / 2; ++turn) edited_turn(turn);
        std::vector<double> heap_at_500;
        for (int sample = 0; sample < kSamples; ++sample, ++turn) {
            heap_at_500.push_back(edited_turn(turn).heap_added);
        }
        bench.counters["heap_at_50"] = median(heap_at_50);
        bench.counters["heap_at_500"] = median(heap_at_500);
        bench.counters["heap_ratio"] = median(heap_at_500) / median(heap_at_50);
    }
}
BENCHMARK(EditBeforeEveryTurn)->Iterations(1)->Unit(benchmark::kMillisecond);

// An application's reducer that appends by returning a new list: what the built-in append
// does, but opaque to the library.
json own_append(const json& current, const json& incoming) {
    json merged = current;
    for (const json& element : incoming) merged.push_back(element);
    return merged;
}

// A run resumed on a thread of `turns` turns whose "messages" merges through own_append.
struct OwnReducerThread {
    SavedThread thread;
    explicit OwnReducerThread(int turns) {
        thread.state().init_channel("messages", ReducerType::append, builtin("append"),
                                    json::array());
        for (int step = 0; step < turns; ++step) {
            thread.state().write("messages", turn_messages(step));
            thread.save(step);
        }
        // The channel as the application declares it; its value and version as loaded.
        const json saved = thread.state().serialize();
        thread.state().init_channel("messages", ReducerType::custom, own_append, json::array());
        thread.state().restore(saved);
    }
};

void CustomAppendReducer(benchmark::State& bench) {
    constexpr int kSamples = 9;
    for (auto _ : bench) {
        OwnReducerThread small(kFewTurns);
        OwnReducerThread large(kManyTurns);
        std::vector<double> write_small, write_large, save_small, save_large;
        int step = kManyTurns;
        for (int sample = 0; sample < kSamples; ++sample, ++step) {
            for (OwnReducerThread* thread : {&small, &large}) {
                const json messages = turn_messages(step);
                const Turn write =
                    measured([&] { thread->thread.state().write("messages", messages); });
                const Turn save = measured([&] { thread->thread.save(step); });
                (thread == &small ? write_small : write_large).push_back(write.seconds);
                (thread == &small ? save_small : save_large).push_back(save.seconds);
            }
        }
        bench.counters["save_us_at_100"] = median(save_small) * 1e6;
        bench.counters["save_us_at_10000"] = median(save_large) * 1e6;
        bench.counters["save_ratio"] = median(save_large) / median(save_small);
        bench.counters["write_us_at_10000"] = median(write_large) * 1e6;
        bench.counters["save_over_write"] = median(save_large) / median(write_large);
    }
}
BENCHMARK(CustomAppendReducer)->Iterations(1)->Unit(benchmark::kMillisecond);

// The longest save of another thread, into the same store, while delete_thread deletes a
// thread of `checkpoints` checkpoints.
double longest_save_beside_delete(int checkpoints) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    {
        GraphState state;
        state.init_channel("n", ReducerType::overwrite, builtin("overwrite"), json(0));
        const CheckpointCoordinator coordinator(store, "deleted");
        std::string parent;
        for (int step = 0; step < checkpoints; ++step) {
            state.write("n", json(step));
            parent = coordinator.save_super_step(state, "node", {"node"},
                                                 CheckpointPhase::completed, step, parent, {});
        }
    }
    std::atomic<bool> deleting{false};
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread saver([&] {
        GraphState state;
        state.init_channel("n", ReducerType::overwrite, builtin("overwrite"), json(0));
        const CheckpointCoordinator coordinator(store, "other");
        std::string parent;
        for (int step = 0; !done.load(); ++step) {
            state.write("n", json(step));
            const bool during = deleting.load();
            const auto start = Clock::now();
            parent = coordinator.save_super_step(state, "node", {"node"},
                                                 CheckpointPhase::completed, step, parent, {});
            const double seconds = seconds_since(start);
            if (during || deleting.load()) longest = std::max(longest, seconds);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    deleting = true;
    store->delete_thread("deleted");
    deleting = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    saver.join();
    return longest;
}

void DeleteBesideSaves(benchmark::State& bench) {
    constexpr int kSamples = 3;
    for (auto _ : bench) {
        std::vector<double> at_10k, at_100k;
        for (int sample = 0; sample < kSamples; ++sample) {
            at_10k.push_back(longest_save_beside_delete(10000));
            at_100k.push_back(longest_save_beside_delete(100000));
        }
        bench.counters["longest_save_us_at_10000"] = median(at_10k) * 1e6;
        bench.counters["longest_save_us_at_100000"] = median(at_100k) * 1e6;
        bench.counters["ratio"] = median(at_100k) / median(at_10k);
    }
}
BENCHMARK(DeleteBesideSaves)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
