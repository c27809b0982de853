// Frames over a TCP byte stream, cut by the length-prefix codec and sealed while a session
// key is held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qtx_common/bytes_codec.hpp"
#include "qtx_common/net/keyed_frames.hpp"
#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/rendezvous/sealing.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::tcp {

using net::Frame;
using net::NextFrame;

class TcpMessageStream;
namespace testing {
// No operation of the system installs a key; tests do, to check the sealed path.
void install_session_key(TcpMessageStream& stream, rendezvous::SessionKey key);
}  // namespace testing

class TcpMessageStream {
public:
    static constexpr std::size_t kBufferSize = 8192;
    // Frames above this size are read into storage of their own rather than the read buffer.
    static constexpr std::size_t kLargeFrame = std::size_t{64} * 1024;

    TcpMessageStream(std::unique_ptr<ByteStream> stream, asio::ip::tcp::endpoint local_addr);

    // Seals the payload when keyed, then writes it as one frame.
    asio::awaitable<Status> send_bytes(Frame payload);
    // Bounded by send_timeout_ms (0: no bound). A frame abandoned at the deadline stays
    // buffered and leaves ahead of the next one.
    asio::awaitable<Status> write_frame(std::shared_ptr<const Frame> payload);
    asio::awaitable<NextFrame> next();

    const std::optional<rendezvous::SessionKey>& session_key() const { return session_key_; }
    ByteStream& byte_stream() { return *stream_; }

    asio::ip::tcp::endpoint local_addr;
    std::uint64_t send_timeout_ms = 0;

private:
    friend void testing::install_session_key(TcpMessageStream& stream, rendezvous::SessionKey key);

    asio::awaitable<Status> send_frame(std::shared_ptr<const Frame> payload);
    asio::awaitable<Status> flush();
    NextFrame deliver(std::span<const std::uint8_t> frame);
    NextFrame deliver(Frame frame);
    // Room for the next read, in the read buffer or the frame assembly; empty when the
    // storage cannot be had.
    std::span<std::uint8_t> read_room();

    std::unique_ptr<ByteStream> stream_;
    bytes_codec::LengthPrefixCodec codec_;
    bytes_codec::ByteBuffer read_buffer_;
    bytes_codec::ByteBuffer write_buffer_;
    bool end_of_input_ = false;
    bool readable_ = false;
    bool errored_ = false;
    std::optional<rendezvous::SessionKey> session_key_;
    // A large frame, read straight into its own storage.
    bytes_codec::FrameAssembly assembly_;
};

}  // namespace qtx_common::tcp
