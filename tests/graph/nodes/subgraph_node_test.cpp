/*
 * Tests for the subgraph node: an outer graph whose one node "sub" runs an inner graph, given
 * inline or as a file path, is compiled, run, and its outer channels, streamed events or thrown
 * messages are compared with fixed texts. The helpers build outer topologies as strings, compile
 * them with the script node type registered, and wrap a JSON input in a RunConfig. The
 * DefinitionFiles fixture gives each file-writing test an empty folder of its own. The cases cover
 * the input and output maps, event forwarding, the inner step budget and cancellation, definition
 * files that cannot be used, nesting limits, and how the factory reads maps.
 */
#include <kestrune/graph/nodes/subgraph_node.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/node_factory.hpp>
#include "graph/engine_fixtures.hpp"
#include "graph/failure_text.hpp"

namespace kestrune::graph {
namespace {

using engine_fixtures::channel_values;
using engine_fixtures::EventRecorder;
using failure_text::thrown_message;

// The inner graph: "inner" logs its name and copies channel "in" to channel "out".
const std::string kInner = R"({
  "channels": {"in": {}, "out": {}, "log": {"reducer": "append"}},
  "nodes": {"inner": {"type": "engine_script", "log": "log", "echo": ["in", "out"]}},
  "edges": [{"from": "__start__", "to": "inner"}, {"from": "inner", "to": "__end__"}]})";

// An outer graph whose one node "sub" is a subgraph with the given configuration members.
std::string outer_topology(
    const std::string& sub_config,
    const std::string& channels = R"("question": {}, "answer": {}, "log": {"reducer": "append"})") {
    // The configuration is spliced into the node object right after its "type" member, so it must
    // be comma-separated members with no trailing comma. For example, `"definition": {}` gives
    // `"sub": {"type": "subgraph", "definition": {}}`.
    return R"({"channels": {)" + channels + R"(},
      "nodes": {"sub": {"type": "subgraph", )" +
           sub_config + R"(}},
      "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "__end__"}]})";
}

std::unique_ptr<GraphEngine> compile_outer(const std::string& topology) {
    // Registered on every compile, so any test can use "engine_script" nodes in inner definitions
    // without setup of its own.
    engine_fixtures::register_script_node();
    return GraphEngine::compile(json::parse(topology), NodeContext{}, nullptr);
}

RunConfig input_config(const std::string& input) {
    RunConfig config;
    config.input = json::parse(input);
    return config;
}

// A folder of its own for each test that writes definition files.
class DefinitionFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel test processes and the tests of one
        // process out of each other's folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("kestrune_subgraph_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a previous run left behind, so a stale pipe or file cannot change a
        // case.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (folder_ / name).string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path) << text;
        return path;
    }
    // Builds a path without creating anything, for the missing file, the pipe and the folder that
    // the tests make themselves.
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    std::filesystem::path folder_;
};

// In the first two cases "log" is not in the output map, so whatever the inner node logs never
// reaches the outer state and the outer "log" stays [].
TEST(SubgraphNodeTest, MapsCarryChannelsInAndOut) {
    struct Case {
        std::string label;
        std::string maps;
        std::string outcome;  // the outer channels after the run
    };
    const std::vector<Case> cases = {
        {"both maps", R"("input_map": {"question": "in"}, "output_map": {"out": "answer"})",
         R"(answer="why?";log=[];question="why?")"},
        {"an input map naming a channel the outer state lacks",
         R"("input_map": {"missing": "in"}, "output_map": {"out": "answer"})",
         R"(answer=null;log=[];question="why?")"},
        {"an output map naming an inner channel the result lacks",
         R"("input_map": {"question": "in"}, "output_map": {"nothing": "answer", "log": "log"})",
         R"(answer=null;log=["inner"];question="why?")"},
    };
    // Each case compiles a fresh engine, so no state carries over from one case to the next.
    for (const Case& c : cases) {
        auto engine = compile_outer(outer_topology(R"("definition": )" + kInner + ", " + c.maps));
        const RunResult result = engine->run(input_config(R"({"question": "why?"})"));
        EXPECT_EQ(channel_values(result.output), c.outcome) << c.label;
    }
}

