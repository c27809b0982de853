#include "qtx_common/net/proxy/connect.hpp"

#include <boost/asio/this_coro.hpp>

#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/proxy/http_handshake.hpp"
#include "qtx_common/net/proxy/https_proxy.hpp"
#include "qtx_common/net/proxy/socks5_client.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/proxy/server.hpp"
#include "qtx_common/proxy/target.hpp"

namespace qtx_common::proxy {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;

namespace {

constexpr const char* kTarget = "qtx_common::proxy";

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const Endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

asio::awaitable<Result<std::unique_ptr<tcp::ByteStream>>> http_tunnel(
    std::unique_ptr<tcp::ByteStream> connection, const ProxyServer& proxy,
    const ProxyTarget& target) {
    auto tunnel = co_await http_connect_handshake(std::move(connection), proxy, target);
    if (!tunnel) co_return tunnel.error();
    co_return std::unique_ptr<tcp::ByteStream>(std::move(tunnel.value()));
}

asio::awaitable<Result<std::unique_ptr<tcp::ByteStream>>> socks5_tunnel(
    std::unique_ptr<tcp::ByteStream> connection, const ProxyServer& proxy,
    const ProxyTarget& target) {
    if (auto s = co_await socks5_handshake(*connection, target, proxy.credentials); !s)
        co_return s.error();
    co_return std::move(connection);
}

asio::awaitable<Result<ProxiedStream>> connect_through(const config::Socks5Server& settings,
                                                       std::string_view target_text,
                                                       std::optional<Endpoint> local,
                                                       std::uint64_t ms) {
    auto parsed = parse_proxy_url(settings.proxy, ms);
    if (!parsed) co_return parsed.error();
    ProxyServer proxy = std::move(parsed.value());
    if (!settings.username.empty() && !settings.password.empty())
        proxy.set_credentials(settings.username, settings.password);
    LOG_TRACE(kTarget, "Connect to proxy server");

    auto resolved = resolve_proxy_address(proxy);
    if (!resolved) co_return resolved.error();
    const Endpoint proxy_addr = tcp::to_endpoint(resolved.value());

    auto target = parse_proxy_target(target_text);
    if (!target) co_return target.error();

    const Endpoint bind = local.value_or(tcp::any_address_like(proxy_addr));
    auto connected = co_await tcp::tcp_connect_with_deadline(bind, proxy_addr, proxy.timeout_ms);
    if (!connected) co_return connected.error();
    // A caller that gave up as the connect ended gets no further step, nor its log line.
    if (net::cancel_requested(co_await asio::this_coro::cancellation_state))
        co_return net::cancelled();
    boost::system::error_code ec;
    const Endpoint local_addr = connected->local_endpoint(ec);
    if (ec) co_return make_error(ec);

    auto& socket = connected.value();
    Result<std::unique_ptr<tcp::ByteStream>> tunnel = std::unique_ptr<tcp::ByteStream>();
    switch (proxy.kind) {
        case ProxyKind::Http:
            LOG_TRACE(kTarget, "Connect to remote http proxy server: {}",
                      endpoint_text(proxy_addr));
            tunnel = co_await net::with_timeout_ms(
                proxy.timeout_ms,
                http_tunnel(std::make_unique<tcp::TcpByteStream>(std::move(socket)), proxy,
                            target.value()));
            break;
        case ProxyKind::Https: {
            LOG_TRACE(kTarget, "Connect to remote https proxy server: {}",
                      endpoint_text(proxy_addr));
            const std::string url = "https://" + proxy_address_text(proxy);
            const auto stack = tls::cached_tls_type(url);
            const auto choice = tls::cached_accept_invalid_cert(url);
            // Both take the socket over and report the local address of the connection that
            // carries their stream, which a fall-back may have opened anew.
            if (stack == tls::TlsType::NativeTls)
                co_return co_await connect_https_proxy_native_tls(
                    bind, proxy_addr, proxy, url, target.value(), choice, std::move(socket));
            co_return co_await connect_via_https_proxy(
                boxed_https_proxy_connect(proxy, url, bind, proxy_addr, std::move(socket),
                                          target.value(), stack.has_value(), choice));
        }
        case ProxyKind::Socks5:
            LOG_TRACE(kTarget, "Connect to remote socket5 proxy server: {}",
                      endpoint_text(proxy_addr));
            tunnel = co_await net::with_timeout_ms(
                proxy.timeout_ms,
                socks5_tunnel(std::make_unique<tcp::TcpByteStream>(std::move(socket)), proxy,
                              target.value()));
            break;
    }
    if (!tunnel) co_return tunnel.error();
    co_return ProxiedStream{std::move(tunnel.value()), local_addr};
}

}  // namespace

asio::awaitable<Result<ProxiedStream>> connect_via_proxy(const config::Socks5Server& settings,
                                                         std::string_view target,
                                                         std::optional<Endpoint> local,
                                                         std::uint64_t ms) {
    return net::ending_cancellation(connect_through(settings, target, std::move(local), ms));
}

}  // namespace qtx_common::proxy
