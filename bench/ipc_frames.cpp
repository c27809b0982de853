// Reading and writing a realistic SyncConfig frame (both records filled, about 1 KiB).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/bytes_codec.hpp"

// Counts heap allocations so the report shows what one frame costs.
// The replaced operators pair malloc with free; the warning does not see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<std::size_t> g_allocations{0};
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace libhalvoran::ipc;
using qtx_common::bytes_codec::ByteBuffer;
using qtx_common::bytes_codec::LengthPrefixCodec;

Data sample_sync_config() {
    SyncConfigPair pair;
    auto& c = pair.config;
    c.enc_id = "00Ys5bQ0x2JrQhKk3M8x1tN8pYz4cG7fVgU3qWmE9sLbRvKo=";
    c.password = "01" + std::string(116, 'Q');
    c.salt = "yqhKb3Ww2r8nW5mJcT4xF7pZ9dA1sE6g";
    for (int i = 0; i < 64; ++i)
        c.key_pair.secret_key.push_back(static_cast<std::uint8_t>(i * 37));
    for (int i = 0; i < 32; ++i)
        c.key_pair.public_key.push_back(static_cast<std::uint8_t>(i * 91));
    c.key_confirmed = true;
    c.keys_confirmed = {{"rs-ny.example.com", true}, {"rs-sg.example.com", false}};
    auto& c2 = pair.config2;
    c2.rendezvous_server = "rs-ny.example.com:21116";
    c2.nat_type = 1;
    c2.serial = 3;
    c2.unlock_pin = "4821";
    c2.trusted_devices = "00" + std::string(60, 'T');
    c2.socks = Socks5Server{"socks5://127.0.0.1:1080", "proxy-user", "pr0xy-pa55"};
    c2.options = {{"allow-websocket", "Y"},
                  {"approve-mode", "password"},
                  {"custom-rendezvous-server", "rs-ny.example.com"},
                  {"direct-server", "Y"},
                  {"enable-hwcodec", "N"},
                  {"key", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw="},
                  {"verification-method", "use-permanent-password"},
                  {"whitelist", "192.168.0.0/16,10.0.0.0/8"}};
    return data::SyncConfig{std::move(pair)};
}

std::vector<std::uint8_t> sample_frame() {
    std::string text;
    write_data_json(text, sample_sync_config());
    std::vector<std::uint8_t> frame;
    if (!LengthPrefixCodec().encode(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, frame))
        std::abort();
    return frame;
}

void BM_DecodeAndReadSyncConfig(benchmark::State& state) {
    auto frame = sample_frame();
    LengthPrefixCodec codec;
    ByteBuffer buf;
    std::size_t allocations = 0;
    for (auto _ : state) {
        buf.append(frame);
        auto before = g_allocations.load(std::memory_order_relaxed);
        auto result = codec.decode(buf);
        auto message = read_data_frame(result.frame);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(message);
        if (!message) state.SkipWithError("frame did not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeAndReadSyncConfig);

void BM_WriteAndEncodeSyncConfig(benchmark::State& state) {
    Data message = sample_sync_config();
    LengthPrefixCodec codec;
    std::string text;
    std::vector<std::uint8_t> out;
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto before = g_allocations.load(std::memory_order_relaxed);
        text.clear();
        out.clear();
        write_data_json(text, message);
        bool ok =
            codec.encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteAndEncodeSyncConfig);

}  // namespace
