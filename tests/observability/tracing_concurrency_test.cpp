// The two races of tracing, made likely: a node span ending while a model call on another
// thread takes it as its parent, and streamed chunks racing with each other and with the end of
// the call. Run under ThreadSanitizer.

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kestrune/core/provider.hpp>
#include <kestrune/core/run_sync.hpp>
#include <kestrune/graph/event_data.hpp>
#include <kestrune/observability/openinference_provider.hpp>
#include <kestrune/observability/openinference_tracer.hpp>

#include "graph/recording_tracer.hpp"

namespace {

using kestrune::ChatCompletion;
using kestrune::CompletionParams;
using kestrune::json;
using kestrune::Provider;
using kestrune::run_sync;
using kestrune::TokenCallback;
using kestrune::graph::GraphEvent;
using kestrune::graph::GraphEventType;
using kestrune::observability::openinference_tracer;
using kestrune::observability::OpenInferenceProvider;
using kestrune::observability::Span;
using kestrune::observability::testing::RecordingTracer;
using kestrune::observability::testing::SpanRecord;

namespace events = kestrune::graph;

enum class Form { complete_stream, complete_stream_async };

GraphEvent start(std::string node) {
    return GraphEvent{GraphEventType::node_start, std::move(node), json()};
}
GraphEvent end(std::string node) {
    return GraphEvent{GraphEventType::node_end, std::move(node), json()};
}

ChatCompletion reply_of(std::string content, int prompt, int completion, int total) {
    ChatCompletion reply;
    reply.message.role = "assistant";
    reply.message.content = std::move(content);
    reply.prompt_tokens = prompt;
    reply.completion_tokens = completion;
    reply.total_tokens = total;
    return reply;
}

CompletionParams request() {
    CompletionParams params;
    params.messages.push_back({"user", "hi", {}, "", "", {}});
    return params;
}

// A model call on another thread takes current_parent while the node that made it ends: the
// pointer must stay a live span. Many short nodes make the overlap likely.
TEST(TracingConcurrency, CurrentParentStaysValidWhileNodesEndOnOtherThreads) {
    RecordingTracer tracer;
    auto session = openinference_tracer(tracer, "run", "");
    constexpr int kNodes = 10000;
    std::atomic<bool> done{false};
    std::latch all_running(3);
    std::thread engine([&] {
        all_running.arrive_and_wait();
        for (int i = 0; i < kNodes; ++i) {
            const std::string node = "n" + std::to_string(i % 7);
            session.on_event(start(node));
            session.on_event(events::token_event(node, "t"));
            if (i % 3 == 0) {
                session.on_event(events::final_error_event(node, 0, "x"));
            } else if (i % 3 == 1) {
                session.on_event(events::interrupt_event(node, "after", "cp"));
            } else {
                session.on_event(end(node));
            }
        }
        done = true;
    });
    auto model_calls = [&] {
        all_running.arrive_and_wait();
        while (!done) {
            auto call = tracer.start_span("llm", session.current_parent());
            call->end();
        }
    };
    std::thread first_caller(model_calls);
    std::thread second_caller(model_calls);
    engine.join();
    first_caller.join();
    second_caller.join();
    session.close();
    for (const SpanRecord& span : tracer.spans()) {
        EXPECT_TRUE(span.parent_was_live) << span.name;
        EXPECT_EQ(span.calls_after_end, 0) << span.name;
        EXPECT_EQ(span.ends, 1) << span.name;
    }
}

// close during a run: node starts racing with it may still register spans (destroyed with the
// session), and nothing is touched twice.
TEST(TracingConcurrency, CloseRacesWithEventsSafely) {
    RecordingTracer tracer;
    {
        auto session = openinference_tracer(tracer, "run", "");
        std::atomic<bool> closed{false};
        std::thread engine([&] {
            for (int i = 0; i < 500 || !closed; ++i) {
                session.on_event(start("n"));
                session.on_event(events::token_event("n", "t"));
                session.on_event(end("n"));
                if (i > 100000) break;
            }
        });
        std::thread caller([&] {
            for (int i = 0; i < 500; ++i) {
                if (Span* parent = session.current_parent()) {
                    tracer.start_span("llm", parent);
                }
            }
        });
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        session.close();
        closed = true;
        engine.join();
        caller.join();
    }
    for (const SpanRecord& span : tracer.spans()) {
        EXPECT_TRUE(span.parent_was_live) << span.name;
        EXPECT_LE(span.ends, 1) << span.name;
        EXPECT_EQ(span.calls_after_end, 0) << span.name;
        EXPECT_TRUE(span.destroyed) << span.name;
    }
}

// Streams from several threads at once and returns while they still send: chunks race with
// each other and with the end of the call.
class LateStreamer : public Provider {
  public:
    static constexpr int kThreads = 4;
    static constexpr int kChunks = 300;

    ChatCompletion complete(const CompletionParams&) override { return reply_of("done", 0, 0, 0); }
    ChatCompletion complete_stream(const CompletionParams&,
                                   const TokenCallback& on_token) override {
        start(on_token);
        return reply_of("done", 0, 0, 0);
    }
    asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams&,
                                                          const TokenCallback& on_token) override {
        start(on_token);
        co_return reply_of("done", 0, 0, 0);
    }
    std::string get_name() const override { return "late"; }

    void join() {
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

  private:
    // Returns once every thread has sent its first chunk.
    void start(const TokenCallback& on_token) {
        auto sent_first = std::make_shared<std::latch>(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads_.emplace_back([on_token, sent_first, t] {
                for (int i = 0; i < kChunks; ++i) {
                    on_token(std::to_string(t));
                    if (i == 0) sent_first->count_down();
                }
            });
        }
        sent_first->wait();
    }
    std::vector<std::thread> threads_;
};

TEST(TracingConcurrency, ChunksRacingWithTheEndOfAStreamedCallTouchNothingAfterIt) {
    for (const Form form : {Form::complete_stream, Form::complete_stream_async}) {
        RecordingTracer tracer;
        auto inner = std::make_shared<LateStreamer>();
        OpenInferenceProvider traced(inner, tracer, nullptr, "llm");
        std::string got;  // written without a lock: the wrapper hands chunks over one at a time
        std::atomic<bool> returned{false};
        std::atomic<int> late{0};
        const TokenCallback collect = [&](const std::string& chunk) {
            if (returned) ++late;
            got += chunk;
        };
        if (form == Form::complete_stream) {
            traced.complete_stream(request(), collect);
        } else {
            run_sync(traced.complete_stream_async(request(), collect), nullptr);
        }
        returned = true;
        inner->join();
        const SpanRecord span = tracer.span("llm");
        EXPECT_EQ(late, 0);
        EXPECT_EQ(span.calls_after_end, 0);
        EXPECT_EQ(span.ends, 1);
        EXPECT_GE(span.events.size(), static_cast<std::size_t>(LateStreamer::kThreads));
        EXPECT_EQ(span.events.size(), got.size());
        EXPECT_EQ(span.attribute("output.value"), got);
    }
}

}  // namespace
