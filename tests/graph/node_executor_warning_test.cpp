/*
 * Tests the one-time stderr warning that NodeExecutor prints when a fan-out wider than one runs
 * serially without a worker pool, and the environment variable that silences it. ScopedVariable
 * sets or unsets that variable for one test and restores the old value. stderr_of captures what an
 * action prints. FanOut builds an executor with two append nodes and runs either a two-node
 * parallel step or a batch of sends. The last test compiles whole engines around a subgraph node,
 * to check which inner fan-outs warn.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/node_executor.hpp>

#include "graph/engine_fixtures.hpp"
#include "graph/executor_fixtures.hpp"

namespace kestrune::graph {
namespace {

using executor_fixtures::Harness;
using executor_fixtures::kSuppressWarning;
using executor_fixtures::StepArgs;
using executor_fixtures::writes;

// The expected warning text for a given fan-out width, for example 2 for two ready nodes.
std::string warning(std::uint64_t width) {
    return "[kestrune] warning: fan-out of width " + std::to_string(width) +
           " is executing serially on a single thread because no engine-owned worker pool is "
           "installed (compile() default is set_worker_count(1)).\n"
           "    Call engine->set_worker_count_auto() or engine->set_worker_count(N) once after "
           "compile() and before run() to enable real parallel fan-out.\n"
           "    Suppress this warning with the environment variable "
           "KESTRUNE_SUPPRESS_FANOUT_WARNING=1.\n";
}

// Sets the variable (or unsets it for nothing) for one test and restores it afterwards.
class ScopedVariable {
  public:
    explicit ScopedVariable(const std::optional<std::string>& value) {
        // The current value, if any, is kept so that the destructor restores it. If the variable
        // was unset, saved_ stays empty and the destructor unsets it again.
        if (const char* old = std::getenv(kSuppressWarning)) saved_ = old;
        set(value);
    }
    ~ScopedVariable() { set(saved_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    // nullopt unsets the variable. Otherwise the overwrite flag 1 replaces any existing value.
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(kSuppressWarning, value->c_str(), 1);
        } else {
            ::unsetenv(kSuppressWarning);
        }
    }

  private:
    std::optional<std::string> saved_;
};

// What the executor writes to the standard error stream while `action` runs.
template <class Action>
std::string stderr_of(Action action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

class FanOut : public ::testing::Test {
  protected:
    void SetUp() override {
        harness.declare("x", "append");
        for (const char* name : {"a", "b"})
            harness.add(name, [name](const NodeInput&, int) {
                return writes({{"x", json(name)}});
            });
    }
    // Building again replaces the executor, and with it the record of whether it already warned.
    // The default of one thread installs no pool.
    NodeExecutor& fresh(std::size_t threads = 1) { return harness.build(threads, false, false); }
    void parallel_step() {
        auto state = harness.fresh_state();
        StepArgs args;
        const std::vector<std::string> ready{"a", "b"};
        run_sync(harness.executor->run_parallel_async(
            ready, 0, *state, args.replay, args.coordinator, args.checkpoint_id, args.barrier_state,
            args.just_ran, args.on_event, args.mode, args.context));
    }
    void sends(std::size_t count) {
        auto state = harness.fresh_state();
        StepArgs args;
        // Every send targets "a" with a null payload, so the fan-out width equals count.
        const std::vector<Send> list(count, Send{"a", json()});
        run_sync(harness.executor->run_sends_async(list, 0, *state, args.replay, args.coordinator,
                                                   args.checkpoint_id, args.just_ran, args.on_event,
                                                   args.mode, args.context));
    }

    Harness harness;
};

TEST_F(FanOut, TheWarningIsPrintedOncePerExecutor) {
    ScopedVariable unset(std::nullopt);
    fresh();
    // Only the first fan-out of an executor warns. The later step and the width-3 send batch below
    // stay silent.
    EXPECT_EQ(stderr_of([&] { parallel_step(); }), warning(2));
    EXPECT_EQ(stderr_of([&] { parallel_step(); }), "");
    EXPECT_EQ(stderr_of([&] { sends(3); }), "");
    fresh();  // as after set_worker_count(1): a new executor warns again
    // The rebuilt executor warns again, now with the send batch's width 3.
    EXPECT_EQ(stderr_of([&] { sends(3); }), warning(3));
}

TEST_F(FanOut, NarrowFanOutsAndPoolsNeverWarn) {
    ScopedVariable unset(std::nullopt);
    fresh();
    EXPECT_EQ(stderr_of([&] { sends(1); }), "");
    fresh(4);
    EXPECT_EQ(stderr_of([&] { parallel_step(); }), "");
    EXPECT_EQ(stderr_of([&] { sends(2); }), "");
    fresh();
    // A width-1 call prints nothing and does not use up the warning, since the next call with
    // width 7 still prints.
    EXPECT_EQ(stderr_of([&] { fresh().maybe_warn_serial_fanout(1); }), "");
    EXPECT_EQ(stderr_of([&] { harness.executor->maybe_warn_serial_fanout(7); }), warning(7));
}

TEST_F(FanOut, OnlyExactlyOneTrueOrYesSilenceTheWarning) {
    struct Case {
        std::optional<std::string> value;
        bool printed;
    };
    // Only the exact texts "1", "true" and "yes" silence the warning. Upper case, a leading space,
    // an empty value, "0" and an unset variable all print it.
    const std::vector<Case> cases = {{"1", false},   {"true", false}, {"yes", false},
                                     {"TRUE", true}, {"on", true},    {"", true},
                                     {" 1", true},   {"0", true},     {std::nullopt, true}};
    for (const Case& c : cases) {
        ScopedVariable variable(c.value);
        fresh();
        EXPECT_EQ(stderr_of([&] { parallel_step(); }), c.printed ? warning(2) : "")
            << (c.value ? "\"" + *c.value + "\"" : "unset");
    }
}

TEST_F(FanOut, ASuppressedFirstConsiderationSilencesTheExecutorForGood) {
    ScopedVariable variable(std::string("1"));
    fresh();
    EXPECT_EQ(stderr_of([&] { parallel_step(); }), "");
    // The executor decided on its first fan-out, so changing the variable to "0" afterwards does
    // not bring the warning back.
    ScopedVariable::set("0");
    EXPECT_EQ(stderr_of([&] { parallel_step(); }), "");
}

// A subgraph node's inner engine has no pool: whether its fan-out runs serially depends on
// where the node runs, and the warning must say so only where it does.
TEST(SubgraphFanOut, WarnsOnlyWhereTheInnerBranchesRunSerially) {
    using engine_fixtures::edge;
    using engine_fixtures::node;
    using engine_fixtures::topology;
    const std::string inner_nodes = topology(
        node("a") + "," + node("b") + "," + node("c"),
        edge("__start__", "a") + "," + edge("__start__", "b") + "," + edge("__start__", "c"));
    const std::string inner_sends =
        topology(node("f", R"("sends": [["w", {}], ["w", {}], ["w", {}]])") + "," + node("w"),
                 edge("__start__", "f"));
    // Wraps an inner topology as a subgraph node that maps inner channel n to outer channel n.
    const auto sub = [](const std::string& inner) {
        return R"("sub": {"type": "subgraph", "output_map": {"n": "n"}, "definition": )" + inner +
               "}";
    };
    // Both the subgraph and "other" start at __start__, so the outer step is a parallel step of
    // width 2.
    const auto beside_another = [&](const std::string& inner) {
        return topology(sub(inner) + "," + node("other"),
                        edge("__start__", "sub") + "," + edge("__start__", "other"));
    };
    const auto alone = [&](const std::string& inner) {
        return topology(sub(inner), edge("__start__", "sub"));
    };
    struct Case {
        std::string label;
        std::string outer;
        std::size_t workers;
        std::string printed;
    };
    // With one worker, the outer step warns at width 2 and the inner three branches then warn at
    // width 3. Alone in its step, the subgraph's three inner branches warn even with four workers.
    const std::vector<Case> cases = {
        {"a pooled parallel step spreads inner nodes over the pool", beside_another(inner_nodes), 4,
         ""},
        {"a pooled parallel step spreads inner sends over the pool", beside_another(inner_sends), 4,
         ""},
        {"without a pool both fan-outs are serial", beside_another(inner_nodes), 1,
         warning(2) + warning(3)},
        {"alone in its step the subgraph runs on the run's loop", alone(inner_nodes), 4,
         warning(3)},
        {"in a run without a pool inner sends are serial", alone(inner_sends), 1, warning(3)},
    };
    ScopedVariable unset(std::nullopt);
    for (const Case& c : cases) {
        auto engine = engine_fixtures::compile_text(c.outer);
        // The worker count is set after compile and before run, as the warning text asks.
        engine->set_worker_count(c.workers);
        EXPECT_EQ(stderr_of([&] { engine->run(RunConfig{}); }), c.printed) << c.label;
    }
}

}  // namespace
}  // namespace kestrune::graph
