#include "qtx_common/net/proxy/https_proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <utility>

#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/proxy/http_handshake.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/net/tls/builtin_tls.hpp"
#include "qtx_common/net/tls/fall_back.hpp"
#include "qtx_common/net/tls/tls.hpp"
#include "qtx_common/net/tls/tls_byte_stream.hpp"
#include "qtx_common/proxy/error.hpp"

namespace qtx_common::proxy {

namespace {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using Endpoint = asio::ip::tcp::endpoint;
using tls::TlsType;

constexpr std::string_view kTarget = "qtx_common::proxy";

using Tunnel = std::unique_ptr<tcp::ByteStream>;

// The built-in stack takes a DNS name or an IP literal; anything else never reaches it.
bool usable_server_name(const std::string& name) {
    boost::system::error_code not_ip;
    (void)asio::ip::make_address(name, not_ip);
    return !not_ip || tls::valid_dns_name(name);
}

Error handshake_failure(TlsType stack, const Error& error) {
    if (stack == TlsType::NativeTls)
        return ProxyConnectError::native_tls_error(error.code.value(), error.message).to_error();
    return ProxyConnectError::io_error(error).to_error();
}

// TLS with the proxy over socket, then CONNECT inside it; a failure is a proxy error, whose
// debug form the log line that may follow shows.
asio::awaitable<Result<Tunnel>> tls_attempt(tls::Step step, Socket socket, const ProxyServer& proxy,
                                            const ProxyTarget& target) {
    std::string server_name = proxy_host_text(proxy);
    if (step.stack == TlsType::BuiltinTls && !usable_server_name(server_name))
        co_return ProxyConnectError::address_resolution_failed("invalid dns name").to_error();
    auto connection = co_await tls::handshake(step.stack, step.accept_invalid,
                                              std::move(server_name), std::move(socket));
    if (!connection) co_return handshake_failure(step.stack, connection.error());
    auto tunnel = co_await http_connect_handshake(
        std::make_unique<tls::TlsByteStream>(std::move(connection->stream)), proxy, target);
    if (!tunnel) co_return tunnel.error();
    co_return Tunnel(std::move(tunnel.value()));
}

// One attempt over socket (opened here when none is given): a deadline of ms covers TLS and
// CONNECT. Only a failure of those may fall back. The stack that worked is recorded under url.
asio::awaitable<tls::Tried<ProxiedStream>> attempt(tls::Step step, std::optional<Socket> socket,
                                                   const Endpoint& bind, const Endpoint& proxy_addr,
                                                   const ProxyServer& proxy,
                                                   const ProxyTarget& target,
                                                   const std::string& url) {
    if (!socket) {
        auto connected =
            co_await tcp::tcp_connect_with_deadline(bind, proxy_addr, proxy.timeout_ms);
        if (!connected) co_return tls::Tried<ProxiedStream>{connected.error(), true};
        socket.emplace(std::move(connected.value()));
    }
    boost::system::error_code ec;
    const Endpoint local = socket->local_endpoint(ec);
    if (ec) co_return tls::Tried<ProxiedStream>{make_error(ec), true};
    auto tunnel = co_await net::with_timeout_ms(
        proxy.timeout_ms, tls_attempt(step, std::move(*socket), proxy, target));
    if (!tunnel) co_return tls::Tried<ProxiedStream>{tunnel.error()};
    // Connected as the caller gave up: what carried it is not remembered.
    if (!net::cancel_requested(co_await asio::this_coro::cancellation_state))
        tls::record_tls_choice(url, step.stack, step.any_certificate());
    co_return tls::Tried<ProxiedStream>{ProxiedStream{std::move(tunnel.value()), local}};
}

// The chain's lines: a warning before each fall-back, an error when a built-in attempt that
// may not fall back fails.
void log_falling_back(const tls::Step&, const tls::Step& next, const Error&) {
    if (next.stack == TlsType::BuiltinTls)
        LOG_WARN(kTarget,
                 "Falling back to the built-in TLS stack accepting invalid certificates for the "
                 "HTTPS proxy server");
    else
        LOG_WARN(kTarget, "Falling back to the system's TLS stack for the HTTPS proxy server");
}

Error log_failed(const tls::Step& step, const Error& error) {
    if (step.stack == TlsType::BuiltinTls)
        LOG_ERROR(kTarget, "Failed to connect to the HTTPS proxy server: {}", error.detail);
    return error;
}

// The chain from the stack and choice, the first attempt over the caller's connection.
asio::awaitable<Result<ProxiedStream>> walk_chain(tls::Chain chain, HttpsProxyAttempt& a) {
    return tls::walk<ProxiedStream>(
        chain,
        [&a](tls::Step step, std::size_t i) {
            std::optional<Socket> socket;
            if (i == 0) socket = std::exchange(a.handed, std::nullopt);
            return attempt(step, std::move(socket), a.bind, a.proxy_addr, a.proxy, a.target, a.url);
        },
        log_falling_back, log_failed);
}

asio::awaitable<Result<ProxiedStream>> connect_with_fall_backs(
    std::unique_ptr<HttpsProxyAttempt> prepared) {
    const tls::Chain chain(TlsType::BuiltinTls, prepared->stack_from_cache, prepared->choice,
                           tls::SystemRetry::none);
    co_return co_await walk_chain(chain, *prepared);
}

// One attempt: an undecided choice verifies.
asio::awaitable<Result<ProxiedStream>> connect_native(std::unique_ptr<HttpsProxyAttempt> prepared) {
    const tls::Chain chain(TlsType::NativeTls, true, prepared->choice, tls::SystemRetry::none);
    co_return co_await walk_chain(chain, *prepared);
}

}  // namespace

std::unique_ptr<HttpsProxyAttempt> boxed_https_proxy_connect(
    const ProxyServer& proxy, std::string url, const Endpoint& bind, const Endpoint& proxy_addr,
    std::optional<Socket> handed, const ProxyTarget& target, bool stack_from_cache,
    std::optional<bool> choice) {
    return std::make_unique<HttpsProxyAttempt>(HttpsProxyAttempt{proxy, std::move(url), bind,
                                                                 proxy_addr, std::move(handed),
                                                                 target, stack_from_cache, choice});
}

asio::awaitable<Result<ProxiedStream>> connect_via_https_proxy(
    std::unique_ptr<HttpsProxyAttempt> prepared) {
    return net::ending_cancellation(connect_with_fall_backs(std::move(prepared)));
}

asio::awaitable<Result<ProxiedStream>> connect_https_proxy_native_tls(
    const Endpoint& bind, const Endpoint& proxy_addr, const ProxyServer& proxy, std::string url,
    const ProxyTarget& target, std::optional<bool> choice, std::optional<Socket> handed) {
    return net::ending_cancellation(connect_native(boxed_https_proxy_connect(
        proxy, std::move(url), bind, proxy_addr, std::move(handed), target, true, choice)));
}

}  // namespace qtx_common::proxy