TEST(SubgraphNodeTest, WithoutMapsEveryChannelCrossesAndAppendListsRepeat) {
    // The inner graph sees every outer channel under its own name, and every inner channel is
    // written back: "log" arrives holding the outer entry, so the outer list holds it twice.
    auto engine = compile_outer(outer_topology(
        R"("definition": )" + kInner, R"("in": {}, "out": {}, "log": {"reducer": "append"})"));
    // Traced: the outer "log" is ["outer"] and the inner run starts from it, so the inner node
    // makes it ["outer","inner"]. Writing that back through the append reducer onto ["outer"]
    // gives ["outer","outer","inner"].
    const RunResult result = engine->run(input_config(R"({"in": 1, "log": ["outer"]})"));
    EXPECT_EQ(channel_values(result.output), R"(in=1;log=["outer","outer","inner"];out=1)");
}

// The unknown target is not rejected at compile time. It fails only when the inner result is
// written back during the run, and the message lists the outer channels in sorted order.
TEST(SubgraphNodeTest, AnOutputChannelTheOuterGraphLacksFailsTheRun) {
    auto engine = compile_outer(
        outer_topology(R"("definition": )" + kInner + R"(, "output_map": {"out": "nowhere"})"));
    EXPECT_EQ(thrown_message([&] { engine->run(input_config("{}")); }),
              "Write to unknown channel: 'nowhere'. Declared channels: answer, log, question. "
              "Channel names are case-sensitive; add it to the graph definition's \"channels\" "
              "block before writing. See docs/troubleshooting.md \"Write to unknown channel\".");
}

TEST(SubgraphNodeTest, InnerEventsReachTheOuterCallbackUnfilteredBetweenTheOuterOnes) {
    auto engine = compile_outer(
        outer_topology(R"("definition": )" + kInner +
                       R"(, "input_map": {"question": "in"}, "output_map": {"out": "answer"})"));
    EventRecorder recorder;
    RunConfig config = input_config(R"({"question": "q"})");
    config.stream_mode = StreamMode::lifecycle;  // the inner run streams everything regardless
    engine->run_stream(config, recorder.callback());
    std::vector<std::string> lines = recorder.lines();
    // Guarantees that front(), back() and the slice between them are valid before they are used.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "node_start sub null");
    EXPECT_EQ(lines.back(), "node_end sub null");
    // Everything between the outer node's start and end events comes from the inner run.
    const std::vector<std::string> inner(lines.begin() + 1, lines.end() - 1);
    // The final state event shows the inner versions: writing the input "in" takes version 1, and
    // the node's writes to "log" and "out" take 2 and 3, so the global version is 3.
    EXPECT_EQ(inner,
              (std::vector<std::string>{
                  "node_start inner null",
                  R"(state_update inner {"channel":"log","value":"inner"})",
                  R"(state_update inner {"channel":"out","value":"q"})",
                  "node_end inner null",
                  R"(state_update __state__ {"channels":{"in":{"value":"q","version":1},)"
                  R"("log":{"value":["inner"],"version":2},"out":{"value":"q","version":3}},)"
                  R"("global_version":3})",
              }));
}

// The inner cycle never reaches "__end__", so only the inner run's own step limit ends it.
TEST(SubgraphNodeTest, TheInnerRunHasItsOwnBudgetAndTheOuterToken) {
    // An inner cycle runs its 50 steps and ends without error.
    const std::string cycle = R"({"channels": {"n": {"initial": 0}},
      "nodes": {"loop": {"type": "engine_script", "increment": "n"}},
      "edges": [{"from": "__start__", "to": "loop"}, {"from": "loop", "to": "loop"}]})";
    auto engine = compile_outer(outer_topology(
        R"("definition": )" + cycle + R"(, "output_map": {"n": "count"})", R"("count": {})"));
    RunConfig config;
    // One outer step is enough for the single node "sub"; the inner run does not inherit this
    // limit.
    config.max_steps = 1;
    // "n" starts at 0 and each of the 50 inner steps adds one, so "count" ends at 50.
    EXPECT_EQ(channel_values(engine->run(config).output), "count=50");

    // A token cancelled inside the inner run stops it at its next step.
    const std::string cancelling = R"({"channels": {},
      "nodes": {"stop": {"type": "engine_script", "cancel": true}},
      "edges": [{"from": "__start__", "to": "stop"}, {"from": "stop", "to": "stop"}]})";
    auto cancelled = compile_outer(outer_topology(R"("definition": )" + cancelling, R"("x": {})"));
    // The same config is reused with a fresh token. The inner "stop" node cancels it, so the inner
    // run sees the outer token and the CancelledException reaches the outer caller.
    config.cancel_token = std::make_shared<CancelToken>();
    EXPECT_THROW(cancelled->run(config), CancelledException);
}

