#include <kestrune/core/provider.hpp>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/detail/twin_default_guard.hpp>
#include <kestrune/core/run_sync.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    std::exception_ptr callback_error;  // the first exception of on_token, set on the strand
    // The cancel token of the worker's parameters: a child of the caller's, cancelled too when
    // the awaiting side stops wanting the reply. Set before the worker starts; owned by the
    // worker's copy of the parameters alone, so that it lives exactly as long as that copy.
    std::weak_ptr<graph::CancelToken> worker_token;
    std::atomic<bool> abandoned{false};  // the awaiting coroutine was cancelled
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

// Tells the worker, if it is still there, that its reply is no longer wanted.
void cancel_worker(const Shared& shared) {
    if (const std::shared_ptr<graph::CancelToken> token = shared.worker_token.lock())
        token->cancel();
}

// Runs on the strand. Hands one piece to on_token, unless the awaiting coroutine has been
// cancelled: from then on every piece is dropped. The first exception of on_token fails the
// call: it is kept for the awaiting coroutine, later pieces are dropped and the provider is
// told through its cancel token that the reply is no longer wanted.
void deliver_token(Shared& shared, const TokenCallback& on_token, const std::string& text) {
    if (shared.abandoned.load()) return;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.callback_error) return;
    }
    try {
        on_token(text);
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.callback_error = std::current_exception();
        }
        cancel_worker(shared);
    }
}

// Runs on the strand, so that testing `woken` and starting the wait cannot straddle the
// wake-up: a wake-up that came first is seen, a later one finds the wait to cancel. Nothing
// else ends the wait: it is bound to no cancellation slot.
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
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    // Nothing is started for a caller that has already given up.
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);

    const Strand strand = asio::make_strand(executor);
    auto shared = std::make_shared<Shared>();
    shared->strand.emplace(strand);
    shared->wake_timer.emplace(strand, asio::steady_timer::time_point::max());
    const Disconnect disconnect_on_exit{shared};

    CompletionParams worker_params = params;
    worker_params.cancel_token = params.cancel_token != nullptr
                                     ? params.cancel_token->create_child()
                                     : std::make_shared<graph::CancelToken>();
    shared->worker_token = worker_params.cancel_token;
    TokenCallback forward = [shared, on_token](const std::string& text) {
        if (!on_token) return;
        auto deliver = [shared, on_token, text] { deliver_token(*shared, on_token, text); };
        post_to_awaiting_side(*shared, std::move(deliver));
    };
    std::thread(run_worker, this, std::move(worker_params), std::move(forward), shared).detach();

    // A cancellation of the awaiting coroutine is passed on to the worker through its token,
    // and the worker's end is awaited all the same.
    asio::cancellation_slot slot = cancellation.slot();
    if (slot.is_connected()) {
        slot.assign([shared](asio::cancellation_type) {
            shared->abandoned.store(true);
            cancel_worker(*shared);
        });
    }
    auto unwatched = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto wait = asio::co_spawn(strand, wait_for_worker(shared), unwatched);
    co_await std::move(wait);
    if (slot.is_connected()) slot.clear();

    // All are moved out, so that the worker thread, which may drop the last share of `shared`
    // later, never destroys an exception this thread is about to rethrow.
    std::optional<ChatCompletion> result;
    std::exception_ptr error;
    std::exception_ptr callback_error;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        result = std::move(shared->result);
        error = std::move(shared->error);
        callback_error = std::move(shared->callback_error);
    }
    if (shared->abandoned.load()) throw asio::system_error(asio::error::operation_aborted);
    if (callback_error) std::rethrow_exception(callback_error);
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
