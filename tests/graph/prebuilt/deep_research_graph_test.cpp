#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/prebuilt/deep_research.hpp>

#include "deep_research_fixtures.hpp"

namespace kestrune::graph::deep_research_test {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string after_first_line(const std::string& text) {
    const std::size_t at = text.find('\n');
    return at == std::string::npos ? std::string() : text.substr(at + 1);
}

std::string user_text_after(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

ChatCompletion research_call(const std::string& id, const std::string& topic) {
    json arguments = json::object();
    arguments["research_topic"] = topic;
    return calls_reply({call(id, "conduct_research", arguments.dump(-1))});
}

// A model for the whole agent that answers by prompt and content, never by call order: the
// supervisor sends "topic A" and "topic B" out first, "topic C" after a review's follow-up,
// and completes once researchers have reported; each researcher searches once and then
// answers; the compression and the report pass what they were given on.
ChatCompletion research_world(const CompletionParams& params) {
    const std::string system = system_text(params);
    const ChatMessage& last = params.messages.back();
    if (starts_with(system, "You decide whether"))
        return text_reply("DECISION: ASK\nQUESTION: Which era?");
    if (starts_with(system, "You convert"))
        return text_reply("BRIEF: " + after_first_line(last.content));
    if (starts_with(system, "You are a lead research supervisor")) {
        if (last.role == "user" && starts_with(last.content, "[USER FOLLOW-UP")) {
            return research_call("c3", "topic C");
        }
        for (const ChatMessage& message : params.messages) {
            if (message.role == "tool")
                return calls_reply({call("done", "research_complete", "{}")});
        }
        ChatCompletion reply = research_call("c1", "topic A");
        reply.message.tool_calls.push_back(research_call("c2", "topic B").message.tool_calls[0]);
        return reply;
    }
    if (starts_with(system, "You are a focused researcher")) {
        const std::string topic = params.messages.at(1).content;
        if (last.role == "user") {
            json arguments = json::object();
            arguments["query"] = topic;
            return calls_reply({call("s", "web_search", arguments.dump(-1))});
        }
        return text_reply("finding on " + topic + " from " + last.content);
    }
    if (starts_with(system, "Compress raw research notes")) {
        const std::string user_text = last.content;
        return text_reply("note: " + user_text.substr(7, user_text.find('\n') - 7));
    }
    if (starts_with(system, "You are a senior analyst")) {
        return text_reply("REPORT\n" + user_text_after(last.content, "## Collected findings\n"));
    }
    throw std::runtime_error("unexpected prompt");
}

std::string channel_text(const RunResult& result, const std::string& channel) {
    const json& output = result.output;
    return output["channels"][channel]["value"].dump(-1);
}

std::string channel_names(const RunResult& result) {
    std::string names;
    const json& output = result.output;
    for (auto it = output["channels"].begin(); it != output["channels"].end(); ++it) {
        names += it.key() + ";";
    }
    return names;
}

std::string trace(const RunResult& result) {
    std::string text;
    for (const std::string& node : result.execution_trace) text += node + ";";
    return text;
}

// Meets the other researcher's search before answering, so that the test fails instead of
// passing when the two researchers do not run at the same time.
class RendezvousSearch : public Tool {
  public:
    ToolDefinition get_definition() const override {
        return {"web_search", "search", json::object()};
    }
    std::string get_name() const override { return "web_search"; }

    std::string execute(const json& arguments) override {
        std::unique_lock<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        ++arrived_;
        met_.notify_all();
        // A guard, not a timing assertion: without a second researcher this would wait forever.
        if (!met_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= 2; })) {
            missed_ = true;
        }
        return "results for " + json_value_or(arguments, "query", std::string());
    }

    bool missed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return missed_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable met_;
    int arrived_ = 0;
    bool missed_ = false;
    std::set<std::thread::id> threads_;
};

