/*
 * Wraps another Provider so that each completion call is recorded as a span. open_span starts the
 * span, under the parent function's span when one is set, and writes the request attributes. The
 * inner provider is then called, and succeed or fail writes the outcome and ends the span. Every
 * span operation runs inside guarded, so what tracing throws never reaches the caller. Streamed
 * calls share a Stream with their chunk callback through a shared_ptr, and finish, under the
 * stream's mutex, cuts that callback off before the calling frame destroys the span.
 */
#include <kestrune/observability/openinference_provider.hpp>

#include <charconv>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <kestrune/core/json.hpp>

namespace kestrune::observability {

namespace {

constexpr std::string_view kJson = "application/json";

// Swallows every exception, whatever its type, so tracing work can be called from noexcept paths
// and never changes what the caller sees.
template <class F>
void guarded(F&& calls) noexcept {
    try {
        calls();
    } catch (...) {
    }
}

// The double nearest to the float's shortest round-trip decimal, which the JSON writer prints as
// that decimal: a trace shows the temperature 0.7f as 0.7, not as the widened 0.699999988079071.
double shortest_decimal(float value) {
    // The buffer is far longer than the shortest text of any float.
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    double decimal = value;
    // When to_chars fails, the plain widened value is kept. When from_chars fails, it leaves
    // decimal unchanged, so the widened value is kept there too.
    if (written.ec == std::errc()) std::from_chars(text, written.ptr, decimal);
    return decimal;
}

void set_count(Span& span, std::string_view key, int count) {
    // Counts of 0 or below are left out: a reply with a total of 0 writes no total attribute.
    if (count > 0) span.set_attribute(key, std::int64_t{count});
}

// Marks the span ok with the reply's attributes (and "output.value" = the streamed text when
// chunks were streamed), then ends it.
void succeed(Span* span, const ChatCompletion& reply, const std::optional<std::string>& streamed) {
    if (span == nullptr) return;
    set_llm_output_attributes(span, reply);
    // This write comes after the one set_llm_output_attributes makes for "output.value", so the
    // streamed text is the later value for that key.
    if (streamed)
        guarded([&] { span->set_attribute("output.value", std::string_view{*streamed}); });
    // set_ok and end are guarded separately, so the span is still ended when set_ok throws.
    guarded([&] { span->set_ok(); });
    guarded([&] { span->end(); });
}

void fail(Span* span, std::string_view message) {
    if (span == nullptr) return;
    guarded([&] { span->set_error(message); });
    // Guarded apart from set_error, so end still runs when recording the error fails.
    guarded([&] { span->end(); });
}

// What a streamed call shares with its chunk callback, which the inner provider may keep and
// call from any thread, also late. Once the call has returned, chunks touch nothing.
struct Stream {
    Stream(Span* span, TokenCallback on_token) : span(span), on_token(std::move(on_token)) {}

    std::mutex mutex;  // guards everything below
    Span* span;        // the call's span while the call runs; null after
    TokenCallback on_token;
    std::string collected;
    bool streamed = false;
    bool returned = false;
};

TokenCallback chunk_callback(const std::shared_ptr<Stream>& stream) {
    // The lambda holds the Stream by shared_ptr, so a callback that the inner provider keeps past
    // the call still has a live Stream to lock.
    return [stream](const std::string& chunk) {
        std::lock_guard<std::mutex> lock(stream->mutex);
        // Once finish has run, a chunk is dropped before it touches the text, the span or the
        // caller's callback.
        if (stream->returned) return;
        stream->collected += chunk;
        stream->streamed = true;
        if (stream->span != nullptr) {
            guarded([&] { stream->span->add_event("llm.token", std::string_view{chunk}); });
        }
        // The caller's callback runs under the lock, so its calls never overlap. It runs outside
        // guarded, so what it throws goes back to the inner provider.
        if (stream->on_token) stream->on_token(chunk);
    };
}

// Cuts the chunk callback off; returns the chunks joined, or nothing when none came.
std::optional<std::string> finish(Stream& stream) {
    std::lock_guard<std::mutex> lock(stream.mutex);
    // The stream is marked returned and its span cleared under the same lock the callback takes,
    // so no chunk can add an event once the span is being ended or destroyed.
    stream.returned = true;
    stream.span = nullptr;
    // Drops this stream's copy of the caller's callback, so a late chunk cannot reach it.
    stream.on_token = nullptr;
    if (!stream.streamed) return std::nullopt;
    return std::move(stream.collected);
}

}  // namespace

struct OpenInferenceProvider::Impl {
    std::shared_ptr<Provider> inner;
    Tracer* tracer;  // not owned
    std::function<Span*()> parent;
    std::string span_name;

