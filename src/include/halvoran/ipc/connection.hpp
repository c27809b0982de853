// One local IPC stream: length-prefixed frames, each the JSON text of one Data message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/bytes_codec.hpp"
#include "qtx_common/result.hpp"

namespace libhalvoran::ipc {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol::socket;
using qtx_common::Error;
using qtx_common::Result;
using qtx_common::Status;

// A received frame: a message, or none when the frame is not the JSON of one Data value.
using Received = Result<std::optional<Data>>;

class IpcConnection {
public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit IpcConnection(Stream socket);

    // Writes one frame and flushes it before returning.
    asio::awaitable<Status> send(const Data& message);
    // "reset by the peer" at the end of the stream.
    asio::awaitable<Received> next();
    // As next, or "deadline has elapsed"; a partly received frame stays for the next call.
    asio::awaitable<Received> next_timeout(std::uint64_t ms);

    Stream& socket() { return socket_; }

private:
    asio::awaitable<Received> next_until(
        std::optional<std::chrono::steady_clock::time_point> deadline);

    Stream socket_;
    qtx_common::bytes_codec::LengthPrefixCodec codec_;
    qtx_common::bytes_codec::ByteBuffer read_buffer_;
    std::vector<std::uint8_t> write_buffer_;
    std::string text_;  // the JSON of the message being sent
    bool end_of_stream_ = false;
    bool errored_ = false;
};

}  // namespace libhalvoran::ipc
