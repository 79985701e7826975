/*
 * Checks the Provider base class, where a subclass overrides one entry point and the base supplies
 * complete, complete_async, complete_stream, complete_stream_async and invoke from it. Small fake
 * providers record how often and on which thread they ran, or block, fail or wait for cancellation
 * at chosen points. A streamed call runs the blocking form on a worker thread while the caller's
 * coroutine awaits it. Several tests step an io_context with run_one or poll, or hold the worker
 * on a future, to fix whether the worker ends before or after the wait begins, is cancelled or
 * sees its callback fail. The last test runs 2,000 calls on a thread pool.
 */
#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/run_sync.hpp>

#include <gtest/gtest.h>
#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrune::ChatCompletion;
using kestrune::CompletionParams;
using kestrune::Provider;
using kestrune::run_sync;
using kestrune::TokenCallback;
using kestrune::graph::CancelledException;
using kestrune::graph::CancelToken;

using Tokens = std::vector<std::string>;

// The fixed counts 3, 4 and 7 let the tests see that token counts survive every default path.
ChatCompletion reply_with(const std::string& content) {
    ChatCompletion reply;
    reply.message.role = "assistant";
    reply.message.content = content;
    reply.prompt_tokens = 3;
    reply.completion_tokens = 4;
    reply.total_tokens = 7;
    return reply;
}

// Remembers the thread of its last call and how often it was called.
struct CallRecord {
    // Both fields are atomic because note runs on worker threads while the test thread reads them.
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> thread;
    void note() {
        ++calls;
        thread = std::this_thread::get_id();
    }
};

// Implements the blocking form only; replies with its text followed by the model name.
class OnlyComplete : public Provider {
  public:
    explicit OnlyComplete(std::string text) : text_(std::move(text)) {}
    // The reply is the text followed by params.model, so "hello" with model "-m" gives "hello-m",
    // which shows the request reached this call.
    ChatCompletion complete(const CompletionParams& params) override {
        record.note();
        return reply_with(text_ + params.model);
    }
    std::string get_name() const override { return "only-complete"; }
    CallRecord record;

  private:
    std::string text_;
};

// Implements the awaitable form only.
class OnlyCompleteAsync : public Provider {
  public:
    explicit OnlyCompleteAsync(std::string text) : text_(std::move(text)) {}
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override {
        record.note();
        co_return reply_with(text_ + params.model);
    }
    std::string get_name() const override { return "only-complete-async"; }
    CallRecord record;

  private:
    std::string text_;
};

// Streams its pieces one by one; `before_last` runs before the last piece.
class Streaming : public Provider {
  public:
    explicit Streaming(Tokens pieces, std::function<void()> before_last = {})
        : pieces_(std::move(pieces)), before_last_(std::move(before_last)) {}
    // The joined pieces are the same content complete_stream returns, so both paths agree.
    ChatCompletion complete(const CompletionParams& params) override {
        return reply_with(joined() + params.model);
    }
    ChatCompletion complete_stream(const CompletionParams& params,
                                   const TokenCallback& on_token) override {
        record.note();
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            // before_last_ runs just before the last piece is offered, which lets a test hold the
            // worker between pieces.
            if (i + 1 == pieces_.size() && before_last_) before_last_();
            // An empty callback is skipped, so pieces are only offered when someone listens.
            if (on_token) on_token(pieces_[i]);
        }
        return reply_with(joined() + params.model);
    }
    std::string get_name() const override { return "streaming"; }
    CallRecord record;

  private:
    std::string joined() const {
        std::string all;
        for (const auto& piece : pieces_) all += piece;
        return all;
    }
    Tokens pieces_;
    std::function<void()> before_last_;
};

// Its streamed form always throws, to show how a failure on the worker reaches the awaiting side.
class FailingStream : public Provider {
  public:
    ChatCompletion complete(const CompletionParams&) override { return reply_with("unused"); }
    ChatCompletion complete_stream(const CompletionParams&, const TokenCallback&) override {
        throw std::runtime_error("model offline");
    }
    std::string get_name() const override { return "failing"; }
};

