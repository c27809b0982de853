// Frames through an HTTP CONNECT tunnel (the message stream over the buffered stream that the
// exchange returns) against the same stream straight over the TCP connection, over loopback,
// with a peer thread that answers the CONNECT and then drains the other end.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_pump.hpp"
#include "qtx_common/net/proxy/http_handshake.hpp"
#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/tcp/tcp_stream.hpp"
#include "qtx_common/proxy/server.hpp"
#include "qtx_common/proxy/target.hpp"
#include "ratio_reporter.hpp"
#include "support/asio_run.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using bench::Bytes;

// A loopback peer: with `proxy`, it reads the request head and admits the tunnel; then it
// reads and throws away until the client closes.
class DrainingPeer {
public:
    explicit DrainingPeer(bool proxy) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, proxy] {
            tcp::socket peer(io);
            acceptor_.accept(peer);
            const int fd = peer.native_handle();
            if (proxy) {
                std::string head;
                char c = 0;
                while (head.find("\r\n\r\n") == std::string::npos) {
                    if (::read(fd, &c, 1) <= 0) return;
                    head.push_back(c);
                }
                const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
                if (::write(fd, reply.data(), reply.size()) < 0) return;
            }
            bench::drain(fd);
        });
    }
    ~DrainingPeer() {
        if (thread_.joinable()) thread_.join();
    }
    DrainingPeer(const DrainingPeer&) = delete;
    DrainingPeer& operator=(const DrainingPeer&) = delete;

    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    asio::io_context io;

private:
    tcp::acceptor acceptor_;
    std::thread thread_;
};

asio::awaitable<std::unique_ptr<qtx_common::tcp::ByteStream>> connect(tcp::endpoint to,
                                                                      bool through_proxy) {
    auto socket = co_await qtx_common::tcp::tcp_connect_with_deadline(
        {asio::ip::address_v4::any(), 0}, to, 5000);
    if (!socket) co_return nullptr;
    auto connection = std::make_unique<qtx_common::tcp::TcpByteStream>(std::move(socket.value()));
    if (!through_proxy) co_return connection;
    qtx_common::proxy::ProxyServer proxy;
    proxy.host = "127.0.0.1:" + std::to_string(to.port());
    auto target = qtx_common::proxy::parse_proxy_target("127.0.0.1:9");
    if (!target) co_return nullptr;
    auto tunnel = co_await qtx_common::proxy::http_connect_handshake(std::move(connection), proxy,
                                                                     target.value());
    if (!tunnel) co_return nullptr;
    co_return std::move(tunnel.value());
}

void frames(benchmark::State& state, bool through_proxy) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::optional<DrainingPeer> peer;
    peer.emplace(through_proxy);
    auto bytes = test_support::run(peer->io, connect(peer->endpoint(), through_proxy));
    if (!bytes) {
        state.SkipWithError("connect failed");
        return;
    }
    {
        qtx_common::tcp::TcpMessageStream stream(std::move(bytes), {});
        bench::pump_frames(state, peer->io, payload.size(),
                           [&] { return bench::send_frames(stream, payload); });
    }
    peer.reset();  // the stream has closed its end: the peer's thread ends
}

void BM_TunnelFrames(benchmark::State& state) {
    frames(state, true);
}
void BM_DirectFrames(benchmark::State& state) {
    frames(state, false);
}
BENCHMARK(BM_TunnelFrames)->Arg(1024)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectFrames)->Arg(1024)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The tunnel's second buffer may cost at most a quarter on 1 KiB frames.
    bench::RatioReporter reporter(
        {{"BM_TunnelFrames/1024/repeats:5", "BM_DirectFrames/1024/repeats:5", 1.25}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
