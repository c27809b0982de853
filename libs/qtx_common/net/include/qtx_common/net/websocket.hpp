// WebSocket connections to rendezvous and relay servers: the connect, which walks the TLS
// fall-back chain and remembers what worked, and the message stream over it, one Binary
// message per frame.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qtx_common/net/keyed_frames.hpp"
#include "qtx_common/net/tls.hpp"
#include "qtx_common/rendezvous/sealing.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::websocket {

namespace asio = boost::asio;
using stream::Frame;
using stream::NextFrame;

class WsMessageStream;
namespace testing {
// No operation of the system installs a key; tests do, to check the sealed path.
void install_session_key(WsMessageStream& stream, rendezvous::SessionKey key);
}  // namespace testing

class WsMessageStream {
public:
    using PlainSocket = boost::beast::websocket::stream<asio::ip::tcp::socket>;
    using TlsSocket = boost::beast::websocket::stream<tls::Stream>;
    using Connection = std::variant<PlainSocket, TlsSocket>;

    WsMessageStream(std::unique_ptr<Connection> connection, asio::ip::tcp::endpoint local,
                    std::uint64_t send_ms)
        : local_addr(std::move(local)),
          send_timeout_ms(send_ms),
          connection_(std::move(connection)) {}

    // Seals the payload when keyed, then sends it as one Binary message.
    asio::awaitable<Status> send_bytes(Frame payload);
    // Bounded by send_timeout_ms (0: no bound). A send abandoned at its deadline may leave a
    // message half written, so the stream is ended then: reads give the end, sends fail.
    asio::awaitable<Status> write_message(std::shared_ptr<const Frame> message);
    // The next Binary (opened when keyed) or Text (as it came) message; Pings are answered
    // and skipped. A Close, and every read after the stream ended, gives the end of the
    // stream. A caller that stops waiting for a read ends the stream too.
    asio::awaitable<NextFrame> next();

    const std::optional<rendezvous::SessionKey>& session_key() const { return session_key_; }
    Connection& connection() { return *connection_; }
    bool ended() const { return ended_; }

    asio::ip::tcp::endpoint local_addr;
    std::uint64_t send_timeout_ms = 0;

private:
    friend void testing::install_session_key(WsMessageStream& stream, rendezvous::SessionKey key);

    asio::awaitable<Status> write_now(std::shared_ptr<const Frame> message);
    // After an operation was abandoned: nothing more goes over the connection.
    void abandon();

    // Boxed: Beast's stream cannot be assigned to.
    std::unique_ptr<Connection> connection_;
    boost::beast::flat_buffer read_buffer_;
    bool ended_ = false;      // reads give the end of the stream
    bool abandoned_ = false;  // sends fail as well
    std::optional<rendezvous::SessionKey> session_key_;
};

// Connects to a "ws://" or "wss://" URL, each attempt (name lookup, TCP, TLS, upgrade)
// within ms. Over TLS it starts from the stack and certificate choice remembered for the
// host, else from the built-in stack, falls back in a fixed order (at most 4 attempts),
// logging each step, and records the choice that worked. An unusable URL, a connector that
// cannot be built and a time-out end the chain at once. Never through a proxy.
asio::awaitable<Result<WsMessageStream>> open_websocket_stream(std::string url, std::uint64_t ms);

}  // namespace qtx_common::websocket