    std::unique_ptr<Span> open_span(const CompletionParams& params) const {
        // An empty parent function gives a span with no parent.
        Span* parent_span = parent ? parent() : nullptr;
        std::unique_ptr<Span> span = tracer->start_span(span_name, parent_span);
        set_llm_input_attributes(span.get(), params);
        return span;
    }
};

OpenInferenceProvider::OpenInferenceProvider(std::shared_ptr<Provider> inner, Tracer& tracer,
                                             std::function<Span*()> parent, std::string span_name)
    : impl_(std::make_unique<Impl>(
          Impl{std::move(inner), &tracer, std::move(parent), std::move(span_name)})) {}

OpenInferenceProvider::~OpenInferenceProvider() = default;

ChatCompletion OpenInferenceProvider::complete(const CompletionParams& params) {
    const std::unique_ptr<Span> span = impl_->open_span(params);
    ChatCompletion reply;
    try {
        // Only the inner call sits in the try, so the catch clauses see only the inner provider's
        // exceptions, never the recording's.
        reply = impl_->inner->complete(params);
    } catch (const std::exception& e) {
        fail(span.get(), e.what());
        throw;
    } catch (...) {
        fail(span.get(), "unknown error");
        throw;
    }
    succeed(span.get(), reply, std::nullopt);
    return reply;
}

asio::awaitable<ChatCompletion> OpenInferenceProvider::complete_async(
    const CompletionParams& params) {
    const std::unique_ptr<Span> span = impl_->open_span(params);
    ChatCompletion reply;
    try {
        // The awaitable is created inside the try, so an exception thrown while creating it is
        // recorded just like one thrown by the awaited call.
        auto call = impl_->inner->complete_async(params);
        reply = co_await std::move(call);
    } catch (const std::exception& e) {
        fail(span.get(), e.what());
        throw;
    }
    succeed(span.get(), reply, std::nullopt);
    co_return reply;
}

ChatCompletion OpenInferenceProvider::complete_stream(const CompletionParams& params,
                                                      const TokenCallback& on_token) {
    const std::unique_ptr<Span> span = impl_->open_span(params);
    // The Stream keeps a raw pointer to the span, which this frame owns. finish must run on every
    // path before the span is destroyed.
    const auto stream = std::make_shared<Stream>(span.get(), on_token);
    const TokenCallback chunks = chunk_callback(stream);
    ChatCompletion reply;
    try {
        reply = impl_->inner->complete_stream(params, chunks);
    } catch (const std::exception& e) {
        // finish runs before fail, so no chunk can add an event while the span is being ended.
        finish(*stream);
        fail(span.get(), e.what());
        throw;
    } catch (...) {
        finish(*stream);
        throw;
    }
    // finish is an argument, so it runs and cuts off the callback before succeed records and ends
    // the span.
    succeed(span.get(), reply, finish(*stream));
    return reply;
}

asio::awaitable<ChatCompletion> OpenInferenceProvider::complete_stream_async(
    const CompletionParams& params, const TokenCallback& on_token) {
    const std::unique_ptr<Span> span = impl_->open_span(params);
    // The span and the Stream live in the coroutine frame across the co_await, so late chunks find
    // the Stream marked returned, never a freed span.
    const auto stream = std::make_shared<Stream>(span.get(), on_token);
    const TokenCallback chunks = chunk_callback(stream);
    ChatCompletion reply;
    try {
        auto call = impl_->inner->complete_stream_async(params, chunks);
        reply = co_await std::move(call);
    } catch (const std::exception& e) {
        finish(*stream);
        fail(span.get(), e.what());
        throw;
    } catch (...) {
        finish(*stream);
        throw;
    }
    succeed(span.get(), reply, finish(*stream));
    co_return reply;
}

asio::awaitable<ChatCompletion> OpenInferenceProvider::invoke(const CompletionParams& params,
                                                              TokenCallback on_token) {
    return Provider::invoke(params, std::move(on_token));
}

std::string OpenInferenceProvider::get_name() const {
    try {
        // Whatever the inner get_name throws turns into the fallback name below.
        return "openinference(" + impl_->inner->get_name() + ")";
    } catch (...) {
        return "openinference(provider)";
    }
}

void set_llm_input_attributes(Span* span, const CompletionParams& params) {
    if (span == nullptr) return;
    // One guard covers every attribute, so a throw stops the attributes after it but never
    // escapes.
    guarded([&] {
        span->set_attribute("openinference.span.kind", std::string_view{"LLM"});
        if (!params.model.empty()) {
            span->set_attribute("llm.model_name", std::string_view{params.model});
        }
        json invocation = json::object();
        invocation["temperature"] = json(shortest_decimal(params.temperature));
        // A negative max_tokens, such as -1, is left out of the parameters.
        if (params.max_tokens >= 0) invocation["max_tokens"] = json(params.max_tokens);
        // The inner guard lets a failed dump skip only this attribute while the message attributes
        // still follow.
        guarded([&] {
            const std::string text = invocation.dump(-1);  // "" when it cannot be written
            span->set_attribute("llm.invocation_parameters", std::string_view{text});
        });

        json messages = json::array();
        for (std::size_t i = 0; i < params.messages.size(); ++i) {
            const ChatMessage& message = params.messages[i];
            // Messages are numbered by position: the second message writes
            // llm.input_messages.1.message.role and llm.input_messages.1.message.content.
            const std::string prefix = "llm.input_messages." + std::to_string(i) + ".message";
            span->set_attribute(prefix + ".role", std::string_view{message.role});
            span->set_attribute(prefix + ".content", std::string_view{message.content});
            json entry = json::object();
            entry["role"] = message.role;
            entry["content"] = message.content;
            messages.push_back(std::move(entry));
        }
        // With no messages, neither "input.value" nor its mime type is written.
        if (params.messages.empty()) return;
        guarded([&] {
            const std::string text = messages.dump(-1);  // "" when it cannot be written
            span->set_attribute("input.value", std::string_view{text});
        });
        span->set_attribute("input.mime_type", kJson);
    });
}

void set_llm_output_attributes(Span* span, const ChatCompletion& completion) {
    if (span == nullptr) return;
    guarded([&] {
        const ChatMessage& message = completion.message;
        // Index 0 is fixed because a completion carries a single reply message.
        span->set_attribute("llm.output_messages.0.message.role", std::string_view{message.role});
        span->set_attribute("llm.output_messages.0.message.content",
                            std::string_view{message.content});
        span->set_attribute("output.value", std::string_view{message.content});
        span->set_attribute("output.mime_type", std::string_view{"text/plain"});
        set_count(*span, "llm.token_count.prompt", completion.prompt_tokens);
        set_count(*span, "llm.token_count.completion", completion.completion_tokens);
        set_count(*span, "llm.token_count.total", completion.total_tokens);
    });
}

}  // namespace kestrune::observability