TEST_F(DefinitionFiles, ADefinitionFileIsCompiledOnce) {
    const std::string file = write("inner.json", kInner);
    auto engine = compile_outer(outer_topology(R"("definition": ")" + file +
                                               R"(", "input_map": {"question": "in"},)"
                                               R"( "output_map": {"out": "answer"})"));
    // If the file were read again at run time, this run would fail with "cannot open file".
    std::filesystem::remove(file);  // runs use the engine compiled with the outer graph
    const RunResult result = engine->run(input_config(R"({"question": "from a file"})"));
    EXPECT_EQ(channel_values(result.output),
              R"(answer="from a file";log=[];question="from a file")");
}

TEST_F(DefinitionFiles, BadDefinitionsFailTheOuterCompile) {
    const std::string sub = "subgraph node 'sub': ";
    // Truncated JSON; it is checked at the end because it raises json::parse_error rather than a
    // message.
    write("bad.json", "{\"channels\": ");
    // A pipe opened for reading waits for a writer. This and /dev/zero are why each case compiles
    // on a thread with a timeout.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    std::filesystem::create_directories(path("folder"));
    // a.json includes b.json includes c.json includes a.json again.
    auto including = [&](const std::string& next) {
        // Each included file is itself a whole outer topology, whose "sub" node names the next
        // file.
        return outer_topology(R"("definition": ")" + path(next) + "\"", R"("x": {})");
    };
    write("a.json", including("b.json"));
    write("b.json", including("c.json"));
    write("c.json", including("a.json"));

    struct Case {
        std::string label;
        std::string config;
        std::string outcome;
    };
    // In the long-path case the path in the message is cut to its first 200 bytes, followed by
    // "...[N more bytes]", where N is the full length minus 200. The map case's message comes from
    // the JSON accessor, without the node prefix.
    const std::vector<Case> cases = {
        {"no definition", R"("input_map": {})", sub + "missing 'definition' field"},
        {"a missing file", R"("definition": ")" + path("none.json") + "\"",
         sub + "cannot open file: " + path("none.json")},
        {"a folder", R"("definition": ")" + path("folder") + "\"",
         sub + "cannot open file: " + path("folder")},
        {"a named pipe", R"("definition": ")" + path("pipe") + "\"",
         sub + "cannot open file: " + path("pipe")},
        {"a device", R"("definition": "/dev/zero")", sub + "cannot open file: /dev/zero"},
        {"a file that includes itself through two others",
         R"("definition": ")" + path("a.json") + "\"",
         sub + "recursive definition: " + path("a.json")},
        {"a missing file with a long path",
         R"("definition": ")" + path(std::string(250, 'p')) + "\"",
         sub + "cannot open file: " + path(std::string(250, 'p')).substr(0, 200) + "...[" +
             std::to_string(path(std::string(250, 'p')).size() - 200) + " more bytes]"},
        {"a map value that is not a string", R"("definition": {}, "input_map": {"a": 1})",
         "json::get<string>: not a string"},
    };
    for (const Case& c : cases) {
        // Compile on another thread, so that a hang fails the case instead of stalling the run.
        auto outcome = std::make_shared<std::promise<std::string>>();
        std::future<std::string> done = outcome->get_future();
        const std::string topology = outer_topology(c.config, R"("x": {})");
        std::thread([outcome, topology] {
            outcome->set_value(thrown_message([&] { compile_outer(topology); }));
        }).detach();
        // A hang ends the test here; the detached thread is left running.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.label;
        EXPECT_EQ(done.get(), c.outcome) << c.label;
    }
    EXPECT_THROW(compile_outer(outer_topology(R"("definition": ")" + path("bad.json") + "\"")),
                 json::parse_error);
}

