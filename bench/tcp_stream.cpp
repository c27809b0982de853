// Frames through the TCP message stream against a plain Asio socket writing the same bytes,
// and through the WebSocket message stream beside the TCP one, over loopback, with a peer
// thread draining the other end; and frames read by the TCP message stream from a peer
// thread writing them.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/socket.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_pump.hpp"
#include "qtx_common/bytes_codec.hpp"
#include "qtx_common/net/socket_client/socket_client.hpp"
#include "qtx_common/net/tcp/tcp_stream.hpp"
#include "qtx_common/net/websocket/websocket.hpp"
#include "ratio_reporter.hpp"
#include "support/asio_run.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using bench::Bytes;
using bench::kFramesPerIteration;

// A loopback connection whose far end a thread reads and throws away until it closes.
class Drained {
public:
    Drained() : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    ~Drained() {
        boost::system::error_code ignored;
        if (peer_) peer_->shutdown(tcp::socket::shutdown_both, ignored);
        if (drain_.joinable()) drain_.join();
    }
    Drained(const Drained&) = delete;
    Drained& operator=(const Drained&) = delete;

    std::string target() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    tcp::acceptor& acceptor() { return acceptor_; }

    // Call once the client has connected.
    void start_draining() {
        peer_.emplace(acceptor_.accept());
        drain_ = std::thread([fd = peer_->native_handle()] { bench::drain(fd); });
    }

    asio::io_context io;

private:
    tcp::acceptor acceptor_;
    std::optional<tcp::socket> peer_;
    std::thread drain_;
};

// A loopback connection whose far end a thread writes the same bytes to, over and over,
// until it is shut down.
class Flooded {
public:
    explicit Flooded(Bytes bytes)
        : bytes_(std::move(bytes)), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    ~Flooded() {
        if (peer_) ::shutdown(peer_->native_handle(), SHUT_RDWR);
        if (flood_.joinable()) flood_.join();
    }
    Flooded(const Flooded&) = delete;
    Flooded& operator=(const Flooded&) = delete;

    std::string target() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

    // Call once the client has connected.
    void start_flooding() {
        peer_.emplace(acceptor_.accept());
        flood_ = std::thread([fd = peer_->native_handle(), this] {
            for (;;) {
                for (std::size_t done = 0; done < bytes_.size();) {
                    const ssize_t n =
                        ::send(fd, bytes_.data() + done, bytes_.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    done += static_cast<std::size_t>(n);
                }
            }
        });
    }

    asio::io_context io;

private:
    Bytes bytes_;
    tcp::acceptor acceptor_;
    std::optional<tcp::socket> peer_;
    std::thread flood_;
};

// A WebSocket server on loopback whose thread takes one client, answers its upgrade, then
// reads and throws away every message until the client goes.
class WsDrained {
public:
    WsDrained() : acceptor_(server_io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        drain_ = std::thread([this] {
            boost::system::error_code ec;
            tcp::socket socket(server_io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            boost::beast::websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            boost::beast::flat_buffer buffer;
            while (!ec) {
                ws.read(buffer, ec);
                buffer.clear();
            }
        });
    }
    // The client must be gone by now; a thread still waiting for one is woken.
    ~WsDrained() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (drain_.joinable()) drain_.join();
    }
    WsDrained(const WsDrained&) = delete;
    WsDrained& operator=(const WsDrained&) = delete;

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/relay";
    }

    asio::io_context io;

private:
    asio::io_context server_io_;
    tcp::acceptor acceptor_;
    std::thread drain_;
};

void stream_frames(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    Drained drained;
    auto opened = test_support::run(drained.io, qtx_common::socket_client::open_tcp_stream(
                                                    drained.target(), std::nullopt, 5000));
    if (!opened.ok()) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    auto& stream = *opened->tcp();
    drained.start_draining();
    bench::pump_frames(state, drained.io, payload.size(),
                       [&] { return bench::send_frames(stream, payload); });
}

