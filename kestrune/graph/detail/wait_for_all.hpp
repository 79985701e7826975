#pragma once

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
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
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

template <class T, class Handler>
struct State {
    State(std::size_t count, Handler h)
        : outcomes(count),
          signals(new asio::cancellation_signal[count]),
          handler(std::move(h)),
          remaining(count) {}

    std::vector<BranchOutcome<T>> outcomes;  // each written only by its own branch
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::optional<Handler> handler;
    std::atomic<std::size_t> remaining;
};

template <class T, class Handler>
void finish(const std::shared_ptr<State<T, Handler>>& state) {
    Handler handler = std::move(*state->handler);
    state->handler.reset();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(state->outcomes));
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
        // The count is set before the first spawn: a branch that never suspends has finished
        // inside its own co_spawn.
        auto state = std::make_shared<State<T, H>>(count, H(std::forward<Handler>(handler)));
        auto slot = asio::get_associated_cancellation_slot(*state->handler);
        if (slot.is_connected()) {
            slot.assign([state](asio::cancellation_type type) {
                for (std::size_t i = 0; i < state->outcomes.size(); ++i)
                    state->signals[i].emit(type);
            });
        }
        for (std::size_t i = 0; i < count; ++i) {
            auto completion = [state, i](std::exception_ptr error, T value) {
                state->outcomes[i].error = std::move(error);
                state->outcomes[i].value = std::move(value);
                if (state->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(state);
            };
            asio::co_spawn(branch_executor, std::move(branches[i]),
                           asio::bind_cancellation_slot(state->signals[i].slot(),
                                                        asio::bind_executor(home, completion)));
        }
    }
};

}  // namespace join

// Starts every branch at once on `branch_executor`, in list order, and completes when all of
// them have ended, with one outcome per branch indexed by its position, never by completion
// order. A failing branch does not cancel its siblings; the caller judges the outcomes.
//
// Each factory is a callable returning asio::awaitable<T> (T default-constructible); it is
// moved into the spawned coroutine and called there, so its captures live as long as the
// branch. Branch completions run on the awaiting coroutine's executor, which therefore resumes
// there; with a multi-threaded awaiting executor they may arrive concurrently. Zero branches
// complete through a post, with no outcomes. Bind the returned awaitable to a local and await
// that: g++ 12 has mishandled temporaries with destructors inside co_await expressions.
//
// A cancellation delivered through the awaiting coroutine's cancellation slot is emitted on
// every branch's slot from the cancelling thread. Cancellation signals are not thread-safe, so
// cancel only from the thread that runs the branches; the library's own synchronous runs never
// emit one.
template <class Factory>
asio::awaitable<std::vector<BranchOutcome<branch_value_t<Factory>>>> wait_for_all(
    asio::any_io_executor branch_executor, std::vector<Factory> branches) {
    using Signature = void(std::vector<BranchOutcome<branch_value_t<Factory>>>);
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        join::Initiation{}, asio::use_awaitable, std::move(branch_executor), std::move(branches));
}

}  // namespace kestrune::graph::detail
