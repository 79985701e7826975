// The public records of the graph runtime, built in the designated-initialiser form the docs use.
// Each member has a default, so naming only some members draws no missing-initialiser warning:
// the warning is an error here, whatever the build's own flags.
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_coordinator.hpp>
#include <kestrune/graph/compiled_graph.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/graph/node_context.hpp>
#include <kestrune/graph/node_result.hpp>
#include <kestrune/graph/pending_write.hpp>
#include <kestrune/graph/prebuilt/deep_research.hpp>
#include <kestrune/graph/retry_policy.hpp>
#include <kestrune/graph/run_config.hpp>
#include <kestrune/graph/store.hpp>

#include <gtest/gtest.h>

#pragma GCC diagnostic error "-Wmissing-field-initializers"

namespace kestrune::graph {
namespace {

// Designated initialisers must name members in their declaration order, so moving a member of any
// record used here breaks this test at compile time; each block below then reads members left
// unnamed.
TEST(DesignatedInitialisersTest, MembersNotNamedTakeTheirDefaults) {
    // Members left out keep the documented defaults: 50 steps, no cancel token, and a fresh run
    // rather than a continuation.
    const RunConfig config{.thread_id = "t1", .input = json::parse(R"({"n": 1})")};
    EXPECT_EQ(config.max_steps, 50);
    EXPECT_EQ(config.cancel_token, nullptr);
    EXPECT_FALSE(config.continue_from_latest);

    const RunResult result{.interrupted = true};
    EXPECT_TRUE(result.output.is_null());
    EXPECT_TRUE(result.execution_trace.empty());

    // A run context's store stays null, and a retry policy's first delay is 100 ms unless it is
    // named.
    const RunContext context{.step = 3};
    EXPECT_EQ(context.store, nullptr);
    const RetryPolicy policy{.max_retries = 2};
    EXPECT_EQ(policy.initial_delay_ms, 100);

    const GraphEvent event{.node = "a"};
    EXPECT_TRUE(event.data.is_null());
    // The inner braces build the first pending write with only its channel named, so its value
    // stays null.
    const NodeResult node_result{.writes = {{.channel = "c"}}};
    EXPECT_TRUE(node_result.writes[0].value.is_null());
    EXPECT_FALSE(node_result.command.has_value());
    const Command command{.goto_node = "b"};
    EXPECT_TRUE(command.updates.empty());
    const Send send{.target_node = "w"};
    EXPECT_TRUE(send.input.is_null());
    const NodeContext node_context{.model = "m"};
    EXPECT_EQ(node_context.provider, nullptr);

    // An edge named only by its source has an empty target, and a conditional edge starts with no
    // routes.
    const ChannelDef channel{.name = "notes"};
    EXPECT_TRUE(channel.initial.is_null());
    const Edge edge{.from = "a"};
    EXPECT_EQ(edge.to, "");
    const ConditionalEdge branch{.from = "a", .condition = "c"};
    EXPECT_TRUE(branch.routes.empty());

    // The prebuilt research configuration defaults to no model and four supervisor iterations.
    const Checkpoint checkpoint{.id = "c1", .thread_id = "t1"};
    EXPECT_TRUE(checkpoint.next_nodes.empty());
    const PendingWrite write{.task_id = "x"};
    EXPECT_TRUE(write.writes.is_null());
    const ResumeContext resume{.found = true};
    EXPECT_TRUE(resume.replay.empty());
    const StoreItem item{.key = "k"};
    EXPECT_TRUE(item.ns.empty());
    const DeepResearchConfig research{.enable_human_review = true};
    EXPECT_EQ(research.model, "");
    EXPECT_EQ(research.max_supervisor_iterations, 4);
}

}  // namespace
}  // namespace kestrune::graph