struct Agent {
    explicit Agent(DeepResearchConfig config, ScriptedModel::Script script = research_world,
                   std::unique_ptr<Tool> search = nullptr)
        : model(std::make_shared<ScriptedModel>(std::move(script))) {
        std::vector<std::unique_ptr<Tool>> tools;
        if (!search)
            search = std::make_unique<FakeTool>("web_search", [](const json& arguments) {
                return "results for " + json_value_or(arguments, "query", std::string());
            });
        tool = search.get();
        tools.push_back(std::move(search));
        config.model = "research-model";
        engine = create_deep_research_graph(model, std::move(tools), config);
        for (const char* node : {"supervisor", "researcher", "final_report"}) {
            engine->set_node_retry_policy(node, RetryPolicy{});
        }
    }

    RunResult ask(const std::string& question, const std::string& thread_id = "") {
        RunConfig run;
        run.thread_id = thread_id;
        run.input = json::object();
        run.input["user_query"] = question;
        return engine->run(run);
    }

    std::vector<std::string> supervisor_requests() const {
        std::vector<std::string> described;
        for (const CompletionParams& request : model->requests()) {
            if (!starts_with(system_text(request), "You are a lead research supervisor")) continue;
            std::string text;
            for (std::size_t i = 1; i < request.messages.size(); ++i) {
                text += request.messages[i].role + ":" + request.messages[i].content.substr(0, 24) +
                        "|";
            }
            described.push_back(text);
        }
        return described;
    }

    std::shared_ptr<ScriptedModel> model;
    Tool* tool = nullptr;
    std::unique_ptr<GraphEngine> engine;
};

DeepResearchConfig plain_config() {
    DeepResearchConfig config;
    config.max_supervisor_iterations = 3;
    config.max_concurrent_researchers = 3;
    config.max_researcher_iterations = 3;
    return config;
}

const std::string kFinding = "### Finding ";
const std::string kDash = " \xE2\x80\x94 ";