// The same frames as Binary WebSocket messages, masked as a client's are.
void ws_stream_frames(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    WsDrained drained;
    auto opened = test_support::run(
        drained.io, qtx_common::websocket::open_websocket_stream(drained.url(), 5000));
    if (!opened.ok()) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    auto& stream = opened.value();
    bench::pump_frames(state, drained.io, payload.size(),
                       [&] { return bench::send_frames(stream, payload); });
}

// One batch of frames of `size` bytes read through the stream.
asio::awaitable<bool> receive_frames(qtx_common::tcp::TcpMessageStream& stream, std::size_t size) {
    for (int i = 0; i < kFramesPerIteration; ++i) {
        auto next = co_await stream.next();
        if (!next.ok() || !next.value() || next.value()->size() != size) co_return false;
    }
    co_return true;
}

void stream_receive(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    Bytes batch;
    for (int i = 0; i < kFramesPerIteration; ++i) {
        if (!qtx_common::bytes_codec::LengthPrefixCodec().encode(payload, batch)) {
            state.SkipWithError("encode failed");
            return;
        }
    }
    Flooded flooded(std::move(batch));
    auto opened = test_support::run(flooded.io, qtx_common::socket_client::open_tcp_stream(
                                                    flooded.target(), std::nullopt, 5000));
    if (!opened.ok()) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    auto& stream = *opened->tcp();
    flooded.start_flooding();
    bench::pump_frames(state, flooded.io, payload.size(),
                       [&] { return receive_frames(stream, payload.size()); });
}

asio::awaitable<bool> write_encoded(tcp::socket& socket, const Bytes& encoded) {
    for (int i = 0; i < kFramesPerIteration; ++i) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(encoded),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    co_return true;
}

// The same header and payload bytes, written by a bare socket with TCP_NODELAY.
void plain_socket(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    Bytes encoded;
    if (!qtx_common::bytes_codec::LengthPrefixCodec().encode(payload, encoded)) {
        state.SkipWithError("encode failed");
        return;
    }
    Drained drained;
    tcp::socket socket(drained.io);
    socket.connect(drained.acceptor().local_endpoint());
    socket.set_option(tcp::no_delay(true));
    drained.start_draining();
    bench::pump_frames(state, drained.io, payload.size(),
                       [&] { return write_encoded(socket, encoded); });
}

void BM_StreamFrames(benchmark::State& state) {
    stream_frames(state);
}
void BM_PlainSocket(benchmark::State& state) {
    plain_socket(state);
}
void BM_WsStreamFrames(benchmark::State& state) {
    ws_stream_frames(state);
}
void BM_StreamReceive(benchmark::State& state) {
    stream_receive(state);
}
BENCHMARK(BM_StreamFrames)->Arg(1024)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WsStreamFrames)->Arg(1024)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainSocket)->Arg(1024)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);
// Up to 64 KiB a frame is read through the stream's read buffer, past that into storage of
// its own. Timed by the clock: the reader waits for the peer thread.
BENCHMARK(BM_StreamReceive)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(65536)
    ->Arg(262144)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // A HOME of its own, so no configured proxy takes part.
    std::string home = (std::filesystem::temp_directory_path() / "qtx_bench_XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) return 1;
    ::setenv("HOME", home.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    // 1 KiB frames must keep at least 80% of the bare socket's throughput; 64-byte frames
    // show the per-frame cost in their per_frame column. A WebSocket frame may cost at most
    // twice a TCP one.
    bench::RatioReporter reporter(
        {{"BM_StreamFrames/1024/repeats:5", "BM_PlainSocket/1024/repeats:5", 1.25},
         {"BM_WsStreamFrames/1024/repeats:5", "BM_StreamFrames/1024/repeats:5", 2.0},
         {"BM_WsStreamFrames/64/repeats:5", "BM_StreamFrames/64/repeats:5", 2.0}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    return 0;
}
