// One entry to TLS over either stack, and one stream type over what it gives: the WebSocket
// and HTTPS-proxy connects hand a connected socket over and record what carried it.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/error_category.hpp"
#include "qtx_common/net/tls/builtin_tls.hpp"
#include "qtx_common/net/tls/native_tls.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::tls {

// A TLS stream of either stack over its TCP socket.
class Stream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    explicit Stream(BuiltinStream stream) : stream_(std::move(stream)) {}
    explicit Stream(NativeStream stream) : stream_(std::move(stream)) {}

    TlsType stack() const {
        return std::holds_alternative<BuiltinStream>(stream_) ? TlsType::BuiltinTls
                                                              : TlsType::NativeTls;
    }

    executor_type get_executor() {
        return std::visit([](auto& s) { return s.get_executor(); }, stream_);
    }
    // The TCP socket under either stack.
    next_layer_type& next_layer() noexcept {
        if (auto* builtin = std::get_if<BuiltinStream>(&stream_)) return builtin->next_layer();
        return std::get_if<NativeStream>(&stream_)->next_layer();
    }
    lowest_layer_type& lowest_layer() { return next_layer().lowest_layer(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

    // Sends close_notify; the socket stays open.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                std::visit([&](auto& s) { s.async_shutdown(std::move(handler)); }, stream_);
            },
            token);
    }

    std::variant<BuiltinStream, NativeStream>& variant() { return stream_; }

private:
    std::variant<BuiltinStream, NativeStream> stream_;
};

// Beast's WebSocket close, by the stack's own teardown, as async_teardown.
void teardown(boost::beast::role_type role, Stream& stream, boost::system::error_code& ec);

// Either stack sends its close_notify and does not wait for the server's.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Stream& stream, TeardownHandler&& handler) {
    std::visit(
        [&](auto& s) {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, BuiltinStream>) {
                tls::async_teardown(role, s, std::forward<TeardownHandler>(handler));
            } else {
                // Beast's own would then wait for the server to close the socket.
                skip_server_close_notify(s);
                s.async_shutdown(std::forward<TeardownHandler>(handler));
            }
        },
        stream.variant());
}

// What carried a connection: what the caller passes to record_tls_choice.
struct Connection {
    Stream stream;
    TlsType stack;
    bool accepted_invalid;  // whether any certificate was accepted
};

// Errors of their own kind: a built-in configuration that could not be made, which each
// connect treats in its own way. A handshake failure carries its stack's own code instead.
enum class HandshakeErrc { builtin_config = 1, no_tls = 2 };
using qtx_common::make_error_code;
bool is_builtin_config_error(const Error& error);

// The handshake over the stack (BuiltinTls or NativeTls) with the server name: verifying,
// or accepting any certificate when accept_invalid is true (undecided counts as false). The
// built-in stack gets a fresh configuration. No fall-back, nothing recorded.
boost::asio::awaitable<Result<Connection>> handshake(TlsType stack,
                                                     std::optional<bool> accept_invalid,
                                                     std::string server_name,
                                                     boost::asio::ip::tcp::socket socket);

}  // namespace qtx_common::tls

template <>
struct qtx_common::ErrorTable<qtx_common::tls::HandshakeErrc> {
    static constexpr const char* name = "TLS handshake";
    static constexpr ErrorEntry<tls::HandshakeErrc> entries[] = {
        {tls::HandshakeErrc::builtin_config, "the built-in TLS configuration could not be made"},
        {tls::HandshakeErrc::no_tls, "a plain connection has no TLS handshake"},
    };
};
template <>
struct std::is_error_code_enum<qtx_common::tls::HandshakeErrc> : std::true_type {};