TEST(DeepResearchGraphTest, TwoResearchersRunTogetherOnThePoolAndReportInCallOrder) {
    auto rendezvous = std::make_unique<RendezvousSearch>();
    RendezvousSearch* search = rendezvous.get();
    Agent agent(plain_config(), research_world, std::move(rendezvous));
    const RunResult result = agent.ask("Q");

    EXPECT_FALSE(search->missed()) << "the two researchers did not run at the same time";
    EXPECT_EQ(search->threads().size(), 2u);
    EXPECT_EQ(search->threads().count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(trace(result),
              "brief;supervisor;dispatch;researcher[send];researcher[send];supervisor;dispatch;"
              "final_report;");
    EXPECT_EQ(channel_names(result),
              "current_call_id;current_topic;final_report;raw_notes;research_brief;"
              "supervisor_iterations;supervisor_messages;user_query;");
    EXPECT_EQ(channel_text(result, "raw_notes"),
              "[{\"topic\":\"topic A\",\"call_id\":\"c1\",\"summary\":\"note: topic A\"},"
              "{\"topic\":\"topic B\",\"call_id\":\"c2\",\"summary\":\"note: topic B\"}]");
    EXPECT_EQ(channel_text(result, "final_report"),
              json("REPORT\n" + kFinding + "1" + kDash + "topic A\nnote: topic A\n\n" + kFinding +
                   "2" + kDash + "topic B\nnote: topic B\n\n")
                  .dump(-1));
    // Several Sends keep their inputs out of the run's state.
    EXPECT_EQ(channel_text(result, "current_topic"), "null");
    EXPECT_EQ(
        agent.supervisor_requests(),
        (std::vector<std::string>{
            "user:BRIEF: Q|", "assistant:|tool:note: topic A|tool:note: topic B|user:BRIEF: Q|"}));
    EXPECT_EQ(channel_text(result, "supervisor_iterations"), "2");
    EXPECT_FALSE(result.output.contains("final_response"));
}

TEST(DeepResearchGraphTest, ClarificationAndReviewPauseAndResume) {
    DeepResearchConfig config = plain_config();
    config.enable_clarification = true;
    config.enable_human_review = true;
    Agent agent(config);
    agent.engine->set_checkpoint_store(std::make_shared<InMemoryCheckpointStore>());

    const RunResult asked = agent.ask("Q", "t1");
    const std::string question =
        "Clarification needed before research begins.\n\nQUESTION: Which era?\n\nResume with "
        "the user's answer to continue.";
    ASSERT_TRUE(asked.interrupted);
    EXPECT_EQ(asked.interrupt_node, question);
    EXPECT_EQ(asked.interrupt_value["reason"].get<std::string>(), question);
    EXPECT_EQ(trace(asked), "");

    const GraphEventCallback no_events;
    const RunResult reviewed = agent.engine->resume("t1", json("the 1990s"), no_events);
    ASSERT_TRUE(reviewed.interrupted);
    const std::string first_report = "REPORT\n" + kFinding + "1" + kDash +
                                     "topic A\nnote: topic A\n\n" + kFinding + "2" + kDash +
                                     "topic B\nnote: topic B\n\n";
    EXPECT_EQ(reviewed.interrupt_node,
              "Awaiting human review of the report. Resume with 'approve' to finalize, or pass any "
              "other text as feedback to trigger another research round.\n\n--- REPORT ---\n" +
                  first_report);
    EXPECT_EQ(channel_text(reviewed, "user_query"),
              json("Q\n\n[user clarification]\nthe 1990s").dump(-1));
    EXPECT_EQ(channel_text(reviewed, "messages"), "[]");

    const RunResult again = agent.engine->resume("t1", json("Please add topic C"), no_events);
    ASSERT_TRUE(again.interrupted);
    EXPECT_EQ(trace(again),
              "human_review;supervisor;dispatch;researcher[send];supervisor;dispatch;"
              "final_report;");
    EXPECT_NE(again.interrupt_node.find(kFinding + "3" + kDash + "topic C\nnote: topic C"),
              std::string::npos);

    const RunResult approved = agent.engine->resume("t1", json(" Approve "), no_events);
    EXPECT_FALSE(approved.interrupted);
    EXPECT_EQ(trace(approved), "human_review;");
    EXPECT_EQ(channel_text(approved, "messages"), "[]");
    EXPECT_EQ(channel_text(approved, "supervisor_iterations"), "2");

    // The follow-up round starts a fresh budget and replaces the brief with the feedback.
    const std::vector<std::string> supervisor = agent.supervisor_requests();
    ASSERT_EQ(supervisor.size(), 4u);
    EXPECT_EQ(supervisor[0], "user:BRIEF: Q\n\n[user clarific|");
    EXPECT_TRUE(supervisor[2].ends_with("|tool:acknowledged|user:[USER FOLLOW-UP after re|"))
        << supervisor[2];
    EXPECT_EQ(supervisor[2].find("BRIEF"), std::string::npos);
    EXPECT_EQ(supervisor[3].find("BRIEF"), std::string::npos);
}

TEST(DeepResearchGraphTest, SupervisorThatStopsCallingToolsGetsNoRoundAnsweredTwice) {
    Agent agent(plain_config(), [](const CompletionParams& params) {
        const bool reported = std::any_of(params.messages.begin(), params.messages.end(),
                                          [](const ChatMessage& m) { return m.role == "tool"; });
        if (starts_with(system_text(params), "You are a lead research supervisor") && reported) {
            return text_reply("Enough research.");
        }
        return research_world(params);
    });
    const RunResult result = agent.ask("Q");
    EXPECT_EQ(trace(result),
              "brief;supervisor;dispatch;researcher[send];researcher[send];supervisor;dispatch;"
              "final_report;");
    EXPECT_EQ(json::parse(channel_text(result, "raw_notes")).size(), 2u);
    // The supervisor's reply, one report per researcher, the supervisor's last reply: no
    // answer of the dispatch node repeats an old call id.
    EXPECT_EQ(json::parse(channel_text(result, "supervisor_messages")).size(), 4u);
}

TEST(DeepResearchGraphTest, SpentBudgetEndsWithTheReportWithoutFindings) {
    DeepResearchConfig config = plain_config();
    config.max_supervisor_iterations = 1;
    Agent agent(config);
    const RunResult result = agent.ask("Q");
    EXPECT_EQ(trace(result), "brief;supervisor;dispatch;final_report;");
    EXPECT_NE(channel_text(result, "final_report").find("No researcher findings were collected."),
              std::string::npos);
    EXPECT_EQ(channel_text(result, "raw_notes"), "[]");
}

TEST(DeepResearchGraphTest, ResearcherThatFailsForGoodFailsTheRunAndKeepsNoNote) {
    Agent agent(plain_config(), [](const CompletionParams& params) -> ChatCompletion {
        if (starts_with(system_text(params), "You are a focused researcher") &&
            params.messages.at(1).content == "topic B") {
            throw std::runtime_error("researcher model down");
        }
        return research_world(params);
    });
    agent.engine->set_checkpoint_store(std::make_shared<InMemoryCheckpointStore>());
    EXPECT_EQ(outcome_of([&] {
                  agent.ask("Q", "t2");
                  return NodeResult{};
              }),
              "std::runtime_error: researcher model down");
    const std::optional<json> state = agent.engine->get_state("t2");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["channels"]["raw_notes"]["value"].dump(-1), "[]");
    EXPECT_EQ((*state)["channels"]["supervisor_messages"]["value"].size(), 1u);
}

