#include "qtx_common/net/tcp/byte_stream.hpp"

#include <boost/asio/buffer.hpp>

#include "qtx_common/net/await.hpp"

namespace qtx_common::tcp {

namespace {}  // namespace

asio::awaitable<IoResult> TcpByteStream::read_some(std::span<std::uint8_t> into) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), net::kAwait);
    co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpByteStream::write_some(std::span<const std::uint8_t> bytes) {
    auto [ec, n] =
        co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), net::kAwait);
    co_return IoResult{ec, n};
}

asio::awaitable<boost::system::error_code> TcpByteStream::flush() {
    // The kernel sends what was written; TCP_NODELAY keeps small frames from waiting.
    co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> TcpByteStream::shutdown() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ec;
}

}  // namespace qtx_common::tcp
