#include "qtx_common/net/proxy/https_proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <utility>

#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/proxy/http_handshake.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/net/tls/builtin_tls.hpp"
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

// One attempt of a chain: the stack and whether it accepts any certificate.
struct Step {
    TlsType stack;
    bool accept_invalid;
};

// The attempts a connect makes while they fail. An undecided choice tries verified first,
// then any certificate; a stack from the cache is never left; the system's stack comes at
// most once, last, with the first choice.
struct Chain {
    std::array<Step, 3> steps{};
    std::size_t size = 0;
};

Chain chain_for(bool stack_from_cache, std::optional<bool> choice) {
    constexpr auto B = TlsType::BuiltinTls;
    constexpr auto N = TlsType::NativeTls;
    if (!choice) {
        if (stack_from_cache) return {{{{B, false}, {B, true}}}, 2};
        return {{{{B, false}, {B, true}, {N, false}}}, 3};
    }
    if (stack_from_cache) return {{{{B, *choice}}}, 1};
    return {{{{B, *choice}, {N, *choice}}}, 2};
}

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
asio::awaitable<Result<Tunnel>> tls_attempt(Step step, Socket socket, const ProxyServer& proxy,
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

struct Carried {
    Result<ProxiedStream> result;
    bool tls_failed = false;  // the TLS attempt itself failed: a fall-back may follow
};

// One attempt over socket (opened here when none is given): a deadline of ms covers TLS and
// CONNECT.
asio::awaitable<Carried> attempt(Step step, std::optional<Socket> socket, const Endpoint& bind,
                                 const Endpoint& proxy_addr, const ProxyServer& proxy,
                                 const ProxyTarget& target) {
    if (!socket) {
        auto connected =
            co_await tcp::tcp_connect_with_deadline(bind, proxy_addr, proxy.timeout_ms);
        if (!connected) co_return Carried{connected.error()};
        socket.emplace(std::move(connected.value()));
    }
    boost::system::error_code ec;
    const Endpoint local = socket->local_endpoint(ec);
    if (ec) co_return Carried{make_error(ec.message(), ec)};
    auto tunnel = co_await net::with_timeout_ms(
        proxy.timeout_ms, tls_attempt(step, std::move(*socket), proxy, target));
    if (!tunnel) {
        // A passed deadline wins over whatever the cancelled attempt reported.
        co_return Carried{tunnel.error(), !net::is_deadline_elapsed(tunnel.error())};
    }
    co_return Carried{ProxiedStream{std::move(tunnel.value()), local}};
}

asio::awaitable<Result<ProxiedStream>> connect_with_fall_backs(
    std::unique_ptr<HttpsProxyAttempt> prepared) {
    HttpsProxyAttempt& a = *prepared;
    const Chain chain = chain_for(a.stack_from_cache, a.choice);
    const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    for (std::size_t i = 0;; ++i) {
        const Step step = chain.steps[i];
        std::optional<Socket> socket;
        if (i == 0) socket = std::exchange(a.handed, std::nullopt);
        Carried carried =
            co_await attempt(step, std::move(socket), a.bind, a.proxy_addr, a.proxy, a.target);
        if (carried.result) {
            tls::record_tls_choice(a.url, step.stack, step.accept_invalid);
            co_return std::move(carried.result);
        }
        // A TCP connect that failed, a deadline that passed, or a caller that gave up ends the
        // connect as it is.
        if (!carried.tls_failed || net::cancel_requested(own)) co_return std::move(carried.result);
        if (i + 1 == chain.size) {
            if (step.stack == TlsType::BuiltinTls)
                LOG_ERROR(kTarget, "Failed to connect to the HTTPS proxy server: {}",
                          carried.result.error().detail);
            co_return std::move(carried.result);
        }
        if (chain.steps[i + 1].stack == TlsType::BuiltinTls)
            LOG_WARN(kTarget,
                     "Falling back to the built-in TLS stack accepting invalid certificates for "
                     "the HTTPS proxy server");
        else
            LOG_WARN(kTarget, "Falling back to the system's TLS stack for the HTTPS proxy server");
    }
}

asio::awaitable<Result<ProxiedStream>> connect_native(Endpoint bind, Endpoint proxy_addr,
                                                      const ProxyServer& proxy, std::string url,
                                                      const ProxyTarget& target,
                                                      std::optional<bool> choice,
                                                      std::optional<Socket> handed) {
    const Step step{TlsType::NativeTls, choice.value_or(false)};
    Carried carried = co_await attempt(step, std::move(handed), bind, proxy_addr, proxy, target);
    if (carried.result) tls::record_tls_choice(url, step.stack, step.accept_invalid);
    co_return std::move(carried.result);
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
    Endpoint bind, Endpoint proxy_addr, const ProxyServer& proxy, std::string url,
    const ProxyTarget& target, std::optional<bool> choice, std::optional<Socket> handed) {
    return net::ending_cancellation(
        connect_native(bind, proxy_addr, proxy, std::move(url), target, choice, std::move(handed)));
}

}  // namespace qtx_common::proxy
