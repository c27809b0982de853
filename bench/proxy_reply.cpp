// The CONNECT reply-head reader is fed one growing buffer, once per read: a proxy that sends
// its head a byte at a time makes the reader rescan the buffer each time. These measure the
// usual head, the worst case of a 4096-byte head grown byte by byte, and the SOCKS5 reply.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/proxy/http_connect.hpp"
#include "qtx_common/proxy/socks5.hpp"

namespace {

const std::string kUsualHead =
    "HTTP/1.1 200 Connection established\r\nProxy-Agent: proxy/1.11\r\n\r\n";

std::string largest_head() {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 15; ++i)
        head += "X-Field-" + std::to_string(i) + ": value\r\n";
    head += "X: ";
    head.append(qtx_common::proxy::kMaxReplyHeadLength - head.size() - 4, 'a');
    head += "\r\n\r\n";
    return head;
}

void BM_ReplyHeadWhole(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(qtx_common::proxy::read_connect_reply_head(kUsualHead));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUsualHead.size()));
}
BENCHMARK(BM_ReplyHeadWhole);

// Every prefix of the largest head, in order: the whole cost of a byte-by-byte proxy.
void BM_ReplyHeadGrownByteByByte(benchmark::State& state) {
    const std::string head = largest_head();
    const std::string_view view(head);
    for (auto _ : state) {
        for (std::size_t n = 1; n <= view.size(); ++n) {
            benchmark::DoNotOptimize(qtx_common::proxy::read_connect_reply_head(view.substr(0, n)));
        }
    }
}
BENCHMARK(BM_ReplyHeadGrownByteByByte)->Unit(benchmark::kMillisecond);

void BM_Socks5Reply(benchmark::State& state) {
    const std::vector<std::uint8_t> reply{5,   0,   0,   3,   9,   'l', 'o', 'c',
                                          'a', 'l', 'h', 'o', 's', 't', 0,   80};
    for (auto _ : state) {
        benchmark::DoNotOptimize(qtx_common::proxy::read_socks5_connect_reply(reply));
    }
}
BENCHMARK(BM_Socks5Reply);

}  // namespace

BENCHMARK_MAIN();
