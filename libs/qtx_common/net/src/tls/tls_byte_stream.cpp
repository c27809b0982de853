#include "qtx_common/net/tls/tls_byte_stream.hpp"

#include <boost/asio/buffer.hpp>

#include "qtx_common/net/await.hpp"

namespace qtx_common::tls {

namespace {}  // namespace

tcp::asio::awaitable<tcp::IoResult> TlsByteStream::read_some(std::span<std::uint8_t> into) {
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                    net::kAwait);
    co_return tcp::IoResult{ec, n};
}

tcp::asio::awaitable<tcp::IoResult> TlsByteStream::write_some(std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await stream_.async_write_some(
        boost::asio::buffer(bytes.data(), bytes.size()), net::kAwait);
    co_return tcp::IoResult{ec, n};
}

tcp::asio::awaitable<boost::system::error_code> TlsByteStream::flush() {
    co_return boost::system::error_code{};
}

tcp::asio::awaitable<boost::system::error_code> TlsByteStream::shutdown() {
    auto [ec] = co_await stream_.async_shutdown(net::kAwait);
    co_return ec;
}

}  // namespace qtx_common::tls
