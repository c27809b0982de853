// The byte stream under a framed TCP message stream: plain TCP here; TLS streams and proxy
// tunnels stand behind the same box.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace qtx_common::tcp {

namespace asio = boost::asio;
using IoResult = std::pair<boost::system::error_code, std::size_t>;

class ByteStream {
public:
    virtual ~ByteStream() = default;
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // 0 bytes with asio::error::eof at the end of input.
    virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into) = 0;
    virtual asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) = 0;
    virtual asio::awaitable<boost::system::error_code> flush() = 0;
    virtual asio::awaitable<boost::system::error_code> shutdown() = 0;
};

// A connected TCP socket. Asio sends with MSG_NOSIGNAL, so a closed peer gives EPIPE, not
// SIGPIPE.
class TcpByteStream final : public ByteStream {
public:
    explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into) override;
    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) override;
    asio::awaitable<boost::system::error_code> flush() override;
    asio::awaitable<boost::system::error_code> shutdown() override;

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace qtx_common::tcp
