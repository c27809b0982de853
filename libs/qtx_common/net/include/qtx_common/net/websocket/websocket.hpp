// WebSocket connections to rendezvous and relay servers: the connect, which walks the TLS
// fall-back chain and remembers what worked, and the message stream over it, one Binary
// message per frame.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qtx_common/net/keyed_frames.hpp"
#include "qtx_common/net/tls/tls.hpp"
#include "qtx_common/rendezvous/sealing.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::websocket {

namespace asio = boost::asio;
using net::Frame;
using net::NextFrame;

// The TCP socket under a ws:// connection. Beast's teardown of a bare socket waits for the
// server to close first, for as long as the server likes; this one closes at once, as the
// teardowns of the TLS streams do.
class TcpTransport {
public:
    using next_layer_type = asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    explicit TcpTransport(next_layer_type socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    next_layer_type socket_;
};

// Beast's WebSocket close: both directions shut, the socket closed.
void teardown(boost::beast::role_type role, TcpTransport& transport, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TcpTransport& transport,
                    TeardownHandler&& handler) {
    boost::system::error_code ec;
    teardown(role, transport, ec);
    asio::post(transport.get_executor(),
               boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), ec));
}

class WsMessageStream;
namespace testing {
// No operation of the system installs a key; tests do, to check the sealed path.
void install_session_key(WsMessageStream& stream, rendezvous::SessionKey key);
}  // namespace testing

class WsMessageStream {
public:
    using PlainSocket = boost::beast::websocket::stream<TcpTransport>;
    using TlsSocket = boost::beast::websocket::stream<tls::Stream>;
    using Connection = std::variant<PlainSocket, TlsSocket>;

    WsMessageStream(std::unique_ptr<Connection> connection, asio::ip::tcp::endpoint local,
                    std::uint64_t send_ms);
    // Closes the socket: a read or send still waiting ends then.
    ~WsMessageStream();
    WsMessageStream(WsMessageStream&& other) noexcept = default;
    WsMessageStream& operator=(WsMessageStream&& other) noexcept;

    // Seals the payload when keyed, then sends it as one Binary message.
    asio::awaitable<Status> send_bytes(Frame payload);
    // Bounded by send_timeout_ms (0: no bound). A send abandoned at its deadline may leave a
    // message half written, so the stream is ended then: reads give the end, sends fail.
    asio::awaitable<Status> write_message(std::shared_ptr<const Frame> message);
    // The next Binary (opened when keyed) or Text (as it came) message; Pings are answered
    // and skipped. A Close, and every read after the stream ended, gives the end of the
    // stream. A caller that stops waiting for a read ends the stream too.
    asio::awaitable<NextFrame> next();

    const std::optional<rendezvous::SessionKey>& session_key() const {
        return shared_->session_key;
    }
    Connection& connection() { return *shared_->connection; }
    bool ended() const { return shared_->ended; }

    asio::ip::tcp::endpoint local_addr;
    std::uint64_t send_timeout_ms = 0;

private:
    friend void testing::install_session_key(WsMessageStream& stream, rendezvous::SessionKey key);

    // What a read or send holds while it waits, so that the stream may go meanwhile.
    struct Shared {
        // Boxed: Beast's stream cannot be assigned to.
        std::unique_ptr<Connection> connection;
        boost::beast::flat_buffer read_buffer;
        bool ended = false;           // reads give the end of the stream
        bool abandoned = false;       // sends fail as well
        bool close_received = false;  // the server has begun the closing handshake
        std::optional<rendezvous::SessionKey> session_key;

        // After an operation was abandoned: nothing more goes over the connection.
        void abandon();
    };

    static asio::awaitable<Status> write_now(std::shared_ptr<Shared> shared,
                                             std::shared_ptr<const Frame> message);

    std::shared_ptr<Shared> shared_;
};

// Connects to a "ws://" or "wss://" URL, each attempt (name lookup, TCP, TLS, upgrade)
// within ms. Over TLS it starts from the stack and certificate choice remembered for the
// host, else from the built-in stack, falls back in a fixed order (at most 4 attempts),
// logging each step, and records the choice that worked. An unusable URL, a connector that
// cannot be built and a time-out end the chain at once. Never through a proxy.
asio::awaitable<Result<WsMessageStream>> open_websocket_stream(std::string url, std::uint64_t ms);

}  // namespace qtx_common::websocket
