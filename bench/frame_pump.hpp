// Sending frames in batches over loopback, shared by the stream benchmarks: each benchmark
// iteration is one batch of kFramesPerIteration frames, reported per byte and per frame.
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qtx_common/result.hpp"
#include "support/asio_run.hpp"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kFramesPerIteration = 256;

// One batch of payload frames through a message stream; false when a send fails.
template <class Stream>
boost::asio::awaitable<bool> send_frames(Stream& stream, const Bytes& payload) {
    for (int i = 0; i < kFramesPerIteration; ++i) {
        const qtx_common::Status sent = co_await stream.send_bytes(payload);
        if (!sent.ok()) co_return false;
    }
    co_return true;
}

// Runs batch() (an awaitable<bool>, one batch) on io once per iteration, then reports the
// frames of frame_size bytes sent; stops at the first failed batch.
template <class Batch>
void pump_frames(benchmark::State& state, boost::asio::io_context& io, std::size_t frame_size,
                 Batch batch) {
    for (auto _ : state) {
        if (!test_support::run(io, batch())) {
            state.SkipWithError("send failed");
            return;
        }
    }
    const auto frames = state.iterations() * kFramesPerIteration;
    state.SetBytesProcessed(frames * static_cast<std::int64_t>(frame_size));
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reads fd and throws the bytes away until its other end closes.
inline void drain(int fd) {
    std::vector<char> sink(1 << 20);
    while (::read(fd, sink.data(), sink.size()) > 0) {
    }
}

}  // namespace bench
