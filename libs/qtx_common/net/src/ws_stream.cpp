#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <string_view>
#include <system_error>
#include <utility>

#include "qtx_common/log.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/net/websocket.hpp"

namespace qtx_common::websocket {

namespace testing {
void install_session_key(WsMessageStream& stream, rendezvous::SessionKey key) {
    stream.session_key_.emplace(std::move(key));
}
}  // namespace testing

namespace {

namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::string_view kTarget = "qtx_common::websocket";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error io_error(const error_code& ec) {
    return make_error(ec.message(), ec);
}

template <class Ws>
asio::awaitable<error_code> write_binary(Ws& ws, asio::const_buffer bytes) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(bytes, kAwait);
    co_return ec;
}

// The error, and whether the message was Text.
template <class Ws>
asio::awaitable<std::pair<error_code, bool>> read_message(Ws& ws, beast::flat_buffer& buffer) {
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    co_return std::pair{ec, ws.got_text()};
}

}  // namespace

asio::awaitable<Status> WsMessageStream::send_bytes(Frame payload) {
    // Sealed only once awaited.
    stream::seal_when_keyed(session_key_, payload);
    co_return co_await write_message(std::make_shared<const Frame>(std::move(payload)));
}

asio::awaitable<Status> WsMessageStream::write_message(std::shared_ptr<const Frame> message) {
    if (send_timeout_ms == 0) return write_now(std::move(message));
    return socket_client::with_timeout_ms(send_timeout_ms, write_now(std::move(message)));
}

asio::awaitable<Status> WsMessageStream::write_now(std::shared_ptr<const Frame> message) {
    if (abandoned_)
        co_return make_error("the WebSocket stream has ended",
                             std::make_error_code(std::errc::not_connected));
    const error_code ec = co_await std::visit(
        [&](auto& ws) { return write_binary(ws, asio::buffer(*message)); }, *connection_);
    if (ec == asio::error::operation_aborted) abandon();
    // The client's own text, without a prefix.
    if (ec) co_return io_error(ec);
    co_return success();
}

asio::awaitable<NextFrame> WsMessageStream::next() {
    if (ended_) co_return std::optional<Frame>();
    read_buffer_.clear();
    const auto [ec, text] =
        co_await std::visit([&](auto& ws) { return read_message(ws, read_buffer_); }, *connection_);
    if (ec == beast::websocket::error::closed) {
        // A Close received (and answered by the client): the end, without a word.
        ended_ = true;
        co_return std::optional<Frame>();
    }
    if (ec == asio::error::operation_aborted) {
        // The caller stopped waiting; the client's state is lost with the read.
        abandon();
        co_return io_error(ec);
    }
    if (ec) {
        ended_ = true;
        LOG_ERROR(kTarget, "{}", ec.message());
        co_return make_error("WebSocket protocol error: " + ec.message(),
                             std::make_error_code(std::errc::io_error));
    }
    const auto bytes = read_buffer_.cdata();
    const auto* data = static_cast<const std::uint8_t*>(bytes.data());
    Frame frame(data, data + bytes.size());
    read_buffer_.consume(bytes.size());
    // Text comes as it is, keyed or not.
    if (text) co_return std::optional<Frame>(std::move(frame));
    co_return stream::open_when_keyed(session_key_, std::move(frame));
}

void WsMessageStream::abandon() {
    ended_ = true;
    abandoned_ = true;
    error_code ignored;
    std::visit([&](auto& ws) { beast::get_lowest_layer(ws).close(ignored); }, *connection_);
}

}  // namespace qtx_common::websocket
