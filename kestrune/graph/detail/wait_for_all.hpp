#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrune::graph::detail {

// How one branch of a join ended: `error` is null when it succeeded, and `value` then holds
// what it returned (a default-constructed value otherwise).
template <class T>
struct BranchOutcome {
    std::exception_ptr error;
    T value{};
};

// The value type of the awaitable a branch factory returns.
template <class Factory>
using branch_value_t = typename std::invoke_result_t<Factory&>::value_type;

namespace join {

// The executor of a runner that runs away from the awaiting executor: a strand, so that a
// cancellation can be handed to the runner on its own strand, never raced against it. The type
// is the join's own, so that a join started inside such a runner (a branch fanning out again)
// recognises it and spreads its own branches over the executor beneath.
struct RunnerExecutor : asio::any_io_executor {
    explicit RunnerExecutor(asio::any_io_executor inner)
        : asio::any_io_executor(std::move(inner)) {}
};
using RunnerStrand = asio::strand<RunnerExecutor>;

// Whether `executor` is a runner's strand. The type is compared first: asio 1.22's
// any_io_executor::target<T>() casts to T whatever the target's type.
inline bool is_runner_strand(const asio::any_io_executor& executor) {
    return executor.target_type() == typeid(RunnerStrand);
}

// Where the branches of a join started on `executor` run: beneath a runner's strand, or there.
inline asio::any_io_executor spread_executor(asio::any_io_executor executor) {
    if (is_runner_strand(executor)) return executor.target<RunnerStrand>()->get_inner_executor();
    return executor;
}

template <class T, class Handler, class Factory>
struct State {
    State(std::vector<Factory> factories, Handler h, asio::any_io_executor home_work)
        : branches(std::move(factories)),
          outcomes(branches.size()),
          signals(new asio::cancellation_signal[branches.size()]),
          handler(std::move(h)),
          home(std::move(home_work)),
          remaining(branches.size()) {}

    std::vector<Factory> branches;           // each moved out by the runner that claims it
    std::vector<BranchOutcome<T>> outcomes;  // each written only by the runner that claimed it
    std::unique_ptr<asio::cancellation_signal[]> signals;  // one per runner
    // The strand of each runner started away from the awaiting executor; empty when every
    // runner runs on the awaiting executor. Fixed once the initiation has returned.
    std::vector<RunnerStrand> strands;
    std::size_t runners = 0;  // how many were started; fixed once the initiation has returned
    std::optional<Handler> handler;
    asio::any_io_executor home;        // tracks work on the awaiting executor until the join ends
    std::atomic<std::size_t> next{0};  // the next branch to claim
    std::atomic<std::size_t> remaining;
};

template <class T, class Handler, class Factory>
using StatePtr = std::shared_ptr<State<T, Handler, Factory>>;

// Runs on the awaiting executor, where the cancellation arrives. Runners on that executor are
// reached at once, as any operation awaited there would be. A runner on a strand elsewhere is
// reached through its strand, so the emission never races the runner's own use of its slot;
// each posted emission holds the state, and with it the signal, until it has run. A runner
// blocked in a branch takes the emission when that branch next suspends or ends.
template <class T, class Handler, class Factory>
void forward_cancellation(const StatePtr<T, Handler, Factory>& state,
                          asio::cancellation_type type) {
    if (state->strands.empty()) {
        for (std::size_t r = 0; r < state->runners; ++r) state->signals[r].emit(type);
        return;
    }
    for (std::size_t r = 0; r < state->runners; ++r) {
        asio::post(state->strands[r], [state, r, type] { state->signals[r].emit(type); });
    }
}

// Runs on the awaiting executor. The awaiting side lets go of the state before the handler
// resumes the awaiting coroutine: that may end the run, and with it the hold on the branch
// executor's pool, while the strands in the state still belong to that pool. Runners still
// ending on the pool keep the state alive there, and the pool's own shutdown waits for them.
template <class T, class Handler, class Factory>
void finish(StatePtr<T, Handler, Factory> state) {
    Handler handler = std::move(*state->handler);
    state->handler.reset();
    std::vector<BranchOutcome<T>> outcomes = std::move(state->outcomes);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();  // its handler holds the state too
    state.reset();
    std::move(handler)(std::move(outcomes));
}

// Records how branch `i` ended, on the thread where it ended. Only the last branch hands the
// join back to the awaiting executor, so that executor wakes once per join, not per branch.
// Deferred, never run in place: the last branch may end inside the initiation, and on the
// awaiting executor's own thread a deferral wakes no other thread.
template <class T, class Handler, class Factory>
void settle(const StatePtr<T, Handler, Factory>& state, std::size_t i, std::exception_ptr error,
            T value) {
    state->outcomes[i].error = std::move(error);
    state->outcomes[i].value = std::move(value);
    if (state->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const asio::any_io_executor home = std::move(state->home);
    // A copy the deferral owns, not a const capture, so that finish takes it over.
    asio::defer(home, [held = state]() mutable { finish(std::move(held)); });
}

// One branch; the factory, and so its captures, ends with it.
template <class Factory>
asio::awaitable<branch_value_t<Factory>> run_branch(Factory factory) {
    auto branch = factory();
    co_return co_await std::move(branch);
}

// Claims the branches not yet claimed, in list order, and runs them one after another until
// none is left: cheap branches all end on the first runner to reach a thread, while a runner
// busy with a long branch leaves the rest to the runners started after it.
template <class T, class Handler, class Factory>
asio::awaitable<void> run_branches(StatePtr<T, Handler, Factory> state) {
    // A resumption through the executor the runner already runs on costs no wait, but counts
    // as a switch: co_spawn then completes the runner in place instead of posting the
    // completion and waking a thread for nothing.
    auto resumed = asio::dispatch(asio::use_awaitable);
    co_await std::move(resumed);
    for (;;) {
        const std::size_t i = state->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= state->branches.size()) co_return;
        std::exception_ptr error;
        T value{};
        try {
            auto branch = run_branch(std::move(state->branches[i]));
            value = co_await std::move(branch);
        } catch (...) {
            error = std::current_exception();
        }
        settle(state, i, std::move(error), std::move(value));
    }
}

struct Initiation {
    template <class Handler, class Factory>
    void operator()(Handler&& handler, asio::any_io_executor branch_executor,
                    std::vector<Factory> branches) const {
        using T = branch_value_t<Factory>;
        using H = std::decay_t<Handler>;
        auto home = asio::get_associated_executor(handler);
        const std::size_t count = branches.size();
        if (count == 0) {
            // Never complete inside the initiation: the awaiting coroutine is still suspending.
            auto done = [h = H(std::forward<Handler>(handler))]() mutable {
                std::move(h)(std::vector<BranchOutcome<T>>{});
            };
            asio::post(home, std::move(done));
            return;
        }
        const asio::any_io_executor spread = spread_executor(std::move(branch_executor));
        const bool at_home = spread == home;
        auto state = std::make_shared<State<T, H, Factory>>(
            std::move(branches), H(std::forward<Handler>(handler)),
            asio::prefer(home, asio::execution::outstanding_work.tracked));
        if (!at_home) state->strands.reserve(count);
        // Installed before any runner starts: on an awaiting executor of several threads the
        // last branch may hand the handler back elsewhere while this loop still runs. The
        // forwarding reads the runners only when a cancellation comes, on the awaiting
        // executor, so after this initiation has returned.
        auto slot = asio::get_associated_cancellation_slot(*state->handler);
        if (slot.is_connected()) {
            slot.assign(
                [state](asio::cancellation_type type) { forward_cancellation(state, type); });
        }
        // Every runner starts here, from the awaiting thread: one woken from a busy pool thread
        // may wait for that thread's branch to end. Each hand-off to another thread costs the
        // caller a wake-up, so no runner starts once every branch has been claimed.
        for (std::size_t r = 0; r < count && state->next.load(std::memory_order_relaxed) < count;
             ++r) {
            // A runner fails on its own only when a cancellation stopped it before it began;
            // it then stands for one branch, which fails with that error.
            auto completion = [state](std::exception_ptr error) {
                if (!error) return;
                const std::size_t i = state->next.fetch_add(1, std::memory_order_relaxed);
                if (i < state->branches.size()) settle(state, i, std::move(error), T{});
            };
            auto bound = asio::bind_cancellation_slot(state->signals[r].slot(), completion);
            ++state->runners;
            if (at_home) {
                asio::co_spawn(spread, run_branches<T, H, Factory>(state), std::move(bound));
            } else {
                state->strands.emplace_back(RunnerExecutor(spread));
                asio::co_spawn(state->strands.back(), run_branches<T, H, Factory>(state),
                               std::move(bound));
            }
        }
    }
};

}  // namespace join

