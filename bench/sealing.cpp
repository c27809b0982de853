// Sealing 1 KiB frames against libsodium's secret box called directly into a buffer that is
// reused, with the allocations each frame costs.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qtx_common/crypto.hpp"
#include "qtx_common/rendezvous/sealing.hpp"
#include "ratio_reporter.hpp"
#include "support/allocation_counter.hpp"

namespace {

namespace rz = qtx_common::rendezvous;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = 1024;

std::array<std::uint8_t, rz::kSessionKeyBytes> sample_key() {
    std::array<std::uint8_t, rz::kSessionKeyBytes> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 53 + 7);
    return key;
}

Bytes sample_frame() {
    Bytes frame;
    for (std::size_t i = 0; i < kFrame; ++i)
        frame.push_back(static_cast<std::uint8_t>(i * 131));
    return frame;
}

std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce_of(std::uint64_t seq) {
    std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return nonce;
}

void report_allocations(benchmark::State& state, const test_support::AllocationScope& scope) {
    state.counters["allocs_per_frame"] = benchmark::Counter(static_cast<double>(scope.made().count),
                                                            benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_SealFrame(benchmark::State& state) {
    rz::SessionKey key(sample_key());
    const Bytes frame = sample_frame();
    const test_support::AllocationScope scope;
    for (auto _ : state) {
        Bytes sealed = rz::seal_frame(key, frame);
        benchmark::DoNotOptimize(sealed.data());
    }
    report_allocations(state, scope);
}

// The same work as seal_frame, nonce included, without the frame's own buffer.
void BM_BareSecretbox(benchmark::State& state) {
    const auto key = sample_key();
    const Bytes frame = sample_frame();
    Bytes out(kFrame + crypto_secretbox_MACBYTES);
    std::uint64_t seq = 0;
    const test_support::AllocationScope scope;
    for (auto _ : state) {
        const auto nonce = nonce_of(++seq);
        crypto_secretbox_easy(out.data(), frame.data(), frame.size(), nonce.data(), key.data());
        benchmark::DoNotOptimize(out.data());
    }
    report_allocations(state, scope);
}

void BM_OpenFrame(benchmark::State& state) {
    rz::SessionKey sender(sample_key());
    const Bytes sealed = rz::seal_frame(sender, sample_frame());
    Bytes frame;
    frame.reserve(sealed.size());
    const test_support::AllocationScope scope;
    for (auto _ : state) {
        // The same frame each time: the receiver's counter stays one behind the sender's.
        rz::SessionKey receiver(sample_key(), 0, 0);
        frame.assign(sealed.begin(), sealed.end());
        if (!rz::open_frame(receiver, frame).ok()) state.SkipWithError("did not open");
        benchmark::DoNotOptimize(frame.data());
    }
    report_allocations(state, scope);
}

BENCHMARK(BM_SealFrame);
BENCHMARK(BM_BareSecretbox);
BENCHMARK(BM_OpenFrame);

// Both sides must write the same bytes, or the comparison means nothing.
bool same_output() {
    qtx_common::crypto::ensure_sodium();
    rz::SessionKey key(sample_key());
    const Bytes frame = sample_frame();
    const Bytes sealed = rz::seal_frame(key, frame);
    Bytes bare(kFrame + crypto_secretbox_MACBYTES);
    const auto nonce = nonce_of(1);
    crypto_secretbox_easy(bare.data(), frame.data(), frame.size(), nonce.data(),
                          sample_key().data());
    return sealed == bare;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!same_output()) {
        std::fprintf(stderr, "seal_frame and crypto_secretbox_easy wrote different bytes\n");
        return 1;
    }
    bench::RatioReporter reporter({{"BM_SealFrame", "BM_BareSecretbox", 1.2}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
