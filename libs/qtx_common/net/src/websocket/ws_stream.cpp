#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include "qtx_common/log.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/net/websocket/websocket.hpp"

namespace qtx_common::websocket {

namespace testing {
void install_session_key(WsMessageStream& stream, rendezvous::SessionKey key) {
    stream.shared_->session_key.emplace(std::move(key));
}
}  // namespace testing

namespace {

namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::string_view kTarget = "qtx_common::websocket";
constexpr auto kClosingLimit = std::chrono::seconds(5);

template <class Ws>
asio::awaitable<error_code> write_binary(Ws& ws, asio::const_buffer bytes) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(bytes, net::kAwait);
    co_return ec;
}

// The error, and whether the message was Text.
template <class Ws>
asio::awaitable<std::pair<error_code, bool>> read_message(Ws& ws, beast::flat_buffer& buffer) {
    auto [ec, n] = co_await ws.async_read(buffer, net::kAwait);
    co_return std::pair{ec, ws.got_text()};
}

void close_socket(WsMessageStream::Connection& connection) noexcept {
    error_code ignored;
    if (auto* plain = std::get_if<WsMessageStream::PlainSocket>(&connection))
        plain->next_layer().next_layer().close(ignored);
    else if (auto* secured = std::get_if<WsMessageStream::TlsSocket>(&connection))
        secured->next_layer().next_layer().close(ignored);
}

}  // namespace

void teardown(beast::role_type, TcpTransport& transport, error_code& ec) {
    auto& socket = transport.next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    error_code ignored;
    socket.close(ignored);
}

WsMessageStream::WsMessageStream(std::unique_ptr<Connection> connection,
                                 asio::ip::tcp::endpoint local, std::uint64_t send_ms)
    : local_addr(std::move(local)), send_timeout_ms(send_ms), shared_(std::make_shared<Shared>()) {
    shared_->connection = std::move(connection);
    std::visit(
        [state = shared_.get()](auto& ws) {
            // The callback lives in the connection, which the shared state owns.
            ws.control_callback([state](beast::websocket::frame_type kind, beast::string_view) {
                if (kind == beast::websocket::frame_type::close) state->close_received = true;
            });
            // Bounds the closing handshake a failed read starts, also when no time-out is
            // around the read: the Close frame or close_notify may never leave.
            ws.set_option(beast::websocket::stream_base::timeout{
                kClosingLimit, beast::websocket::stream_base::none(), false});
        },
        *shared_->connection);
}

WsMessageStream::~WsMessageStream() {
    if (shared_) close_socket(*shared_->connection);
}

WsMessageStream& WsMessageStream::operator=(WsMessageStream&& other) noexcept {
    if (this == &other) return *this;
    if (shared_) close_socket(*shared_->connection);
    local_addr = std::move(other.local_addr);
    send_timeout_ms = other.send_timeout_ms;
    shared_ = std::move(other.shared_);
    return *this;
}

asio::awaitable<Status> WsMessageStream::send_bytes(Frame payload) {
    // Sealed only once awaited.
    co_return co_await write_message(
        net::sealed_when_keyed(shared_->session_key, std::move(payload)));
}

asio::awaitable<Status> WsMessageStream::write_message(std::shared_ptr<const Frame> message) {
    return net::with_send_timeout_ms(send_timeout_ms, write_now(shared_, std::move(message)));
}

asio::awaitable<Status> WsMessageStream::write_now(std::shared_ptr<Shared> s,
                                                   std::shared_ptr<const Frame> message) {
    if (s->abandoned)
        co_return make_error("the WebSocket stream has ended",
                             std::make_error_code(std::errc::not_connected));
    const error_code ec = co_await std::visit(
        [&](auto& ws) { return write_binary(ws, asio::buffer(*message)); }, *s->connection);
    if (ec == asio::error::operation_aborted) s->abandon();
    // The client's own text, without a prefix.
    if (ec) co_return net::io_error(ec);
    co_return success();
}

asio::awaitable<NextFrame> WsMessageStream::next() {
    // Only this from here on: the stream may be dropped while the read waits.
    const std::shared_ptr<Shared> s = shared_;
    if (s->ended) co_return std::optional<Frame>();
    s->read_buffer.clear();
    const auto [ec, text] = co_await std::visit(
        [&](auto& ws) { return read_message(ws, s->read_buffer); }, *s->connection);
    if (ec == asio::error::operation_aborted) {
        // The caller stopped waiting; the client's state is lost with the read.
        s->abandon();
        co_return net::io_error(ec);
    }
    if (ec == beast::websocket::error::closed || (ec && s->close_received)) {
        // A Close received: the end, without a word, also when the server did not wait for
        // the client's answer.
        s->ended = true;
        co_return std::optional<Frame>();
    }
    if (ec) {
        s->ended = true;
        LOG_ERROR(kTarget, "{}", ec.message());
        co_return make_error("WebSocket protocol error: " + ec.message(),
                             std::make_error_code(std::errc::io_error));
    }
    const auto bytes = s->read_buffer.cdata();
    const auto* data = static_cast<const std::uint8_t*>(bytes.data());
    Frame frame(data, data + bytes.size());
    s->read_buffer.consume(bytes.size());
    // Text comes as it is, keyed or not.
    if (text) co_return std::optional<Frame>(std::move(frame));
    co_return net::open_when_keyed(s->session_key, std::move(frame));
}

void WsMessageStream::Shared::abandon() {
    ended = true;
    abandoned = true;
    close_socket(*connection);
}

}  // namespace qtx_common::websocket
