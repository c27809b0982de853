// The built-in TLS client's stream: GnuTLS on a TCP socket's descriptor, driven by Asio. It
// serves as the next layer of Beast's websocket::stream and as a plain byte stream.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qtx_common/net/verifier/verifier.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::tls {

// The category of the built-in stack's errors: GnuTLS's codes and texts.
const std::error_category& builtin_tls_category();

namespace detail {

struct Session;  // the GnuTLS state of one connection
struct SessionDeleter {
    void operator()(Session* session) const;
};
using SessionPtr = std::unique_ptr<Session, SessionDeleter>;

// One try of a TLS operation on the non-blocking descriptor.
struct Step {
    enum Kind : std::uint8_t { done, want_read, want_write, failed };
    Kind kind = done;
    std::size_t bytes = 0;
    boost::system::error_code error;
};
Step handshake_step(Session& session);
Step recv_step(Session& session, void* data, std::size_t size);
Step send_step(Session& session, const void* data, std::size_t size);
Step bye_step(Session& session);

// Tries, waits for the socket in the direction GnuTLS asks for, tries again. Cancelling the
// wait cancels the operation.
template <class Try, bool WithBytes>
class StepOp {
public:
    StepOp(boost::asio::ip::tcp::socket& socket, Try attempt)
        : socket_(socket), try_(std::move(attempt)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (state_ == State::finishing) return complete(self, result_.error, result_.bytes);
        if (ec) return complete(self, ec, 0);
        // After a cancelled handshake or write the stream is only fit to be closed; a
        // cancelled read loses nothing.
        Step step = try_();
        if (step.kind == Step::want_read || step.kind == Step::want_write) {
            state_ = State::waiting;
            socket_.async_wait(step.kind == Step::want_read
                                   ? boost::asio::ip::tcp::socket::wait_read
                                   : boost::asio::ip::tcp::socket::wait_write,
                               std::move(self));
            return;
        }
        if (state_ == State::starting) {
            // Never complete inside the initiating call.
            result_ = step;
            state_ = State::finishing;
            boost::asio::post(socket_.get_executor(), std::move(self));
            return;
        }
        complete(self, step.error, step.bytes);
    }

private:
    template <class Self>
    static void complete(Self& self, boost::system::error_code ec, std::size_t bytes) {
        if constexpr (WithBytes)
            self.complete(ec, bytes);
        else
            self.complete(ec);
    }

    enum class State : std::uint8_t { starting, waiting, finishing };
    boost::asio::ip::tcp::socket& socket_;
    Try try_;
    State state_ = State::starting;
    Step result_;
};

template <class Buffer, class Sequence>
Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
        Buffer buffer(*it);
        if (buffer.size() != 0) return buffer;
    }
    return Buffer();
}

}  // namespace detail

class BuiltinStream;

// Letters, digits, "-" and "_" in labels of 1 to 63 bytes, at most 253 in all, one trailing
// dot allowed; the last label not all digits (that would be an IPv4 address). The names the
// handshake takes besides IP literals.
bool valid_dns_name(std::string_view name);

// Runs the client handshake over the socket with that server name: a DNS name goes out as
// SNI and, verifying, is checked against the certificate, both without a final dot; an IP literal
// (bracketed or not) goes out as nothing and is checked against the certificate's addresses. Any
// other name fails. The socket is closed when the handshake fails or is cancelled.
boost::asio::awaitable<Result<BuiltinStream>> builtin_handshake(
    boost::asio::ip::tcp::socket socket, std::string server_name,
    std::shared_ptr<const verifier::ClientConfig> config);

class BuiltinStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    BuiltinStream(BuiltinStream&&) noexcept = default;
    BuiltinStream& operator=(BuiltinStream&&) noexcept = default;
    ~BuiltinStream() = default;

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        const auto buffer = detail::first_buffer<boost::asio::mutable_buffer>(buffers);
        detail::Session* session = session_.get();
        auto attempt = [session, buffer] {
            return detail::recv_step(*session, buffer.data(), buffer.size());
        };
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::StepOp<decltype(attempt), true>(socket_, std::move(attempt)), token, socket_);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        const auto buffer = detail::first_buffer<boost::asio::const_buffer>(buffers);
        detail::Session* session = session_.get();
        auto attempt = [session, buffer] {
            return detail::send_step(*session, buffer.data(), buffer.size());
        };
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::StepOp<decltype(attempt), true>(socket_, std::move(attempt)), token, socket_);
    }

    // Sends close_notify; the socket stays open (the stream's owner closes it).
    template <class Token>
    auto async_shutdown(Token&& token) {
        detail::Session* session = session_.get();
        auto attempt = [session] { return detail::bye_step(*session); };
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            detail::StepOp<decltype(attempt), false>(socket_, std::move(attempt)), token, socket_);
    }

    // One non-blocking try at close_notify, then the socket is shut down and closed.
    void shutdown_and_close(boost::system::error_code& ec);

private:
    friend boost::asio::awaitable<Result<BuiltinStream>> builtin_handshake(
        boost::asio::ip::tcp::socket, std::string, std::shared_ptr<const verifier::ClientConfig>);

    BuiltinStream(next_layer_type socket, detail::SessionPtr session)
        : socket_(std::move(socket)), session_(std::move(session)) {}

    template <class Token>
    auto async_handshake(Token&& token) {
        detail::Session* session = session_.get();
        auto attempt = [session] { return detail::handshake_step(*session); };
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            detail::StepOp<decltype(attempt), false>(socket_, std::move(attempt)), token, socket_);
    }

    // The session is freed first; GnuTLS does not touch the descriptor then.
    next_layer_type socket_;
    detail::SessionPtr session_;
};

// Beast's WebSocket close: close_notify, as for Asio's SSL stream.
void teardown(boost::beast::role_type role, BuiltinStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, BuiltinStream& stream, TeardownHandler&& handler) {
    stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

namespace testing {
// Every later built-in handshake fails with this message before it sends anything, as a
// failure that has nothing to do with certificates; until the test reset.
void fail_builtin_handshakes(std::string message);
}  // namespace testing

}  // namespace qtx_common::tls