// A worker thread owns a copy of the request until it ends, and with it the copy's cancel
// token, a child of the request's own: once no child of `token()` is left, that copy is gone.
class WorkerEnd {
  public:
    std::shared_ptr<CancelToken> token() { return token_; }
    // If no child is registered yet, wait returns at once, so it must only be called after the
    // streamed call has made its copy of the request.
    void wait() {
        while (true) {
            {
                // The mutex is held while reading the children because the worker thread adds and
                // drops them.
                std::lock_guard<std::mutex> lock(token_->children_mutex);
                if (std::none_of(token_->children.begin(), token_->children.end(),
                                 [](const auto& child) { return !child.expired(); }))
                    return;
            }
            // Yielding between checks lets the worker thread run towards its end.
            std::this_thread::yield();
        }
    }

  private:
    std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();
};

// Streams as `body` says.
class StreamsBy : public Provider {
  public:
    using Body = std::function<ChatCompletion(const CompletionParams&, const TokenCallback&)>;
    explicit StreamsBy(Body body) : body_(std::move(body)) {}
    ChatCompletion complete(const CompletionParams&) override { return reply_with("unused"); }
    ChatCompletion complete_stream(const CompletionParams& params,
                                   const TokenCallback& on_token) override {
        return body_(params, on_token);
    }
    std::string get_name() const override { return "streams-by"; }

  private:
    Body body_;
};

// Blocks its thread until the request's token is cancelled.
void wait_for_cancel(const CompletionParams& params) {
    while (!params.cancel_token->is_cancelled()) std::this_thread::yield();
}

// One provider under test with the content every entry point must return for model "-m" and the
// tokens a callback must see.
struct TwinCase {
    const char* name;
    std::function<std::unique_ptr<Provider>()> make;
    std::string content;  // for the model "-m"
    Tokens streamed;
};

