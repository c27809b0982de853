// The settings frame read and written by the message set beside simdjson's and RapidJSON's
// DOM over the same bytes, in one run: the message set's read yields typed values, the
// others a tree, so the figures bound the reader from below rather than match it.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "halvoran/ipc/data.hpp"
#include "sample_frames.hpp"
#include "support/allocation_counter.hpp"

namespace {

using libhalvoran::ipc::read_data_frame;
using libhalvoran::ipc::write_data_json;

// The frame's JSON text, without its length prefix.
const std::string& sync_config_text() {
    static const std::string text = [] {
        std::string t;
        write_data_json(t, bench::sample_sync_config());
        return t;
    }();
    return text;
}

void count(benchmark::State& state, std::size_t allocations, std::size_t bytes) {
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["frame_bytes"] = static_cast<double>(bytes);
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
}

void BM_Read_Ours(benchmark::State& state) {
    const std::string& text = sync_config_text();
    std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size());
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto before = test_support::thread_allocations().count;
        auto message = read_data_frame(frame);
        allocations += test_support::thread_allocations().count - before;
        if (!message) state.SkipWithError("frame did not read");
        benchmark::DoNotOptimize(message);
    }
    count(state, allocations, text.size());
}

// A parser kept across frames, as simdjson is meant to be used.
void BM_Read_SimdjsonDom(benchmark::State& state) {
    const simdjson::padded_string text(sync_config_text());
    simdjson::dom::parser parser;
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto before = test_support::thread_allocations().count;
        simdjson::dom::element root;
        auto error = parser.parse(text).get(root);
        allocations += test_support::thread_allocations().count - before;
        if (error) state.SkipWithError("simdjson refused the frame");
        benchmark::DoNotOptimize(root);
    }
    count(state, allocations, text.size());
}

void BM_Read_RapidjsonDom(benchmark::State& state) {
    const std::string& text = sync_config_text();
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto before = test_support::thread_allocations().count;
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
        allocations += test_support::thread_allocations().count - before;
        if (doc.HasParseError()) state.SkipWithError("RapidJSON refused the frame");
        benchmark::DoNotOptimize(doc);
    }
    count(state, allocations, text.size());
}

void BM_Write_Ours(benchmark::State& state) {
    const auto message = bench::sample_sync_config();
    std::string out;
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto before = test_support::thread_allocations().count;
        out.clear();
        write_data_json(out, message);
        allocations += test_support::thread_allocations().count - before;
        benchmark::DoNotOptimize(out.data());
    }
    if (out != sync_config_text()) state.SkipWithError("the writer's output changed");
    count(state, allocations, out.size());
}

// The same document from RapidJSON's tree, through its compact writer.
void BM_Write_Rapidjson(benchmark::State& state) {
    const std::string& text = sync_config_text();
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) std::abort();
    rapidjson::StringBuffer out;
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto before = test_support::thread_allocations().count;
        out.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        doc.Accept(writer);
        allocations += test_support::thread_allocations().count - before;
        benchmark::DoNotOptimize(out.GetString());
    }
    if (std::string_view(out.GetString(), out.GetSize()) != text)
        state.SkipWithError("RapidJSON wrote another text");
    count(state, allocations, out.GetSize());
}

BENCHMARK(BM_Read_Ours);
BENCHMARK(BM_Read_SimdjsonDom);
BENCHMARK(BM_Read_RapidjsonDom);
BENCHMARK(BM_Write_Ours);
BENCHMARK(BM_Write_Rapidjson);

}  // namespace
