#include <kestrune/core/provider.hpp>

#include <kestrune/core/detail/twin_default_guard.hpp>
#include <kestrune/core/run_sync.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kestrune {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

constexpr detail::TwinOperation kComplete{"Provider", "complete", "complete_async"};

// What the default complete_stream_async shares between the awaiting coroutine and its worker
// thread. The worker reaches the awaiting side only through `strand`, under `mutex`; the
// awaiting side empties `strand` and `wake_timer` before it lets go of its event loop. So the
// worker never posts into a loop that is gone and never destroys an object of it.
struct Shared {
    std::mutex mutex;
    std::optional<Strand> strand;
    std::optional<asio::steady_timer> wake_timer;  // waited on and cancelled on the strand
    bool woken = false;                            // set on the strand with the outcome stored
    std::optional<ChatCompletion> result;
    std::exception_ptr error;
};

// Cuts the worker's route to the awaiting side.
void disconnect(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.wake_timer.reset();
    shared.strand.reset();
}

// Queues f on the strand, behind everything queued before; drops it when the awaiting side
// has gone.
template <class F>
void post_to_awaiting_side(Shared& shared, F&& f) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.strand) asio::post(*shared.strand, std::forward<F>(f));
}

void run_worker(Provider* provider, const CompletionParams& params, const TokenCallback& forward,
                const std::shared_ptr<Shared>& shared) {
    std::optional<ChatCompletion> reply;
    std::exception_ptr error;
    try {
        reply = provider->complete_stream(params, forward);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(reply);
        shared->error = std::move(error);  // this thread keeps no share of it
    }
    auto wake_up = [shared] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->woken = true;
        if (shared->wake_timer) shared->wake_timer->cancel();
    };
    post_to_awaiting_side(*shared, std::move(wake_up));
}

// Runs on the strand, so that testing `woken` and starting the wait cannot straddle the
// wake-up: a wake-up that came first is seen, a later one finds the wait to cancel.
asio::awaitable<void> wait_for_worker(std::shared_ptr<Shared> shared) {
    asio::steady_timer* timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->woken) co_return;
        timer = &*shared->wake_timer;
    }
    asio::error_code ec;
    auto until_woken = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer->async_wait(until_woken);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->woken) throw asio::system_error(asio::error::operation_aborted);
}

// Disconnects when the awaiting coroutine lets go.
struct Disconnect {
    std::shared_ptr<Shared> shared;
    ~Disconnect() { disconnect(*shared); }
};

}  // namespace

ChatCompletion Provider::complete(const CompletionParams& params) {
    const detail::TwinDefaultGuard guard(this, kComplete, detail::TwinForm::sync);
    return run_sync(complete_async(params), params.cancel_token.get());
}

asio::awaitable<ChatCompletion> Provider::complete_async(const CompletionParams& params) {
    const detail::TwinDefaultGuard guard(this, kComplete, detail::TwinForm::async);
    co_return complete(params);
}

ChatCompletion Provider::complete_stream(const CompletionParams& params,
                                         const TokenCallback& on_token) {
    ChatCompletion reply = complete(params);
    if (on_token && !reply.message.content.empty()) on_token(reply.message.content);
    return reply;
}

asio::awaitable<ChatCompletion> Provider::complete_stream_async(const CompletionParams& params,
                                                                const TokenCallback& on_token) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Strand strand = asio::make_strand(executor);
    auto shared = std::make_shared<Shared>();
    shared->strand.emplace(strand);
    shared->wake_timer.emplace(strand, asio::steady_timer::time_point::max());
    const Disconnect disconnect_on_exit{shared};

    TokenCallback forward = [shared, on_token](const std::string& text) {
        if (!on_token) return;
        // A failing callback escapes the loop's run, and the loop may be destroyed next:
        // disconnect first, so that the worker cannot post into it meanwhile.
        auto deliver = [shared, on_token, text] {
            try {
                on_token(text);
            } catch (...) {
                disconnect(*shared);
                throw;
            }
        };
        post_to_awaiting_side(*shared, std::move(deliver));
    };
    std::thread(run_worker, this, params, std::move(forward), shared).detach();

    auto wait = asio::co_spawn(strand, wait_for_worker(shared), asio::use_awaitable);
    co_await std::move(wait);

    // Both are moved out, so that the worker thread, which may drop the last share of
    // `shared` later, never destroys the exception this thread is about to rethrow.
    std::optional<ChatCompletion> result;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        result = std::move(shared->result);
        error = std::move(shared->error);
    }
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

asio::awaitable<ChatCompletion> Provider::invoke(const CompletionParams& params,
                                                 TokenCallback on_token) {
    if (on_token) {
        auto streamed = complete_stream_async(params, on_token);
        co_return co_await std::move(streamed);
    }
    auto completed = complete_async(params);
    co_return co_await std::move(completed);
}

}  // namespace kestrune