// `levels` subgraphs, each the only node of the definition around it.
std::string nested_inline(int levels) {
    // For example, levels = 2 gives
    // {"nodes":{"s":{"type":"subgraph","definition":{"nodes":{"s":{"type":"subgraph","definition":{}}}}}}},
    // and levels = 0 gives the empty graph "{}".
    std::string topology = "{}";
    for (int i = 0; i < levels; ++i) {
        topology = R"({"nodes":{"s":{"type":"subgraph","definition":)" + topology + "}}}";
    }
    return topology;
}

TEST(SubgraphNodeTest, NestingDeeperThan64LevelsFailsTheCompile) {
    const std::string too_deep = "subgraph node 's': subgraphs nested deeper than 64 levels";
    struct Case {
        std::string label;
        int levels;
        std::string outcome;
    };
    // The deepest case comes first: a failed compile leaves no nesting counted.
    const std::vector<Case> cases = {
        {"3000 levels", 3000, too_deep},
        {"65 levels", 65, too_deep},
        {"64 levels", 64, "(nothing thrown)"},
    };
    for (const Case& c : cases) {
        const json topology = json::parse(nested_inline(c.levels));
        // Calls compile directly; these topologies hold no script nodes, so nothing needs
        // registering.
        EXPECT_EQ(thrown_message([&] { GraphEngine::compile(topology, NodeContext{}, nullptr); }),
                  c.outcome)
            << c.label;
    }
}

TEST_F(DefinitionFiles, NestingThroughFilesIsBoundedToo) {
    // level-k.json holds a subgraph defined by level-(k+1).json; the last one is empty.
    const int files = 70;
    // level-70.json is the empty graph that ends the chain.
    write("level-" + std::to_string(files) + ".json", "{}");
    for (int k = files - 1; k >= 0; --k) {
        write("level-" + std::to_string(k) + ".json",
              R"({"nodes":{"s":{"type":"subgraph","definition":")" +
                  path("level-" + std::to_string(k + 1) + ".json") + "\"}}}");
    }
    auto from_file = [&](int k) {
        return json::parse(R"({"nodes":{"s":{"type":"subgraph","definition":")" +
                           path("level-" + std::to_string(k) + ".json") + "\"}}}");
    };
    // One inline subgraph plus the 70 files level-0 to level-69 that each hold one: 1 + 70 = 71
    // levels.
    const json too_deep = from_file(0);          // 71 levels
    // from_file(7) gives 1 + (70 - 7) = 64 levels, exactly the limit, so it must compile.
    const json deepest = from_file(files - 63);  // 64 levels
    EXPECT_EQ(thrown_message([&] { GraphEngine::compile(too_deep, NodeContext{}, nullptr); }),
              "subgraph node 's': subgraphs nested deeper than 64 levels");
    EXPECT_EQ(thrown_message([&] { GraphEngine::compile(deepest, NodeContext{}, nullptr); }),
              "(nothing thrown)");
}

TEST(SubgraphNodeTest, FactoryReadsMapsLeniently) {
    struct Case {
        std::string label;
        std::string map;
        std::string outcome;  // the input map as "outer>inner,..."
    };
    const std::vector<Case> cases = {
        {"an object, a repeated key keeps the last", R"({"a": "x", "b": "y", "a": "z"})",
         "a>z,b>y"},
        {"a list gives one entry under the empty key", R"(["x", "y"])", ">y"},
        {"a scalar gives nothing", "7", ""},
        {"null gives nothing", "null", ""},
    };
    for (const Case& c : cases) {
        // A null definition is accepted by create, so these cases exercise only the reading of the
        // maps.
        const json config = json::parse(R"({"definition": null, "input_map": )" + c.map + "}");
        auto node = NodeFactory::instance().create("subgraph", "sub", config, NodeContext{});
        // A reference dynamic_cast throws std::bad_cast if the factory built some other node type.
        const auto& subgraph = dynamic_cast<const SubgraphNode&>(*node);
        std::string described;
        // The list case keys every element under the empty key, and the last element wins, which
        // gives ">y".
        for (const auto& [outer, inner] : subgraph.input_map) {
            described += (described.empty() ? "" : ",") + outer + ">" + inner;
        }
        EXPECT_EQ(described, c.outcome) << c.label;
        // No "output_map" member is given, so it stays empty in every case.
        EXPECT_TRUE(subgraph.output_map.empty()) << c.label;
    }
}

}  // namespace
}  // namespace kestrune::graph