TEST(Provider, EveryEntryPointWorksFromOneImplementation) {
    // A provider that only answers in one piece is expected to stream its whole content as a
    // single token.
    const std::vector<TwinCase> cases = {
        {"complete only",
         [] { return std::make_unique<OnlyComplete>("hello"); },
         "hello-m",
         {"hello-m"}},
        {"complete_async only",
         [] { return std::make_unique<OnlyCompleteAsync>("hi"); },
         "hi-m",
         {"hi-m"}},
        {"complete_stream and complete",
         [] {
             return std::make_unique<Streaming>(Tokens{"a", "b", "c"});
         },
         "abc-m",
         {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = c.make();
        CompletionParams params;
        params.model = "-m";
        Tokens got;
        TokenCallback collect = [&got](const std::string& token) { got.push_back(token); };
        // An empty callback, which invoke takes as a request for a plain, unstreamed call.
        const TokenCallback none;

        EXPECT_EQ(provider->complete(params).message.content, c.content);
        EXPECT_EQ(run_sync(provider->complete_async(params)).message.content, c.content);
        EXPECT_EQ(run_sync(provider->invoke(params, none)).message.content, c.content);

        const ChatCompletion streamed = provider->complete_stream(params, collect);
        EXPECT_EQ(streamed.message.content, c.content);
        EXPECT_EQ(streamed.total_tokens, 7);
        EXPECT_EQ(got, c.streamed);

        // got is cleared before each streamed call so each call's tokens are checked alone.
        got.clear();
        EXPECT_EQ(run_sync(provider->complete_stream_async(params, collect)).message.content,
                  c.content);
        EXPECT_EQ(got, c.streamed);

        got.clear();
        const ChatCompletion invoked = run_sync(provider->invoke(params, collect));
        EXPECT_EQ(invoked.message.content, c.content);
        EXPECT_EQ(invoked.message.role, "assistant");
        EXPECT_EQ(invoked.prompt_tokens, 3);
        EXPECT_EQ(got, c.streamed);
    }
}

TEST(Provider, InvokeStreamsOnAWorkerThreadOnlyWithACallback) {
    OnlyComplete provider("text");
    CompletionParams params;
    Tokens got;
    TokenCallback collect = [&got](const std::string& token) { got.push_back(token); };

    // Without a callback, invoke runs complete on the thread that runs run_sync.
    run_sync(provider.invoke(params, {}));
    EXPECT_EQ(provider.record.thread.load(), std::this_thread::get_id());

    // With a callback, complete runs on another thread, and its reply is still offered as one
    // token.
    run_sync(provider.invoke(params, collect));
    EXPECT_NE(provider.record.thread.load(), std::this_thread::get_id());
    EXPECT_EQ(got, Tokens{"text"});
    EXPECT_EQ(provider.record.calls, 2);
}

TEST(Provider, EmptyContentIsNotStreamed) {
    OnlyComplete provider("");
    CompletionParams params;
    int tokens = 0;
    TokenCallback count = [&tokens](const std::string&) { ++tokens; };
    // Empty content is not offered as a token on either path, so tokens stays 0.
    EXPECT_EQ(run_sync(provider.invoke(params, count)).message.content, "");
    EXPECT_EQ(provider.complete_stream(params, count).message.content, "");
    EXPECT_EQ(tokens, 0);
}

TEST(Provider, StreamAsyncWithAnEmptyCallbackDeliversNothing) {
    Streaming provider({"x", "y"});
    CompletionParams params;
    const TokenCallback none;
    // An empty callback still runs complete_stream once, and the full joined content is returned.
    EXPECT_EQ(run_sync(provider.complete_stream_async(params, none)).message.content, "xy");
    EXPECT_EQ(provider.record.calls, 1);
}

TEST(Provider, CancelledTokenStopsCompleteBeforeTheAwaitableRuns) {
    OnlyCompleteAsync provider("never");
    CompletionParams params;
    params.cancel_token = std::make_shared<CancelToken>();
    // The token is cancelled before the call, so run_sync inside the default complete stops at its
    // entry and complete_async never runs, leaving calls at 0.
    params.cancel_token->cancel();
    const std::string entry = "kestrune: run cancelled \xE2\x80\x94 run_sync entry";

    try {
        provider.complete(params);
        ADD_FAILURE() << "no exception";
    } catch (const CancelledException& e) {
        EXPECT_EQ(std::string(e.what()), entry);
    }
    // On the worker thread of a streamed call, the same exception reaches the awaiting side.
    TokenCallback ignore = [](const std::string&) {};
    try {
        // Here the same check runs on the worker, and its exception is rethrown to the caller
        // unchanged.
        run_sync(provider.invoke(params, ignore));
        ADD_FAILURE() << "no exception";
    } catch (const CancelledException& e) {
        EXPECT_EQ(std::string(e.what()), entry);
    }
    EXPECT_EQ(provider.record.calls, 0);
}

TEST(Provider, WorkerFailureLeavesTheAwaitableUnchanged) {
    FailingStream provider;
    CompletionParams params;
    TokenCallback ignore = [](const std::string&) {};
    try {
        // The runtime_error from the worker reaches run_sync with its type and message intact.
        run_sync(provider.complete_stream_async(params, ignore));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "model offline");
    }
}

TEST(Provider, ReplyFinishedBeforeTheWaitIsStillDelivered) {
    Streaming provider({"a", "b", "c"});
    WorkerEnd worker;
    CompletionParams params;
    // The request carries WorkerEnd's token so the worker's copy registers a child that WorkerEnd
    // can watch.
    params.cancel_token = worker.token();
    Tokens log;
    TokenCallback on_token = [&log](const std::string& token) { log.push_back(token); };

    asio::io_context loop;
    asio::co_spawn(loop, provider.complete_stream_async(params, on_token),
                   [&log](std::exception_ptr error, ChatCompletion reply) {
                       EXPECT_FALSE(error);
                       log.push_back("reply " + reply.message.content);
                   });
    loop.run_one();  // the body: it copies the request, starts the worker and asks to wait
    // Blocks until the worker's copy of the request is gone, so the whole stream has finished
    // before the coroutine's wait is resumed.
    worker.wait();
    loop.run();
    // All tokens, and then the reply, must still arrive on the loop even though the worker ended
    // before the wait.
    EXPECT_EQ(log, (Tokens{"a", "b", "c", "reply abc"}));
}

TEST(Provider, ReplyFinishedAfterTheWaitBeganIsDelivered) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The worker blocks before its last piece until release is set, so the coroutine is already
    // waiting when the stream ends.
    Streaming provider({"a", "b", "c"}, [released] { released.wait(); });
    CompletionParams params;
    Tokens log;
    TokenCallback on_token = [&log](const std::string& token) { log.push_back(token); };

    asio::io_context loop;
    asio::co_spawn(loop, provider.complete_stream_async(params, on_token),
                   [&log](std::exception_ptr error, ChatCompletion reply) {
                       EXPECT_FALSE(error);
                       log.push_back("reply " + reply.message.content);
                   });
    loop.poll();  // runs until the awaiting coroutine waits
    // Lets the worker finish while the coroutine is suspended in its wait.
    release.set_value();
    loop.run();
    EXPECT_EQ(log, (Tokens{"a", "b", "c", "reply abc"}));
}

