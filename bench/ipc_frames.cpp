// Reading and writing realistic frames: a SyncConfig with both records filled (about
// 1 KiB), input events, and file-service requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/bytes_codec.hpp"
#include "sample_frames.hpp"
#include "support/allocation_counter.hpp"
#include "tavik/key.hpp"

namespace {

using namespace libhalvoran::ipc;
using bench::frame_of;
using bench::sample_sync_config;
using qtx_common::bytes_codec::ByteBuffer;
using qtx_common::bytes_codec::DecodeResult;
using qtx_common::bytes_codec::LengthPrefixCodec;
using tavik::TavikKey;

Data sample_key_down() {
    return data::Keyboard{keyboard::KeyDown{*TavikKey::layout(U'\u00e9')}};
}
Data sample_mouse_move() {
    return data::Mouse{mouse::MoveTo{1917, -1080}};
}
Data sample_fs_new_write() {
    fs::NewWrite w;
    w.path = "/Users/someone/Documents/projects";
    w.id = 42;
    w.file_num = 0;
    w.files = {{"report-final.pdf", 1048576}, {"notes.txt", 2048}, {"img/photo.jpg", 3500000}};
    w.overwrite_detection = true;
    w.total_size = 4550624;
    w.conn_id = 7;
    return data::FS{FS{std::move(w)}};
}
Data sample_fs_write_block() {
    Bytes block(4096);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 131);
    return data::FS{FS{fs::WriteBlock{42, 3, SharedBytes(std::move(block)), false}}};
}

void BM_DecodeAndRead(benchmark::State& state, Data (*sample)()) {
    auto frame = frame_of(sample());
    LengthPrefixCodec codec;
    ByteBuffer buf;
    std::size_t allocations = 0;
    for (auto _ : state) {
        buf.append(frame);
        const test_support::AllocationScope counted;
        auto result = codec.decode(buf);
        auto message = read_data_frame(result.frame);
        allocations += counted.made().count;
        benchmark::DoNotOptimize(message);
        if (!message) state.SkipWithError("frame did not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

Data sample_fs_write_block_256k() {
    Bytes block(256 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 131);
    return data::FS{FS{fs::WriteBlock{42, 3, SharedBytes(std::move(block)), false}}};
}

// A frame reaching a fresh connection's 8 KiB buffer in socket-sized reads: what the
// buffer's growth costs on the way.
void BM_DecodeArrivingInReads(benchmark::State& state, Data (*sample)()) {
    constexpr std::size_t kRead = 8192;
    const auto frame = frame_of(sample());
    for (auto _ : state) {
        LengthPrefixCodec codec;
        ByteBuffer buf;
        if (!buf.reserve_free(kRead)) state.SkipWithError("no memory");
        DecodeResult result;
        for (std::size_t sent = 0; !result.has_frame();) {
            if (buf.free_space() == 0 && !buf.reserve_free(kRead)) std::abort();
            auto room = buf.prepare(std::min(buf.free_space(), frame.size() - sent));
            std::memcpy(room.data(), frame.data() + sent, room.size());
            buf.commit(room.size());
            sent += room.size();
            result = codec.decode(buf);
        }
        auto message = read_data_frame(result.frame);
        benchmark::DoNotOptimize(message);
        if (!message) state.SkipWithError("frame did not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_WriteAndEncode(benchmark::State& state, Data (*sample)()) {
    Data message = sample();
    LengthPrefixCodec codec;
    std::string text;
    std::vector<std::uint8_t> out;
    std::size_t allocations = 0;
    for (auto _ : state) {
        const test_support::AllocationScope counted;
        text.clear();
        out.clear();
        write_data_json(text, message);
        bool ok =
            codec.encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out)
                .ok();
        allocations += counted.made().count;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

#define HALVORAN_FRAME_BENCH(Name, sample)             \
    BENCHMARK_CAPTURE(BM_DecodeAndRead, Name, sample); \
    BENCHMARK_CAPTURE(BM_WriteAndEncode, Name, sample)

HALVORAN_FRAME_BENCH(SyncConfig, sample_sync_config);
HALVORAN_FRAME_BENCH(KeyDown, sample_key_down);
HALVORAN_FRAME_BENCH(MouseMoveTo, sample_mouse_move);
HALVORAN_FRAME_BENCH(FsNewWrite, sample_fs_new_write);
HALVORAN_FRAME_BENCH(FsWriteBlock4KiB, sample_fs_write_block);
BENCHMARK_CAPTURE(BM_DecodeArrivingInReads, SyncConfig, sample_sync_config);
BENCHMARK_CAPTURE(BM_DecodeArrivingInReads, FsWriteBlock4KiB, sample_fs_write_block);
BENCHMARK_CAPTURE(BM_DecodeArrivingInReads, FsWriteBlock256KiB, sample_fs_write_block_256k);

}  // namespace
