// Read and write throughput of the yyjson layer beside RapidJSON's DOM on the
// same bytes. README.md says how to run it for figures that can be compared.
#include "documents.hpp"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <yyjson.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The three documents are built once, on the first call, and live for the whole run. The index
// comes from DenseRange(0, 2), so it must be 0, 1 or 2; nothing checks the bound.
const std::string& document(int which) {
    static const std::string docs[] = {bench_docs::chat_history(), bench_docs::numbers(),
                                       bench_docs::nested()};
    return docs[which];
}

// Names in the same order as document(), so each index labels the document it selects.
const char* document_name(int which) {
    static const char* names[] = {"chat", "numbers", "nested"};
    return names[which];
}

void yyjson_read(benchmark::State& state) {
    // Copied into a non-const string so that text.data() yields the char* that yyjson_read_opts
    // takes.
    std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, nullptr);
        if (!doc) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(doc);
        yyjson_doc_free(doc);
    }
    // Counts input bytes, so the reported rate is parsed input per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(document_name(static_cast<int>(state.range(0))));
}

void yyjson_write(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    // The mutable document is built once, outside the timed loop. The immutable one is freed right
    // away because the copy is deep. Only the writing is measured.
    yyjson_doc* doc = yyjson_read_opts(text.data(), text.size(), 0, nullptr, nullptr);
    yyjson_mut_doc* mdoc = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_doc_free(doc);
    yyjson_mut_val* root = yyjson_mut_doc_get_root(mdoc);
    size_t written = 0;
    for (auto _ : state) {
        char* out = yyjson_mut_val_write_opts(root, 0, nullptr, &written, nullptr);
        if (!out) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out);
        // The output is malloc'ed on each write and must be released with free().
        std::free(out);
    }
    yyjson_mut_doc_free(mdoc);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
    state.SetLabel(document_name(static_cast<int>(state.range(0))));
}

template <unsigned Flags>
void rapidjson_read(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Constructed inside the loop, so allocation and teardown are timed, like yyjson's read
        // and free.
        rapidjson::Document doc;
        doc.Parse<Flags>(text.data(), text.size());
        if (doc.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(document_name(static_cast<int>(state.range(0))));
}

void rapidjson_write(benchmark::State& state) {
    std::string text = document(static_cast<int>(state.range(0)));
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    size_t written = 0;
    for (auto _ : state) {
        // A fresh buffer on each pass, so its growth is timed like yyjson's per-write allocation.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        written = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
    state.SetLabel(document_name(static_cast<int>(state.range(0))));
}

// Combines UTF-8 validation with full-precision number parsing, for a second RapidJSON read
// variant.
constexpr unsigned rapidjson_strict =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

// Runs once per document, with range(0) set to 0, 1 and 2.
BENCHMARK(yyjson_read)->DenseRange(0, 2);
BENCHMARK(rapidjson_read<rapidjson::kParseDefaultFlags>)->DenseRange(0, 2);
BENCHMARK(rapidjson_read<rapidjson_strict>)->DenseRange(0, 2);
BENCHMARK(yyjson_write)->DenseRange(0, 2);
BENCHMARK(rapidjson_write)->DenseRange(0, 2);

}  // namespace
