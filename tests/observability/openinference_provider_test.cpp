/*
 * Tests OpenInferenceProvider, which wraps an inner provider and records each model call as one
 * span on a RecordingTracer. The span holds the request, the reply, any streamed chunks and any
 * failure. Two fake inner providers drive it: Scripted returns a fixed reply, streams fixed chunks
 * and counts its calls, while Failing throws either a standard exception or an int. The helper
 * call reaches each of the five entry points. describe flattens a span into one line, so the
 * table-driven cases can compare whole spans as text.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/json.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/observability/openinference_provider.hpp>

#include "graph/failure_text.hpp"
#include "graph/recording_tracer.hpp"

namespace {

using kestrune::ChatCompletion;
using kestrune::ChatMessage;
using kestrune::CompletionParams;
using kestrune::Provider;
using kestrune::run_sync;
using kestrune::TokenCallback;
using kestrune::graph::failure_text::failure_of;
using kestrune::observability::OpenInferenceProvider;
using kestrune::observability::Span;
using kestrune::observability::testing::RecordingTracer;
using kestrune::observability::testing::SpanRecord;

// The three counts are stored as given, so tests can use 3, 2 and 5 where counts must appear and
// 0, 0 and 0 where they must be left out.
ChatCompletion reply_of(std::string content, int prompt, int completion, int total) {
    ChatCompletion reply;
    reply.message.role = "assistant";
    reply.message.content = std::move(content);
    reply.prompt_tokens = prompt;
    reply.completion_tokens = completion;
    reply.total_tokens = total;
    return reply;
}

// Replies with a fixed completion; its streaming form sends fixed chunks first.
class Scripted : public Provider {
  public:
    // Both forms return the same reply, but only the streaming form sends the chunks.
    Scripted(ChatCompletion reply, std::vector<std::string> chunks)
        : reply_(std::move(reply)), chunks_(std::move(chunks)) {}
    ChatCompletion complete(const CompletionParams&) override {
        // calls is atomic and counted by both forms, so tests can assert one forwarded call per
        // traced call, or none when opening the span fails.
        ++calls;
        return reply_;
    }
    ChatCompletion complete_stream(const CompletionParams&,
                                   const TokenCallback& on_token) override {
        ++calls;
        // The chunks need not join to the reply's content, which lets tests see whether the span's
        // output came from the chunks or from the reply.
        for (const std::string& chunk : chunks_) on_token(chunk);
        return reply_;
    }
    std::string get_name() const override { return "scripted"; }
    std::atomic<int> calls{0};

  private:
    ChatCompletion reply_;
    std::vector<std::string> chunks_;
};

// Fails every call, with a std::exception or with something else.
class Failing : public Provider {
  public:
    explicit Failing(bool standard) : standard_(standard) {}
    // fail is [[noreturn]], so these bodies need no return statement.
    ChatCompletion complete(const CompletionParams&) override { fail(); }
    ChatCompletion complete_stream(const CompletionParams&, const TokenCallback&) override {
        fail();
    }
    // Throwing here lets the naming test reach the wrapper's fallback name.
    std::string get_name() const override { throw std::runtime_error("nameless"); }

  private:
    [[noreturn]] void fail() const {
        if (standard_) throw std::runtime_error("model offline");
        // An int is no std::exception, so it drives the wrapper's path for unknown failures; the
        // tests catch it by value and print 42.
        throw 42;
    }
    bool standard_;
};

// This is the request behind kRequestAttributes: model "m", temperature 0.5, 64 max tokens, then a
// system and a user message.
CompletionParams request() {
    CompletionParams params;
    params.model = "m";
    params.temperature = 0.5f;
    params.max_tokens = 64;
    params.messages = {ChatMessage{"system", "be kind", {}, "", "", {}},
                       ChatMessage{"user", "hi", {}, "", "", {}}};
    return params;
}

// Builds the span name and a colon, then each attribute as key=value in recorded order, then each
// event as event:name=payload, then " | " and the status or "-". Last comes ended, open or ended
// twice from the count of ends. A span ended once with status ok and nothing recorded reads "llm:
// | ok ended".
std::string describe(const SpanRecord& span) {
    std::string text = span.name + ":";
    for (const auto& [key, value] : span.attributes) text += " " + key + "=" + value;
    for (const auto& [name, payload] : span.events) text += " event:" + name + "=" + payload;
    // Counting ends rather than checking a flag makes a span closed twice show up in the compared
    // text.
    text += " | " + (span.status.empty() ? std::string("-") : span.status) +
            (span.ends == 1   ? " ended"
             : span.ends == 0 ? " open"
                              : " ended twice");
    return text;
}

// There is one value per Provider entry point, so each case table can run the same checks through
// all of them.
enum class Form { complete, complete_async, complete_stream, complete_stream_async, invoke };

// Calls `form` of `provider`, collecting streamed chunks into `got`.
ChatCompletion call(Provider& provider, Form form, const CompletionParams& params,
                    const TokenCallback& on_token) {
    switch (form) {
        case Form::complete:
            return provider.complete(params);
        case Form::complete_async:
            // The async forms are driven to completion by run_sync, so every form returns or
            // throws on the calling thread.
            return run_sync(provider.complete_async(params), nullptr);
        case Form::complete_stream:
            return provider.complete_stream(params, on_token);
        case Form::complete_stream_async:
            return run_sync(provider.complete_stream_async(params, on_token), nullptr);
        case Form::invoke:
            return run_sync(provider.invoke(params, on_token), nullptr);
    }
    // This is reached only for a value outside the enumeration, and it yields an empty completion.
    return {};
}

// These are the attributes expected from request(), in order: the span kind, the model, the
// invocation parameters as JSON, a role and content pair per message indexed from 0, and the whole
// message list as a JSON array under input.value.
const std::string kRequestAttributes =
    "openinference.span.kind=LLM llm.model_name=m "
    "llm.invocation_parameters={\"temperature\":0.5,\"max_tokens\":64} "
    "llm.input_messages.0.message.role=system llm.input_messages.0.message.content=be kind "
    "llm.input_messages.1.message.role=user llm.input_messages.1.message.content=hi "
    "input.value=[{\"role\":\"system\",\"content\":\"be kind\"},{\"role\":\"user\",\"content\":"
    "\"hi\"}] input.mime_type=application/json";
// These are the attributes expected from reply_of("hello", 3, 2, 5). The token counts carry an
// "int:" prefix, unlike the text attributes.
const std::string kReplyAttributes =
    "llm.output_messages.0.message.role=assistant llm.output_messages.0.message.content=hello "
    "output.value=hello output.mime_type=text/plain llm.token_count.prompt=int:3 "
    "llm.token_count.completion=int:2 llm.token_count.total=int:5";

TEST(OpenInferenceProvider, EveryFormRecordsOneSpanWithTheRequestAndTheReply) {
    struct Case {
        std::string label;
        Form form;
        bool with_callback;
        // The outcome is the span text, then " got:", then each chunk the caller received followed
        // by a comma, for example "got:hel,lo!,". It is empty when there is no callback.
        std::string outcome;  // the span, then the chunks the caller got
    };
    const std::string blocking =
        "llm: " + kRequestAttributes + " " + kReplyAttributes + " | ok ended";
    // The chunks differ from the reply's content: "output.value" ends as the chunks joined.
    const std::string streamed = "llm: " + kRequestAttributes + " " + kReplyAttributes +
                                 " output.value=hello! event:llm.token=hel "
                                 "event:llm.token=lo! | ok ended";
    const std::vector<Case> cases = {
        {"complete", Form::complete, false, blocking + " got:"},
        {"complete_async", Form::complete_async, false, blocking + " got:"},
        {"complete_stream", Form::complete_stream, true, streamed + " got:hel,lo!,"},
        {"complete_stream_async", Form::complete_stream_async, true, streamed + " got:hel,lo!,"},
        {"invoke with a callback streams", Form::invoke, true, streamed + " got:hel,lo!,"},
        {"invoke without one completes", Form::invoke, false, blocking + " got:"},
    };
    for (const Case& c : cases) {
        RecordingTracer tracer;
        auto inner = std::make_shared<Scripted>(reply_of("hello", 3, 2, 5),
                                                std::vector<std::string>{"hel", "lo!"});
        OpenInferenceProvider traced(inner, tracer, nullptr, "llm");
        std::string got;
        TokenCallback collect;
        // collect is left empty for cases without a callback, and that emptiness is what steers
        // invoke to the blocking path.
        if (c.with_callback) collect = [&got](const std::string& chunk) { got += chunk + ","; };
        const ChatCompletion reply = call(traced, c.form, request(), collect);
        EXPECT_EQ(reply.message.content, "hello") << c.label;
        EXPECT_EQ(reply.total_tokens, 5) << c.label;
        EXPECT_EQ(inner->calls, 1) << c.label;
        const auto spans = tracer.spans();
        ASSERT_EQ(spans.size(), 1u) << c.label;
        // A parent of -1 marks a root span: no parent function was given.
        EXPECT_EQ(spans[0].parent, -1) << c.label;
        EXPECT_EQ(describe(spans[0]) + " got:" + got, c.outcome) << c.label;
    }
}

// Each case changes the request or the reply and shows only the listed attributes, joined by
// spaces. A key never set reads "(unset)". For a key set twice the last value is shown, so with
// the chunk "x" output.value reads "x", not the reply's "hello".
TEST(OpenInferenceProvider, AttributesFollowTheRequestAndTheReply) {
    struct Case {
        std::string label;
        std::function<void(CompletionParams&)> change;
        ChatCompletion reply;
        std::vector<std::string> chunks;
        std::vector<std::string> keys;  // the attributes shown in the outcome
        std::string outcome;
    };
    const std::vector<std::string> input_keys = {"llm.model_name", "llm.invocation_parameters",
                                                 "input.value", "input.mime_type"};
    const std::vector<std::string> output_keys = {"output.value", "llm.token_count.prompt",
                                                  "llm.token_count.completion",
                                                  "llm.token_count.total"};
    const ChatCompletion hello = reply_of("hello", 3, 2, 5);
    // Two outcomes here hold an empty attribute value. The infinite temperature leaves the
    // parameters empty, hence the trailing space after "application/json". The byte "\xc3" leaves
    // input.value empty, hence two spaces, while that message's own content attribute keeps the
    // raw byte.
    const std::vector<Case> cases = {
        {"no messages: no input value or mime type",
         [](CompletionParams& p) { p.messages.clear(); },
         hello,
         {"x"},
         input_keys,
         "m {\"temperature\":0.5,\"max_tokens\":64} (unset) (unset)"},
        {"max tokens unset: temperature only; no model name",
         [](CompletionParams& p) {
             // A negative max_tokens drops the field from the parameters, while 0 is still
             // reported, as the next case shows.
             p.max_tokens = -1;
             // An empty model name leaves llm.model_name unset rather than set to "".
             p.model.clear();
         },
         hello,
         {"x"},
         {"llm.model_name", "llm.invocation_parameters"},
         "(unset) {\"temperature\":0.5}"},
        {"max tokens 0 is reported",
         [](CompletionParams& p) { p.max_tokens = 0; },
         hello,
         {"x"},
         {"llm.invocation_parameters"},
         "{\"temperature\":0.5,\"max_tokens\":0}"},
        {"a temperature that cannot be written makes the parameters empty",
         [](CompletionParams& p) { p.temperature = std::numeric_limits<float>::infinity(); },
         hello,
         {"x"},
         {"input.mime_type", "llm.invocation_parameters"},
         "application/json "},
        {"content that cannot be written makes the input value empty",
         [](CompletionParams& p) { p.messages[1].content = "\xc3"; },
         hello,
         {"x"},
         {"llm.input_messages.1.message.content", "input.value", "input.mime_type"},
         "\xc3  application/json"},
        {"zero counts are not reported",
         nullptr,
         reply_of("hello", 0, 0, 0),
         {"x"},
         output_keys,
         "x (unset) (unset) (unset)"},
        {"a provider that streams nothing: its reply is the output",
         nullptr,
         hello,
         {},
         output_keys,
         "hello int:3 int:2 int:5"},
        {"empty chunks still make the output", nullptr, hello, {"", ""}, {"output.value"}, ""},
    };
    // In the last two cases, no chunks keep the reply's "hello" as the output. Two empty chunks
    // replace it with "" + "" = "", so any chunk at all, even an empty one, makes the streamed
    // text the output.
    for (const Case& c : cases) {
        RecordingTracer tracer;
        auto inner = std::make_shared<Scripted>(c.reply, c.chunks);
        OpenInferenceProvider traced(inner, tracer, nullptr, "llm");
        CompletionParams params = request();
        if (c.change) c.change(params);
        // An empty callback still lets the chunks reach the span, as the "x" outcomes show, so the
        // recorded output does not depend on the caller listening.
        const TokenCallback none;
        traced.complete_stream(params, none);
        const SpanRecord span = tracer.span("llm");
        std::string outcome;
        for (const std::string& key : c.keys) {
            outcome += (outcome.empty() ? "" : " ") + span.attribute(key);
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
        // Every case ends with status ok, even those where an attribute could not be written, so a
        // value that fails to serialize never marks the call failed.
        EXPECT_EQ(span.status, "ok") << c.label;
    }
}

// The invocation parameters of one traced invoke with `temperature` and no output limit.
std::string traced_parameters(float temperature) {
    // Zero counts and no chunks keep the span minimal. The result is "" when the parameters could
    // not be written, as for NaN.
    RecordingTracer tracer;
    auto inner = std::make_shared<Scripted>(reply_of("hello", 0, 0, 0), std::vector<std::string>{});
    OpenInferenceProvider traced(inner, tracer, nullptr, "llm");
    CompletionParams params;
    params.temperature = temperature;
    // With an empty callback invoke takes the non-streaming path.
    run_sync(traced.invoke(params, {}), nullptr);
    return tracer.span("llm").attribute("llm.invocation_parameters");
}

// The expected text is the shortest decimal that reads back as the same float, not the float
// widened to double. For example, 0.2f widened would print 0.20000000298023224 but reads 0.2 here.
// Whole numbers keep ".0", the extremes use exponent form, and NaN has no JSON form.
TEST(OpenInferenceProvider, TemperatureIsTheShortestDecimalOfTheFloat) {
    struct Case {
        std::string label;
        float temperature;
        std::string parameters;
    };
    const std::vector<Case> cases = {
        {"the default", CompletionParams{}.temperature, "{\"temperature\":0.7}"},
        {"the brief and compression calls", 0.2f, "{\"temperature\":0.2}"},
        {"the supervisor and researcher calls", 0.3f, "{\"temperature\":0.3}"},
        {"the report call", 0.4f, "{\"temperature\":0.4}"},
        {"zero", 0.0f, "{\"temperature\":0.0}"},
        {"a whole number", 1.0f, "{\"temperature\":1.0}"},
        {"the largest float", std::numeric_limits<float>::max(), "{\"temperature\":3.4028235e38}"},
        {"the smallest subnormal", std::numeric_limits<float>::denorm_min(),
         "{\"temperature\":1e-45}"},
        {"not a number cannot be written", std::numeric_limits<float>::quiet_NaN(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(traced_parameters(c.temperature), c.parameters) << c.label;
}

TEST(OpenInferenceProvider, TemperatureReadsBackAsTheSameFloat) {
    // Positive finite floats across every exponent, a few thousand of them.
    for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x3f1fbu) {
        float temperature;
        // memcpy reinterprets the bit pattern as a float without breaking aliasing rules.
        std::memcpy(&temperature, &bits, sizeof temperature);
        const kestrune::json parameters = kestrune::json::parse(traced_parameters(temperature));
        // Parsing as double and then narrowing must give back the exact float, which proves the
        // printed decimal loses nothing.
        const auto read_back = static_cast<float>(parameters["temperature"].get<double>());
        ASSERT_EQ(read_back, temperature) << "bits " << bits;
    }
}

// The parent function is asked once per call, and its answer at that moment decides the nesting.
// The first call nests under "node". Once parent becomes nullptr, the second call is a root.
TEST(OpenInferenceProvider, SpansNestUnderTheParentFunctionsSpan) {
    RecordingTracer tracer;
    auto inner = std::make_shared<Scripted>(reply_of("hello", 0, 0, 0), std::vector<std::string>{});
    std::unique_ptr<Span> node = tracer.start_span("node", nullptr);
    Span* parent = node.get();
    int asked = 0;
    OpenInferenceProvider traced(
        inner, tracer,
        [&] {
            ++asked;
            return parent;
        },
        "llm");
    traced.complete(request());
    parent = nullptr;
    run_sync(traced.invoke(request(), {}), nullptr);
    node->end();
    // The count shows the blocking and the invoke path each asked exactly once.
    EXPECT_EQ(asked, 2);
    // Each tree line is the name, the status or "-", and ended. Children are indented two spaces
    // under their parent.
    EXPECT_EQ(tracer.tree(), "node - ended\n  llm ok ended\nllm ok ended\n");
}

// A std::exception gives status error(message), and anything else gives error(unknown error)
// through complete. In each form the caller gets the original exception back. Through the other
// three forms a non-standard throw leaves the span destroyed without a status or an end.
TEST(OpenInferenceProvider, FailuresAreRecordedAndRethrownUnchanged) {
    struct Case {
        std::string label;
        Form form;
        bool standard;
        std::string outcome;  // the span's status, then what the caller caught
    };
    const std::vector<Case> cases = {
        {"complete, std::exception", Form::complete, true,
         "error(model offline) ended | std::runtime_error: model offline"},
        {"complete, anything else", Form::complete, false, "error(unknown error) ended | 42"},
        {"complete_async, std::exception", Form::complete_async, true,
         "error(model offline) ended | std::runtime_error: model offline"},
        {"complete_async, anything else: destroyed unended", Form::complete_async, false,
         "- open | 42"},
        {"complete_stream, std::exception", Form::complete_stream, true,
         "error(model offline) ended | std::runtime_error: model offline"},
        {"complete_stream, anything else: destroyed unended", Form::complete_stream, false,
         "- open | 42"},
        {"complete_stream_async, std::exception", Form::complete_stream_async, true,
         "error(model offline) ended | std::runtime_error: model offline"},
        {"complete_stream_async, anything else: destroyed unended", Form::complete_stream_async,
         false, "- open | 42"},
    };
    for (const Case& c : cases) {
        RecordingTracer tracer;
        OpenInferenceProvider traced(std::make_shared<Failing>(c.standard), tracer, nullptr, "llm");
        // A real callback makes the streaming forms stream, which Failing never reaches.
        const TokenCallback chunks = [](const std::string&) {};
        std::string caught;
        try {
            call(traced, c.form, request(), chunks);
            caught = "(nothing thrown)";
        } catch (int value) {
            caught = std::to_string(value);
        } catch (...) {
            caught = failure_of(std::current_exception());
        }
        const SpanRecord span = tracer.span("llm");
        EXPECT_EQ((span.status.empty() ? "-" : span.status) +
                      (span.ends == 1 ? " ended" : " open") + " | " + caught,
                  c.outcome)
            << c.label;
        // destroyed must hold in every case, including those whose span was never ended.
        EXPECT_TRUE(span.destroyed) << c.label;
    }
}

// Exceptions from the parent function or from start_span propagate unchanged. In both cases the
// inner provider is never called and no span is recorded.
TEST(OpenInferenceProvider, OpeningFailuresReachTheCallerBeforeTheModelIsCalled) {
    RecordingTracer tracer;
    auto inner = std::make_shared<Scripted>(reply_of("hello", 0, 0, 0), std::vector<std::string>{});
    OpenInferenceProvider no_parent(
        inner, tracer, []() -> Span* { throw std::runtime_error("no session"); }, "llm");
    EXPECT_THROW(no_parent.complete(request()), std::runtime_error);
    // The fault hook throws only for start_span, so the second wrapper fails while opening its
    // span.
    tracer.fault = [](std::string_view operation, std::string_view) {
        if (operation == "start_span") throw std::runtime_error("no exporter");
    };
    OpenInferenceProvider no_tracer(inner, tracer, nullptr, "llm");
    EXPECT_THROW(run_sync(no_tracer.complete_async(request()), nullptr), std::runtime_error);
    // Both wrappers share inner, so zero calls covers both failures.
    EXPECT_EQ(inner->calls, 0);
    EXPECT_TRUE(tracer.spans().empty());
}

TEST(OpenInferenceProvider, ADeclinedSpanLeavesTheCallUnchanged) {
    RecordingTracer tracer;
    // Declining every span name shows that tracing off changes neither the reply nor the chunks
    // the caller receives.
    tracer.decline = [](std::string_view) { return true; };
    auto inner = std::make_shared<Scripted>(reply_of("hello", 1, 1, 2),
                                            std::vector<std::string>{"he", "llo"});
    OpenInferenceProvider traced(inner, tracer, nullptr, "llm");
    std::string got;
    const TokenCallback collect = [&got](const std::string& chunk) { got += chunk; };
    EXPECT_EQ(run_sync(traced.invoke(request(), collect), nullptr).message.content, "hello");
    EXPECT_EQ(got, "hello");
    // An empty log means nothing at all was recorded for the declined span.
    EXPECT_TRUE(tracer.log().empty());
}

// The inner provider's name is wrapped as "openinference(name)". When get_name throws, as
// Failing's does, the name "provider" is used instead.
TEST(OpenInferenceProvider, NamesItselfAfterTheInnerProvider) {
    RecordingTracer tracer;
    const OpenInferenceProvider named(
        std::make_shared<Scripted>(ChatCompletion{}, std::vector<std::string>{}), tracer, nullptr,
        "llm");
    const OpenInferenceProvider nameless(std::make_shared<Failing>(true), tracer, nullptr, "llm");
    EXPECT_EQ(named.get_name(), "openinference(scripted)");
    EXPECT_EQ(nameless.get_name(), "openinference(provider)");
}

}  // namespace