// Runs every branch on `branch_executor` and completes when all of them have ended, with one
// outcome per branch indexed by its position, never by completion order. A failing branch
// does not cancel its siblings; the caller judges the outcomes.
//
// Branches start in list order. The awaiting thread starts runner coroutines on the branch
// executor, one after another until every branch has been claimed; a runner claims the next
// branch not yet claimed as soon as its own has ended. Branches that block or take long thus
// run side by side, one runner each, while cheap ones may all end on the first runner and spare
// the wake-ups of the rest. On the awaiting executor itself every runner starts inside this call,
// running inline up to its first suspension. Elsewhere each runner runs on a strand of its own
// over the branch executor, so branches still run on several threads at once; a join started
// from inside such a runner (with the runner's executor as its branch executor) spreads its
// branches over the executor beneath the strand, not over the strand.
//
// Each factory is a callable returning asio::awaitable<T> (T default-constructible); the runner
// that claims it moves it into the branch's coroutine and calls it there, so its captures live
// as long as the branch. Each outcome is recorded on the thread where its branch ended, so
// several may be recorded at once; the last one hands the join back to the awaiting coroutine,
// which resumes on its own executor, through one deferral. While branches run, that executor
// counts as busy. By the time the awaiting coroutine resumes, nothing of the join is held on the
// awaiting side any more: what still refers to the branch executor (runners ending there) lives
// on that executor. Zero branches complete through a post, with no outcomes. Bind the returned
// awaitable to a local and await that: g++ 12 has mishandled temporaries with destructors
// inside co_await expressions.
//
// A cancellation delivered through the awaiting coroutine's cancellation slot reaches the
// branch each runner runs: directly on the awaiting executor, and through the runner's strand
// elsewhere, so it never touches a branch while a pool thread runs it. A branch awaiting an
// asio operation is woken at once; one that blocks its thread takes the cancellation when it
// next suspends. A cancelled runner fails every branch it claims afterwards. As for any asio
// operation, the cancellation must be emitted on the awaiting coroutine's executor, and that
// executor must run one handler at a time (one thread, or a strand).
template <class Factory>
asio::awaitable<std::vector<BranchOutcome<branch_value_t<Factory>>>> wait_for_all(
    asio::any_io_executor branch_executor, std::vector<Factory> branches) {
    using Signature = void(std::vector<BranchOutcome<branch_value_t<Factory>>>);
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        join::Initiation{}, asio::use_awaitable, std::move(branch_executor), std::move(branches));
}

}  // namespace kestrune::graph::detail