TEST(Provider, ACancelledWaitTellsTheWorkerAndEndsOnlyAfterIt) {
    // Both with and without a caller token the worker has its own token that the cancellation
    // reaches.
    for (const bool caller_token : {false, true}) {
        SCOPED_TRACE(caller_token);
        std::atomic<bool> returned{false};
        StreamsBy provider(
            [&returned](const CompletionParams& params, const TokenCallback& on_token) {
                on_token("a");
                // The worker can only get past here if cancelling the wait also cancels the
                // worker's token.
                wait_for_cancel(params);
                returned = true;
                return reply_with("late");
            });
        CompletionParams params;
        if (caller_token) params.cancel_token = std::make_shared<CancelToken>();
        Tokens log;
        TokenCallback on_token = [&log](const std::string& token) { log.push_back(token); };
        std::exception_ptr outcome;
        bool returned_first = false;
        asio::io_context loop;
        asio::cancellation_signal cancel;
        asio::co_spawn(loop, provider.complete_stream_async(params, on_token),
                       asio::bind_cancellation_slot(cancel.slot(),
                                                    [&](std::exception_ptr error, ChatCompletion) {
                                                        outcome = error;
                                                        // Records whether the worker had returned when the
                                                        // handler ran; the test expects the awaitable to end
                                                        // only after the worker does.
                                                        returned_first = returned;
                                                    }));
        loop.run_one();  // the body: it starts the worker and waits
        // Cancels through the slot bound to co_spawn's handler while the coroutine waits on the
        // worker.
        cancel.emit(asio::cancellation_type::all);
        loop.run();

        EXPECT_TRUE(returned_first);
        // "a" was offered before the cancellation, but not delivered before it: dropped.
        EXPECT_EQ(log, Tokens{});
        ASSERT_TRUE(outcome);
        try {
            std::rethrow_exception(outcome);
        } catch (const asio::system_error& e) {
            // A cancelled wait ends with operation_aborted, not with the worker's late reply.
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
        // The worker's token is its own: the caller's is not cancelled.
        if (caller_token) {
            EXPECT_FALSE(params.cancel_token->is_cancelled());
        }
    }
}

// Runs `on_entry` on its worker thread, blocks until `released`, then offers one token.
class HeldStream : public Provider {
  public:
    HeldStream(std::shared_future<void> released, std::function<void()> on_entry)
        : released_(std::move(released)), on_entry_(std::move(on_entry)) {}
    ChatCompletion complete(const CompletionParams&) override { return reply_with("unused"); }
    ChatCompletion complete_stream(const CompletionParams&,
                                   const TokenCallback& on_token) override {
        // on_entry runs first on the worker, so a test can arrange the cancellation before the
        // worker offers its token.
        on_entry_();
        released_.wait();
        on_token("late");
        return reply_with("late");
    }
    std::string get_name() const override { return "held"; }

  private:
    std::shared_future<void> released_;
    std::function<void()> on_entry_;
};

// What one cancelled streamed call ended with, and how many tokens reached its callback.
struct CancelledStream {
    // The text of how the call ended, as made by outcome_text.
    std::string outcome;
    // How many tokens reached the callback.
    int delivered = 0;
};

// Maps no exception to "(a reply)", operation_aborted to its name and any other exception to its
// message.
std::string outcome_text(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
        return "(a reply)";
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted ? "operation_aborted" : e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The wait is cancelled through the awaiting coroutine's cancellation slot while the worker is
// held; the worker is released only after the cancellation has run on the loop.
CancelledStream cancel_through_the_slot() {
    auto delivered = std::make_shared<std::atomic<int>>(0);
    const TokenCallback count = [delivered](const std::string&) { ++*delivered; };
    asio::io_context loop;
    asio::cancellation_signal cancel;
    std::promise<void> release;
    // On entry the worker posts a handler that emits the cancellation and only then releases the
    // worker, so the cancellation has run on the loop before "late" is offered.
    HeldStream provider(release.get_future().share(), [&] {
        asio::post(loop, [&] {
            cancel.emit(asio::cancellation_type::all);
            release.set_value();
        });
    });
    // No cancel token is set, so only the slot can cancel this call.
    const CompletionParams params;
    std::exception_ptr error;
    asio::co_spawn(
        loop, provider.complete_stream_async(params, count),
        asio::bind_cancellation_slot(
            cancel.slot(), [&error](std::exception_ptr e, ChatCompletion) { error = e; }));
    loop.run();
    return {outcome_text(error), delivered->load()};
}

// The wait is cancelled through run_sync's token while the worker is held; the worker is
// released by a handler queued on run_sync's loop behind the cancellation.
CancelledStream cancel_through_run_sync() {
    auto delivered = std::make_shared<std::atomic<int>>(0);
    const TokenCallback count = [delivered](const std::string&) { ++*delivered; };
    CancelToken token;
    // Filled inside the coroutine with run_sync's executor, before the worker starts and needs it.
    asio::any_io_executor loop;
    std::promise<void> release;
    HeldStream provider(release.get_future().share(), [&] {
        // The worker cancels run_sync's token, then posts the release onto run_sync's loop, where
        // it is queued behind the cancellation.
        token.cancel();
        asio::post(loop, [&release] { release.set_value(); });
    });
    const CompletionParams params;
    auto call = [&]() -> asio::awaitable<ChatCompletion> {
        loop = co_await asio::this_coro::executor;
        // The awaitable is made first and awaited afterwards, so the executor is known before the
        // worker starts.
        auto streamed = provider.complete_stream_async(params, count);
        co_return co_await std::move(streamed);
    };
    std::exception_ptr error;
    try {
        // run_sync throws because its token was cancelled; the exception is kept for outcome_text.
        run_sync(call(), &token);
    } catch (...) {
        error = std::current_exception();
    }
    return {outcome_text(error), delivered->load()};
}

TEST(Provider, NoTokenReachesTheCallbackOnceTheWaitIsCancelled) {
    const CancelledStream by_slot = cancel_through_the_slot();
    EXPECT_EQ(by_slot.outcome, "operation_aborted");
    EXPECT_EQ(by_slot.delivered, 0);

    const CancelledStream by_token = cancel_through_run_sync();
    // Cancelling through run_sync's token ends the run with its inner-abort message, and the late
    // token is still not delivered.
    EXPECT_EQ(by_token.outcome, "kestrune: run cancelled \xE2\x80\x94 run_sync inner abort");
    EXPECT_EQ(by_token.delivered, 0);
}

TEST(Provider, ACallbackFailureIsThrownByTheAwaitableAfterTheWorker) {
    std::atomic<bool> returned{false};
    StreamsBy provider([&returned](const CompletionParams& params, const TokenCallback& on_token) {
        on_token("a");
        // Returns only once the worker's token is cancelled, which the test expects to happen
        // after the callback has failed.
        wait_for_cancel(params);  // told once the callback has failed
        // This second token must not reach the failing callback, which calls checks.
        on_token("b");
        returned = true;
        return reply_with("ab");
    });
    CompletionParams params;
    int calls = 0;
    TokenCallback refuse = [&calls](const std::string&) {
        ++calls;
        throw std::runtime_error("callback broke");
    };
    std::string outcome = "(not ended)";
    asio::io_context loop;
    asio::co_spawn(loop, provider.complete_stream_async(params, refuse),
                   [&](std::exception_ptr error, ChatCompletion) {
                       // The prefix records whether the worker had returned before the handler
                       // ran.
                       outcome = returned ? "after the worker: " : "before the worker: ";
                       try {
                           if (error) std::rethrow_exception(error);
                           outcome += "(a reply)";
                       } catch (const std::runtime_error& e) {
                           outcome += e.what();
                       }
                   });
    // The callback's exception must reach the completion handler, not escape loop.run.
    EXPECT_NO_THROW(loop.run());
    EXPECT_EQ(outcome, "after the worker: callback broke");
    // Only the first token reached the callback.
    EXPECT_EQ(calls, 1);
}

// Many streamed calls awaited on a multi-threaded executor, with replies that come at once
// and replies of several pieces: every call completes, with all its pieces, one at a time,
// in order and before the call returns.
// Overrides neither complete nor complete_async.
class OverridesNeither : public Provider {
  public:
    // Overriding only get_name leaves both the default complete and the default complete_async,
    // which would otherwise call each other.
    std::string get_name() const override { return "neither"; }
};

// The text of the std::logic_error that `call` throws, or what happened instead.
std::string logic_error_of(const std::function<void()>& call) {
    // Any other exception, or none, is reported as text so the comparison shows what happened.
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    } catch (...) {
        return "(another exception)";
    }
    return "(nothing thrown)";
}

TEST(Provider, OverridingNeitherCompleteFormThrowsInsteadOfRecursing) {
    OverridesNeither provider;
    const CompletionParams params;
    const TokenCallback on_token = [](const std::string&) {};
    const std::string expected = "Provider: override complete or complete_async";
    struct Case {
        std::string label;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"complete", [&] { provider.complete(params); }},
        {"complete_async", [&] { run_sync(provider.complete_async(params)); }},
        {"complete_stream", [&] { provider.complete_stream(params, on_token); }},
        {"invoke without a callback", [&] { run_sync(provider.invoke(params, {})); }},
        {"invoke with a callback, on the worker",
         [&] { run_sync(provider.invoke(params, on_token)); }},
    };
    // Every entry point must end in the logic_error, including invoke with a callback, where it is
    // thrown on the worker and passed back.
    for (const Case& c : cases) EXPECT_EQ(logic_error_of(c.call), expected) << c.label;
}

