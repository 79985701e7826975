#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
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
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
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

// Runners kept waiting for a thread, at most, while branches are left to claim: one by the
// runner the awaiting thread hands over, so that cheap branches wake one thread beside it,
// and two by every spare runner, so that long branches still spread over the threads quickly.
constexpr std::size_t kFirstSpareRunners = 1;
constexpr std::size_t kSpareRunners = 2;

template <class T, class Handler, class Factory>
struct State {
    State(std::vector<Factory> factories, Handler h, asio::any_io_executor home_executor,
          asio::any_io_executor runner_executor, bool start_all)
        : branches(std::move(factories)),
          outcomes(branches.size()),
          signals(new asio::cancellation_signal[branches.size()]),
          handler(std::move(h)),
          home(std::move(home_executor)),
          executor(std::move(runner_executor)),
          eager(start_all),
          remaining(branches.size()) {}

    std::vector<Factory> branches;
    std::vector<BranchOutcome<T>> outcomes;  // each written only by the runner that claimed it
    std::unique_ptr<asio::cancellation_signal[]> signals;  // one per runner
    std::optional<Handler> handler;
    asio::any_io_executor home;  // tracks work on the awaiting executor until the join ends
    const asio::any_io_executor executor;  // the branch executor
    const bool eager;                      // every runner started by the initiation
    std::atomic<std::size_t> next{0};      // the next branch to claim
    std::atomic<std::size_t> runners{0};   // started so far, at most one per branch
    std::atomic<std::size_t> pending{0};   // started but not yet on a thread of their own
    std::atomic<asio::cancellation_type> cancelled{asio::cancellation_type::none};
    std::atomic<std::size_t> remaining;
};

template <class T, class Handler, class Factory>
using StatePtr = std::shared_ptr<State<T, Handler, Factory>>;

// Runs on the awaiting executor.
template <class T, class Handler, class Factory>
void finish(const StatePtr<T, Handler, Factory>& state) {
    Handler handler = std::move(*state->handler);
    state->handler.reset();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(state->outcomes));
}

