// A TLS stream of either stack as a byte stream, so that what runs over a TCP byte stream (a
// proxy's CONNECT exchange, a framed message stream) runs inside TLS as well.
#pragma once

#include <utility>

#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/net/tls/tls.hpp"

namespace qtx_common::tls {

class TlsByteStream final : public tcp::ByteStream {
public:
    explicit TlsByteStream(Stream stream) : stream_(std::move(stream)) {}

    tcp::asio::awaitable<tcp::IoResult> read_some(std::span<std::uint8_t> into) override;
    tcp::asio::awaitable<tcp::IoResult> write_some(std::span<const std::uint8_t> bytes) override;
    // Every write goes out as its records; nothing waits in the TLS layer.
    tcp::asio::awaitable<boost::system::error_code> flush() override;
    // Sends close_notify.
    tcp::asio::awaitable<boost::system::error_code> shutdown() override;

    Stream& stream() { return stream_; }

private:
    Stream stream_;
};

}  // namespace qtx_common::tls