// Overrides complete only, by asking another provider's complete.
class Forwarding : public Provider {
  public:
    // inner is held by reference, so it must outlive this provider.
    explicit Forwarding(Provider& inner) : inner_(inner) {}
    ChatCompletion complete(const CompletionParams& params) override {
        return inner_.complete(params);
    }
    std::string get_name() const override { return "forwarding"; }

  private:
    Provider& inner_;  // not owned
};

TEST(Provider, DefaultsOfDifferentProvidersNestFreely) {
    // The outer default complete_async runs while the inner default complete does: two
    // providers, each overriding one form, so no loop.
    OnlyCompleteAsync inner("inner ");
    Forwarding outer(inner);
    CompletionParams params;
    params.model = "m";
    // outer's default complete_async calls outer.complete, which calls inner.complete, whose
    // default calls inner's complete_async: "inner " plus model "m".
    EXPECT_EQ(run_sync(outer.complete_async(params)).message.content, "inner m");
    EXPECT_EQ(inner.record.calls, 1);
}

TEST(ProviderConcurrency, StreamedCallsOnAThreadPoolDeliverEveryTokenInOrder) {
    constexpr int kLanes = 8;
    // 8 lanes of 250 calls each give the 2,000 checked at the end.
    constexpr int kCallsPerLane = 250;  // 2,000 calls in all
    OnlyComplete instant("instant");
    Streaming several({"t0", "t1", "t2", "t3", "t4"});
    struct Lane {
        Provider* provider;
        Tokens expected;
        std::string content;
    };
    // Lanes alternate by index, so four lanes use each provider.
    const Lane kinds[] = {{&instant, {"instant"}, "instant"},
                          {&several, {"t0", "t1", "t2", "t3", "t4"}, "t0t1t2t3t4"}};

    std::atomic<int> completed{0};
    std::latch lanes_done(kLanes);
    // Four threads let lanes, workers and callbacks of different calls run at the same time.
    asio::thread_pool pool(4);
    auto run_lane = [&completed](const Lane& lane) -> asio::awaitable<void> {
        for (int call = 0; call < kCallsPerLane; ++call) {
            CompletionParams params;
            Tokens got;
            std::atomic<bool> in_callback{false};
            bool overlapped = false;
            TokenCallback on_token = [&](const std::string& token) {
                // exchange returns true if another run of this call's callback is still inside it,
                // which marks an overlap.
                if (in_callback.exchange(true)) overlapped = true;
                got.push_back(token);
                in_callback = false;
            };
            // A non-empty callback makes each call run on a worker thread.
            auto invocation = lane.provider->invoke(params, on_token);
            const ChatCompletion reply = co_await std::move(invocation);
            EXPECT_EQ(reply.message.content, lane.content);
            EXPECT_EQ(got, lane.expected);
            EXPECT_FALSE(overlapped);
            ++completed;
        }
    };
    for (int i = 0; i < kLanes; ++i) {
        asio::co_spawn(pool, run_lane(kinds[i % 2]), [&lanes_done](std::exception_ptr error) {
            EXPECT_FALSE(error);
            lanes_done.count_down();
        });
    }
    // Waits for every lane's completion handler before joining the pool.
    lanes_done.wait();
    pool.join();
    EXPECT_EQ(completed, kLanes * kCallsPerLane);
    // Both providers together must have been called exactly once per call.
    EXPECT_EQ(instant.record.calls + several.record.calls, kLanes * kCallsPerLane);
}

}  // namespace