// Records the outcome of branch `i`; the last one hands the join back to the awaiting
// executor, never completing it in place (it may be inside the initiation).
template <class T, class Handler, class Factory>
void settle(const StatePtr<T, Handler, Factory>& state, std::size_t i, std::exception_ptr error,
            T value) {
    state->outcomes[i].error = std::move(error);
    state->outcomes[i].value = std::move(value);
    if (state->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const asio::any_io_executor home = std::move(state->home);
    asio::post(home, [state] { finish(state); });
}

template <class T, class Handler, class Factory>
bool start_runner(const StatePtr<T, Handler, Factory>& state, bool spare);

// Keeps up to `spares` runners waiting for a thread while branches are left to claim, so that
// a runner busy with a long branch never holds the others back.
template <class T, class Handler, class Factory>
void top_up(const StatePtr<T, Handler, Factory>& state, std::size_t spares) {
    const std::size_t count = state->branches.size();
    const std::size_t left = count - std::min(state->next.load(), count);
    while (state->pending.load() < std::min(left, spares)) {
        state->pending.fetch_add(1);
        if (!start_runner(state, true)) {
            state->pending.fetch_sub(1);
            return;
        }
    }
}

// A runner claims the branches not yet claimed, in list order, and awaits them one after
// another. Cheap branches are thus all done by the first runner a thread picks up, without
// waking a thread per branch. A spare runner, started inline by another runner, first moves
// to a thread of its own.
template <class T, class Handler, class Factory>
asio::awaitable<void> run_branches(StatePtr<T, Handler, Factory> state, bool spare,
                                   std::size_t runner) {
    // One resumption through the executor marks the runner as switched, so that co_spawn
    // completes it in place instead of posting the completion and waking a thread for nothing.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (spare) {
        co_await asio::post(asio::use_awaitable);
        state->pending.fetch_sub(1);
        // A cancellation that came before this runner had a slot still reaches it.
        const asio::cancellation_type cancelled = state->cancelled.load();
        if (cancelled != asio::cancellation_type::none) state->signals[runner].emit(cancelled);
    } else {
        co_await asio::dispatch(asio::use_awaitable);
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    for (;;) {
        const std::size_t i = state->next.fetch_add(1);
        if (i >= state->branches.size()) co_return;
        std::exception_ptr error;
        T value{};
        try {
            if (!state->eager) top_up(state, spare ? kSpareRunners : kFirstSpareRunners);
            auto branch = state->branches[i]();
            value = co_await std::move(branch);
        } catch (...) {
            error = std::current_exception();
        }
        settle(state, i, std::move(error), std::move(value));
    }
}

// Starts one more runner unless every branch has one already.
template <class T, class Handler, class Factory>
bool start_runner(const StatePtr<T, Handler, Factory>& state, bool spare) {
    const std::size_t runner = state->runners.fetch_add(1);
    if (runner >= state->branches.size()) return false;
    // A runner fails on its own only when a cancellation stopped it before it began. It may
    // be the only runner, and the same cancellation reaches every runner, so every branch not
    // yet claimed fails with that error.
    auto completion = [state, spare](std::exception_ptr error) {
        if (!error) return;
        if (spare) state->pending.fetch_sub(1);
        for (std::size_t i = state->next.fetch_add(1); i < state->branches.size();
             i = state->next.fetch_add(1)) {
            settle(state, i, error, T{});
        }
    };
    asio::co_spawn(state->executor, run_branches<T, Handler, Factory>(state, spare, runner),
                   asio::bind_cancellation_slot(state->signals[runner].slot(), completion));
    return true;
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
        // On the awaiting executor every runner starts here, in list order, and runs inline
        // up to its first suspension. Elsewhere one runner is handed over and the runners
        // start each other, so the awaiting thread wakes one thread, not one per branch.
        const bool eager = branch_executor == home;
        // The count is set before the first spawn: a branch that never suspends has ended
        // inside its runner's co_spawn.
        auto state = std::make_shared<State<T, H, Factory>>(
            std::move(branches), H(std::forward<Handler>(handler)),
            asio::prefer(home, asio::execution::outstanding_work.tracked),
            std::move(branch_executor), eager);
        auto slot = asio::get_associated_cancellation_slot(*state->handler);
        if (slot.is_connected()) {
            slot.assign([state](asio::cancellation_type type) {
                state->cancelled.store(type);
                for (std::size_t i = 0; i < state->outcomes.size(); ++i)
                    state->signals[i].emit(type);
            });
        }
        const std::size_t first = eager ? count : 1;
        for (std::size_t r = 0; r < first; ++r) start_runner(state, false);
    }
};

}  // namespace join

// Runs every branch on `branch_executor` and completes when all of them have ended, with one
// outcome per branch indexed by its position, never by completion order. A failing branch
// does not cancel its siblings; the caller judges the outcomes.
//
// Branches start in list order, each on a runner coroutine that goes on with the next branch
// not yet started once its own has ended. When the branch executor is the awaiting one, every
// branch starts inside this call, each running inline up to its first suspension. Otherwise
// the awaiting thread hands one runner over, and runners keep one or two more waiting for a
// thread while branches are left, so branches that block or take long still run side by side
// while cheap ones cost one hand-off for them all.
//
// Each factory is a callable returning asio::awaitable<T> (T default-constructible); the join
// keeps it, and so its captures, until every runner has ended, and calls it on the branch
// executor. The awaiting coroutine resumes on its own executor, through one post once the
// last branch has ended; while branches run, that executor counts as busy. Zero branches
// complete through a post, with no outcomes. Bind the returned awaitable to a local and await
// that: g++ 12 has mishandled temporaries with destructors inside co_await expressions.
//
// A cancellation delivered through the awaiting coroutine's cancellation slot is emitted on
// every runner's slot from the cancelling thread, and runners started later take it up.
// Cancellation signals are not thread-safe, so cancel only from the thread that runs the
// branches; the library's own synchronous runs never emit one.
template <class Factory>
asio::awaitable<std::vector<BranchOutcome<branch_value_t<Factory>>>> wait_for_all(
    asio::any_io_executor branch_executor, std::vector<Factory> branches) {
    using Signature = void(std::vector<BranchOutcome<branch_value_t<Factory>>>);
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        join::Initiation{}, asio::use_awaitable, std::move(branch_executor), std::move(branches));
}

}  // namespace kestrune::graph::detail
