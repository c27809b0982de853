// A byte stream with a read buffer and a write buffer over another byte stream: the CONNECT
// exchange reads its reply head through it, and the tunnel then goes on through it, so bytes
// the proxy sent right after the head are not lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "qtx_common/error_category.hpp"
#include "qtx_common/net/tcp/byte_stream.hpp"

namespace qtx_common::proxy {

enum class StreamErrc { write_zero = 1 };
using qtx_common::make_error_code;

class BufferedStream final : public tcp::ByteStream {
public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit BufferedStream(std::unique_ptr<tcp::ByteStream> inner);

    // Buffered bytes first; a read at least as large as the buffer bypasses it when empty.
    tcp::asio::awaitable<tcp::IoResult> read_some(std::span<std::uint8_t> into) override;
    // Into the write buffer; what does not fit goes out once the buffer is written.
    tcp::asio::awaitable<tcp::IoResult> write_some(std::span<const std::uint8_t> bytes) override;
    // Writes the whole write buffer, then flushes the stream under it. A write of zero bytes
    // is StreamErrc::write_zero.
    tcp::asio::awaitable<boost::system::error_code> flush() override;
    tcp::asio::awaitable<boost::system::error_code> shutdown() override;

    // One read of the stream under it into the free end of the read buffer; 0 bytes with
    // eof at the end of input. Call only with room left (buffered() below the capacity).
    tcp::asio::awaitable<tcp::IoResult> fill();
    std::span<const std::uint8_t> buffered() const;
    void consume(std::size_t n);

    tcp::ByteStream& inner() { return *inner_; }

private:
    tcp::asio::awaitable<boost::system::error_code> write_out();

    std::unique_ptr<tcp::ByteStream> inner_;
    std::vector<std::uint8_t> read_buffer_;
    std::size_t read_pos_ = 0;
    std::size_t read_end_ = 0;
    std::vector<std::uint8_t> write_buffer_;
};

}  // namespace qtx_common::proxy

template <>
struct qtx_common::ErrorTable<qtx_common::proxy::StreamErrc> {
    static constexpr const char* name = "buffered stream";
    static constexpr ErrorEntry<proxy::StreamErrc> entries[] = {
        {proxy::StreamErrc::write_zero, "a write accepted zero bytes", std::errc::io_error},
    };
};
template <>
struct std::is_error_code_enum<qtx_common::proxy::StreamErrc> : std::true_type {};
