#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/cancelled_exception.hpp>

#include <kestrune/core/export.hpp>

namespace kestrune {

namespace detail {

template <class T>
using RunSyncSlot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

// Awaits `awaitable`, storing its value or its exception; lets nothing escape.
template <class T>
asio::awaitable<void> run_sync_body(asio::awaitable<T> awaitable, RunSyncSlot<T>& result,
                                    std::exception_ptr& error) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(awaitable);
        } else {
            T value = co_await std::move(awaitable);
            result.emplace(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
}

// The child token through which run_sync watches the caller's token. Releasing it
// clears its executor under the token's lock first, so that a parent cancelled
// later on another thread cannot post into the private loop once it is gone.
class KESTRUNE_API RunSyncChild {
  public:
    explicit RunSyncChild(graph::CancelToken& parent) : child_(parent.create_child()) {}
    RunSyncChild(const RunSyncChild&) = delete;
    RunSyncChild& operator=(const RunSyncChild&) = delete;
    ~RunSyncChild() { release(); }

    void bind(asio::io_context& loop) {
        child_->bind_executor(asio::any_io_executor(loop.get_executor()));
    }
    asio::cancellation_signal& signal() { return child_->signal; }

    void release() noexcept {
        if (!child_) return;
        {
            std::lock_guard<std::mutex> lock(child_->executor_mutex);
            child_->executor = asio::any_io_executor();
        }
        child_.reset();
    }

  private:
    std::shared_ptr<graph::CancelToken> child_;
};

}  // namespace detail

// Drives `awaitable` to completion on a private event loop run by the calling
// thread and returns its value, or rethrows its exception unchanged.
//
// With a `token` (borrowed for the call): throws graph::CancelledException
// ("run_sync entry") without starting the awaitable when it is already cancelled;
// cancelling it during the call cancels the awaited operation, and any failure
// while it is cancelled is reported as graph::CancelledException ("run_sync inner
// abort"). A normal result is returned even if the token was cancelled meanwhile.
//
// Blocks the calling thread, and any event loop it drives, for the whole call; the
// awaited work must not need such a loop to make progress.
template <class T>
T run_sync(asio::awaitable<T> awaitable, graph::CancelToken* token = nullptr) {
    if (token != nullptr && token->is_cancelled()) {
        throw graph::CancelledException("run_sync entry");
    }

    asio::io_context loop;
    detail::RunSyncSlot<T> result;
    std::exception_ptr error;
    auto body = detail::run_sync_body(std::move(awaitable), result, error);
    // The spawn reports a failure of its own when a cancellation reaches it before
    // the body has started; keep it, so that no call ends with an empty result.
    auto record_failure = [&error](std::exception_ptr e) {
        if (e) error = std::move(e);
    };

    std::optional<detail::RunSyncChild> child;
    if (token != nullptr) {
        child.emplace(*token);
        child->bind(loop);
        asio::co_spawn(loop, std::move(body),
                       asio::bind_cancellation_slot(child->signal().slot(), record_failure));
    } else {
        asio::co_spawn(loop, std::move(body), record_failure);
    }

    std::error_code ec;
    loop.run(ec);
    if (ec) throw std::system_error(ec);

    if (child) {
        if (error && token->is_cancelled()) {
            throw graph::CancelledException("run_sync inner abort");
        }
        child->release();
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace kestrune

namespace kestrune::graph {
using kestrune::run_sync;
}  // namespace kestrune::graph
