#include "qtx_common/net/tls/tls.hpp"

#include <utility>

#include "qtx_common/net/deadline.hpp"

namespace qtx_common::tls {

bool is_builtin_config_error(const Error& error) {
    return error.code == HandshakeErrc::builtin_config;
}

void teardown(boost::beast::role_type role, Stream& stream, boost::system::error_code& ec) {
    std::visit(
        [&](auto& s) {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, BuiltinStream>)
                tls::teardown(role, s, ec);
            else {
                skip_server_close_notify(s);
                s.shutdown(ec);
                boost::system::error_code ignored;
                s.lowest_layer().close(ignored);
            }
        },
        stream.variant());
}

namespace {

boost::asio::awaitable<Result<Connection>> handshake_over(TlsType stack,
                                                          std::optional<bool> accept_invalid,
                                                          std::string server_name,
                                                          boost::asio::ip::tcp::socket socket) {
    const bool any_certificate = accept_invalid.value_or(false);
    if (stack == TlsType::BuiltinTls) {
        auto config = verifier::make_tls_client_config(any_certificate);
        if (!config) co_return Error{HandshakeErrc::builtin_config, config.error().message};
        auto stream =
            co_await builtin_handshake(std::move(socket), std::move(server_name), config.value());
        if (!stream) co_return stream.error();
        co_return Connection{Stream(std::move(stream.value())), stack, any_certificate};
    }
    if (stack == TlsType::NativeTls) {
        auto stream =
            co_await native_handshake(std::move(socket), std::move(server_name), any_certificate);
        if (!stream) co_return stream.error();
        co_return Connection{Stream(std::move(stream.value())), stack, any_certificate};
    }
    co_return Error{HandshakeErrc::no_tls, make_error_code(HandshakeErrc::no_tls).message()};
}

}  // namespace

boost::asio::awaitable<Result<Connection>> handshake(TlsType stack,
                                                     std::optional<bool> accept_invalid,
                                                     std::string server_name,
                                                     boost::asio::ip::tcp::socket socket) {
    return net::ending_cancellation(
        handshake_over(stack, accept_invalid, std::move(server_name), std::move(socket)));
}

}  // namespace qtx_common::tls