TEST(DeepResearchGraphTest, BuilderSettingsAndOwnership) {
    DeepResearchConfig config = plain_config();
    config.enable_clarification = true;
    config.enable_human_review = true;

    bool destroyed = false;
    class Sentinel : public FakeTool {
      public:
        explicit Sentinel(bool& destroyed)
            : FakeTool("web_search", [](const json&) { return ""; }), destroyed_(destroyed) {}
        ~Sentinel() override { destroyed_ = true; }

      private:
        bool& destroyed_;
    };
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<Sentinel>(destroyed));
    auto engine = create_deep_research_graph(nullptr, std::move(tools), config);
    // A second build registers nothing new and builds the same graph.
    auto twin = create_deep_research_graph(nullptr, {}, config);

    for (const char* node : {"supervisor", "researcher", "final_report"}) {
        const RetryPolicy policy = engine->get_retry_policy(node);
        EXPECT_EQ(policy.max_retries, 2) << node;
        EXPECT_EQ(policy.initial_delay_ms, 15000) << node;
        EXPECT_FLOAT_EQ(policy.backoff_multiplier, 2.0f) << node;
        EXPECT_EQ(policy.max_delay_ms, 45000) << node;
        EXPECT_FLOAT_EQ(policy.jitter, 0.0f) << node;
    }
    EXPECT_EQ(engine->get_retry_policy("brief").max_retries, 0);

    // With no provider the clarification goes on unasked and the brief falls back to the
    // question; the supervisor's turn then fails.
    engine->set_node_retry_policy("supervisor", RetryPolicy{});
    RunConfig run;
    run.input = json::object();
    run.input["user_query"] = "Q";
    EXPECT_EQ(outcome_of([&] {
                  engine->run(run);
                  return NodeResult{};
              }),
              "std::runtime_error: node 'supervisor' has no provider");
    run.max_steps = 2;
    const RunResult stopped = engine->run(run);
    EXPECT_EQ(channel_names(stopped),
              "current_call_id;current_topic;final_report;messages;raw_notes;research_brief;"
              "supervisor_iterations;supervisor_messages;user_query;");
    EXPECT_EQ(trace(stopped), "clarify;brief;");
    EXPECT_EQ(channel_text(stopped, "research_brief"), "\"Q\"");
    EXPECT_EQ(trace(twin->run(run)), "clarify;brief;");

    EXPECT_FALSE(destroyed);
    engine.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace kestrune::graph::deep_research_test
