// The interface through which the library reaches a language model.
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>

#include <kestrune/core/export.hpp>

namespace kestrune {

// Receives one piece of reply text.
using TokenCallback = std::function<void(const std::string&)>;

// A language model. Every operation but get_name has a default written over the others, so a
// provider overrides at least one of complete and complete_async (their defaults call each
// other) and gets all five entry points. The defaults call the others virtually. A provider
// that overrides neither gets std::logic_error "Provider: override complete or complete_async"
// from the first call that reaches them, instead of a recursion without end.
//
// The awaitable operations keep `*this` and refer to their CompletionParams, and all but
// invoke to their TokenCallback; the caller keeps all of them alive until the awaitable
// completes.
class KESTRUNE_API Provider {
  public:
    virtual ~Provider() = default;

    // Blocks until the reply is there. Default: drives complete_async on a private event loop
    // on the calling thread with run_sync, watching params.cancel_token.
    virtual ChatCompletion complete(const CompletionParams& params);

    // Default: returns complete's result without suspending, blocking the awaiting thread.
    virtual asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params);

    // Blocks; hands pieces of the reply to on_token as they arrive, then returns the reply.
    // Default: complete, then the whole content as one piece when on_token is set and the
    // content is not empty.
    virtual ChatCompletion complete_stream(const CompletionParams& params,
                                           const TokenCallback& on_token);

    // Default: runs complete_stream on a new thread, working on a copy of params made when the
    // awaitable first runs, whose cancel_token is a child of params.cancel_token (a token of
    // its own when there is none). Each piece reaches on_token through one strand of the
    // awaiting executor, so pieces arrive one at a time, in order, and all before the awaiting
    // coroutine resumes. The awaitable completes only once complete_stream has returned or
    // thrown, so no thread of it is inside the provider or on_token afterwards.
    // - An exception of complete_stream leaves the awaitable unchanged.
    // - The first exception of on_token is caught where the piece is delivered; later pieces
    //   are dropped, the copy's token is cancelled, and once complete_stream is done the
    //   awaitable throws that exception.
    // - When the awaiting coroutine is cancelled (run_sync's token does this too), the copy's
    //   token is cancelled and no piece reaches on_token any more, queued ones included;
    //   once complete_stream is done the awaitable throws asio::system_error
    //   (operation_aborted) and the outcome is dropped. A provider that watches the token
    //   stops at once; one that ignores it makes the cancellation wait for its call.
    virtual asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                                  const TokenCallback& on_token);

    // The entry point that nodes use: complete_stream_async when on_token is set, else
    // complete_async.
    virtual asio::awaitable<ChatCompletion> invoke(const CompletionParams& params,
                                                   TokenCallback on_token);

    virtual std::string get_name() const = 0;
};

}  // namespace kestrune
