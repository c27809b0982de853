#include "qtx_common/net/proxy/http_handshake.hpp"

#include <boost/asio/error.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "qtx_common/proxy/error.hpp"
#include "qtx_common/proxy/http_connect.hpp"

namespace qtx_common::proxy {

namespace asio = boost::asio;

namespace {

using Shaken = Result<std::unique_ptr<BufferedStream>>;

ProxyConnectError io_error(const boost::system::error_code& ec) {
    return ProxyConnectError::io_error(std::error_code(ec), ec.message());
}

// Writes all of bytes into the stream; a write that takes nothing is write_zero.
asio::awaitable<boost::system::error_code> write_all(tcp::ByteStream& stream,
                                                     std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto [ec, n] = co_await stream.write_some(bytes);
        if (ec) co_return ec;
        if (n == 0) co_return make_error_code(StreamErrc::write_zero);
        bytes = bytes.subspan(n);
    }
    co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<Shaken> http_connect_handshake(std::unique_ptr<tcp::ByteStream> connection,
                                               const ProxyServer& proxy,
                                               const ProxyTarget& target) {
    auto stream = std::make_unique<BufferedStream>(std::move(connection));
    const auto [host, port] = proxy_target_host_port(target);
    const std::string request = http_connect_request(proxy, host, port);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    if (auto ec = co_await write_all(*stream, bytes); ec) co_return io_error(ec).to_error();
    if (auto ec = co_await stream->flush(); ec) co_return io_error(ec).to_error();

    // The reply stays in the read buffer from its first byte until the reader decides; the
    // buffer is twice the head's limit, so the reader always decides before it fills.
    for (;;) {
        auto read = read_connect_reply_head(stream->buffered());
        if (read.needs_more() && stream->buffered().size() >= BufferedStream::kBufferSize)
            co_return ProxyConnectError::maximum_response_header_length_exceeded(
                kMaxReplyHeadLength + 1)
                .to_error();
        if (read.needs_more()) {
            auto [ec, n] = co_await stream->fill();
            if (n > 0) continue;
            if (ec && ec != asio::error::eof) co_return io_error(ec).to_error();
            read = read_connect_reply_head(stream->buffered(), true);
            if (read.needs_more()) co_return ProxyConnectError::end_of_file().to_error();
        }
        if (read.failed()) co_return std::move(read.error);
        stream->consume(read.head_length);
        co_return std::move(stream);
    }
}

}  // namespace qtx_common::proxy
