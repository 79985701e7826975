// Cost of the json value type over the same bytes as the raw yyjson layer.
#include "documents.hpp"

#include <benchmark/benchmark.h>
#include <yyjson.h>
#include <kestrune/core/json.hpp>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

using kestrune::json;

// Returns one of the three test documents by index (0 chat, 1 numbers, 2 nested), matching the
// DenseRange(0, 2) registrations below; the array is built once, on the first call.
const std::string& document(int which) {
    static const std::string docs[] = {bench_docs::chat_history(), bench_docs::numbers(),
                                       bench_docs::nested()};
    return docs[which];
}

// Reports bytes processed as iterations times the input size, so every case's rate is in input
// bytes per second whatever it produces; the label name uses the same index as document().
void label(benchmark::State& state, size_t bytes) {
    static const char* names[] = {"chat", "numbers", "nested"};
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(names[state.range(0)]);
}

// The baseline for json_parse_dump: what json::parse and dump(-1) do underneath.
void raw_read_copy_write(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Read, mutable copy, then compact write of the root; the immutable document is freed as
        // soon as it is copied, because only the mutable one is written.
        yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, nullptr);
        yyjson_mut_doc* mdoc = yyjson_doc_mut_copy(doc, nullptr);
        yyjson_doc_free(doc);
        size_t len = 0;
        char* out =
            yyjson_mut_val_write_opts(yyjson_mut_doc_get_root(mdoc), 0, nullptr, &len, nullptr);
        // With a null allocator, yyjson's output comes from the C allocator, which is why it is
        // released with std::free.
        if (!out) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out);
        std::free(out);
        yyjson_mut_doc_free(mdoc);
    }
    label(state, text.size());
}

void json_parse_dump(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // An empty dump counts as a failed write, matching the null check in raw_read_copy_write.
        std::string out = json::parse(text).dump(-1);
        if (out.empty()) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out);
    }
    label(state, text.size());
}

// Baseline for json_parse: the same read and mutable copy without the write.
void raw_read_copy(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, nullptr);
        yyjson_mut_doc* mdoc = yyjson_doc_mut_copy(doc, nullptr);
        yyjson_doc_free(doc);
        benchmark::DoNotOptimize(mdoc);
        yyjson_mut_doc_free(mdoc);
    }
    label(state, text.size());
}

void json_parse(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        json j = json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    label(state, text.size());
}

void json_dump(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    // Parsing happens once, outside the loop, so only dump(-1) is timed.
    const json j = json::parse(text);
    for (auto _ : state) {
        std::string out = j.dump(-1);
        benchmark::DoNotOptimize(out);
    }
    label(state, text.size());
}

void json_deep_copy(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    const json j = json::parse(text);
    for (auto _ : state) {
        // Each copy is built and destroyed inside the iteration, so the time covers both.
        json copy(j);
        benchmark::DoNotOptimize(copy);
    }
    label(state, text.size());
}

// Every member of every top-level element, through iterators and views.
void json_iterate(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    const json j = json::parse(text);
    for (auto _ : state) {
        size_t total = 0;
        for (const json& element : j) {
            for (auto it = element.begin(), end = element.end(); it != end; ++it) {
                // total sums key lengths and member sizes only so the walk has a result that
                // cannot be optimized away.
                total += it.key().size() + (*it).size();
            }
        }
        benchmark::DoNotOptimize(total);
    }
    label(state, text.size());
}

// Reading each message's members by key, as the record readers do.
void json_key_lookup(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    const json j = json::parse(text);
    for (auto _ : state) {
        size_t total = 0;
        for (const json& message : j) {
            total += message["role"].size() + message["content"].size();
            total += message.contains("tool_calls") ? message["tool_calls"].size() : 0;
            // json_value_or falls back to the empty default when "tool_call_id" is missing, so
            // messages without it still count.
            total += kestrune::json_value_or(message, "tool_call_id", "").size();
        }
        benchmark::DoNotOptimize(total);
    }
    label(state, text.size());
}

// Each case runs on all three documents, indexed 0 to 2.
BENCHMARK(raw_read_copy_write)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(json_parse_dump)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_read_copy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(json_parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(json_dump)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(json_deep_copy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(json_iterate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// Only the chat document (index 0) is used, since the loop reads chat-message members such as
// "role" and "content".
BENCHMARK(json_key_lookup)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
