// A Provider that records every model call as one OpenInference "LLM" span around the call of
// the provider it wraps, changing nothing in what it passes on or returns.
//
//   auto session = observability::openinference_tracer(tracer, "agent", "");
//   auto traced = std::make_shared<observability::OpenInferenceProvider>(
//       model, tracer, [&session] { return session.current_parent(); }, "llm");
//
// Each call: the parent function (when set) gives the span's parent, then the span is started
// with the request's attributes, the inner provider is called with the request unchanged, and
// the reply's attributes, ok (or the failure) and the end are recorded. A null span from the
// tracer skips all recording; the call goes on unchanged. An exception from the parent
// function or from Tracer::start_span reaches the caller before the inner provider is called;
// what the span operations throw is discarded.
//
// Streaming: each chunk becomes an "llm.token" span event and is passed on to the caller's
// callback; "output.value" is then the chunks joined (the reply's content when the inner
// provider streamed none). Chunks are handled one at a time, and a chunk that arrives after
// the call has returned is dropped: it reaches neither the span nor the caller.
//
// Exceptions of the inner provider are rethrown unchanged after the span is finished: one
// derived from std::exception is recorded as the span's error and the span ended; any other
// one is recorded as "unknown error" by complete, while the other forms destroy the span
// without ending it.
//
// Threads: no lock of its own beyond each streamed call's; concurrent calls open their own
// spans. The tracer, the parent function and the inner provider must allow what the caller
// does concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/export.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/observability/tracer.hpp>

namespace kestrune::observability {

class KESTRUNE_API OpenInferenceProvider : public Provider {
  public:
    // `inner` must not be null; `tracer` must outlive this provider.
    OpenInferenceProvider(std::shared_ptr<Provider> inner, Tracer& tracer,
                          std::function<Span*()> parent, std::string span_name);
    ~OpenInferenceProvider() override;

    ChatCompletion complete(const CompletionParams& params) override;
    // The awaitable forms keep *this and their arguments, which the caller keeps alive until
    // they complete.
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
    ChatCompletion complete_stream(const CompletionParams& params,
                                   const TokenCallback& on_token) override;
    asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                          const TokenCallback& on_token) override;
    // This provider's complete_stream_async when on_token is set, else its complete_async: one
    // span per call.
    asio::awaitable<ChatCompletion> invoke(const CompletionParams& params,
                                           TokenCallback on_token) override;
    // "openinference(" + the inner provider's name + ")"; "openinference(provider)" when that
    // throws.
    std::string get_name() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The request's attributes: "openinference.span.kind" = "LLM"; "llm.model_name" (when the
// model is set); "llm.invocation_parameters" = {"temperature" (written as the shortest decimal
// that reads back as the same float: 0.7f is 0.7), "max_tokens" (when 0 or more)};
// "llm.input_messages.<i>.message.role" and ".content" per message; and, when there are
// messages, "input.value" = [{"role", "content"}, ...] with "input.mime_type"
// "application/json". Tool calls, tool definitions and image URLs are not recorded. Does
// nothing for a null span and never throws.
KESTRUNE_API void set_llm_input_attributes(Span* span, const CompletionParams& params);

// The reply's attributes: "llm.output_messages.0.message.role" and ".content", "output.value"
// = the content with "output.mime_type" "text/plain", then "llm.token_count.prompt",
// ".completion" and ".total" for each count above 0. Does nothing for a null span and never
// throws.
KESTRUNE_API void set_llm_output_attributes(Span* span, const ChatCompletion& completion);

}  // namespace kestrune::observability
