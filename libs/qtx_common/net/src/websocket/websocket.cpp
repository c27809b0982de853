#include "qtx_common/net/websocket/websocket.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>

#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/error_category.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/net/tls/builtin_tls.hpp"
#include "qtx_common/net/tls/fall_back.hpp"
#include "qtx_common/net/tls/native_tls.hpp"
#include "qtx_common/net/verifier/verifier.hpp"
#include "qtx_common/ws_url.hpp"

namespace qtx_common::websocket {

// A server that answered the upgrade with another status than 101: a redirect, which tells
// the caller that the server may not speak WebSocket at that URL, or any other.
enum class UpgradeErrc { redirected = 1, declined = 2, unsupported_scheme = 3 };
using qtx_common::make_error_code;

}  // namespace qtx_common::websocket

template <>
struct qtx_common::ErrorTable<qtx_common::websocket::UpgradeErrc> {
    static constexpr const char* name = "WebSocket upgrade";
    static constexpr ErrorEntry<websocket::UpgradeErrc> entries[] = {
        {websocket::UpgradeErrc::redirected, "the upgrade was answered with a redirect"},
        {websocket::UpgradeErrc::declined, "the upgrade was declined"},
        {websocket::UpgradeErrc::unsupported_scheme, "URL scheme not supported"},
    };
};
template <>
struct std::is_error_code_enum<qtx_common::websocket::UpgradeErrc> : std::true_type {};

namespace qtx_common::websocket {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using tls::TlsType;

constexpr std::string_view kTarget = "qtx_common::websocket";

// The error's category, value and message, as the warnings and the final line show it.
std::string debug_form(const Error& error) {
    return fmt::format("{} error {}: {}", error.code.category().name(), error.code.value(),
                       error.message);
}

// How an attempt connects, decided before it dials.
struct TlsSetup {
    // The built-in configuration; none: the system stack.
    std::shared_ptr<const verifier::ClientConfig> builtin;
    bool any_certificate = false;  // for the system stack
    // What a success records: the stack that carried it and whether it took any certificate.
    TlsType carried = TlsType::Plain;
    bool carried_any = false;
};

// The table stack's setup. When the built-in configuration cannot be made, the system stack
// takes over, verifying; the attempt still counts as built-in for the fall-backs.
Result<TlsSetup> choose_setup(const tls::Step& choice) {
    const bool any = choice.any_certificate();
    switch (choice.stack) {
        case TlsType::Plain:
            return TlsSetup{nullptr, false, TlsType::Plain, false};
        case TlsType::NativeTls:
            if (auto ready = tls::prepare_native_connector(any); !ready) return ready.error();
            return TlsSetup{nullptr, any, TlsType::NativeTls, any};
        case TlsType::BuiltinTls:
            break;
    }
    auto config = verifier::make_tls_client_config(any);
    if (config) return TlsSetup{std::move(config.value()), any, TlsType::BuiltinTls, any};
    LOG_WARN(kTarget, "Failed to get client config: {}, fallback to default connector",
             config.error().message);
    if (auto ready = tls::prepare_native_connector(false); !ready) return ready.error();
    return TlsSetup{nullptr, false, TlsType::NativeTls, false};
}

// The upgrade exchange; a non-101 answer's error names its status.
template <class Ws>
asio::awaitable<Status> upgrade(Ws& ws, const WsUrl& url) {
    http::response<http::string_body> response;
    // Beast writes "upgrade"; the server gets the token as RFC 6455 spells it.
    ws.set_option(
        beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
            request.set(http::field::connection, "Upgrade");
        }));
    auto [ec] = co_await ws.async_handshake(response, url.authority(), url.target, net::kAwait);
    if (!ec) co_return success();
    if (ec == beast::websocket::error::upgrade_declined) {
        const unsigned status = response.result_int();
        std::string reason(response.reason());
        if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
        co_return make_error(
            fmt::format("HTTP error: {} {}", status, reason),
            status >= 300 && status <= 399 ? UpgradeErrc::redirected : UpgradeErrc::declined);
    }
    co_return net::io_error(ec);
}

// TCP to the first address of the URL's host that accepts; no local bind, no TCP_NODELAY.
asio::awaitable<Result<tcp::socket>> dial(const WsUrl& url) {
    const std::string target = url.host + ":" + std::to_string(url.port_or_default());
    auto addresses = co_await qtx_common::tcp::resolve_target(target);
    if (!addresses) co_return addresses.error();
    const auto executor = co_await asio::this_coro::executor;
    Error last = make_error("no address to connect to",
                            std::make_error_code(std::errc::address_not_available));
    for (const auto& address : addresses.value()) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(address, net::kAwait);
        if (!ec) co_return std::move(socket);
        last = net::io_error(ec);
        if (ec == asio::error::operation_aborted) break;
    }
    co_return last;
}

// One whole attempt: lookup, TCP, TLS over "wss", upgrade.
asio::awaitable<Result<std::unique_ptr<WsMessageStream::Connection>>> connect_once(
    const WsUrl& url, const TlsSetup& setup) {
    if (url.scheme != "ws" && url.scheme != "wss")
        co_return make_error("URL scheme not supported", UpgradeErrc::unsupported_scheme);
    auto socket = co_await dial(url);
    if (!socket) co_return socket.error();
    if (!url.secure()) {
        WsMessageStream::PlainSocket ws(std::move(socket.value()));
        if (auto done = co_await upgrade(ws, url); !done) co_return done.error();
        co_return std::make_unique<WsMessageStream::Connection>(std::move(ws));
    }
    const std::string server_name(url.host_name());
    std::optional<tls::Stream> secured;
    if (setup.builtin) {
        auto stream =
            co_await tls::builtin_handshake(std::move(socket.value()), server_name, setup.builtin);
        if (!stream) co_return stream.error();
        secured.emplace(std::move(stream.value()));
    } else {
        auto connection = co_await tls::handshake(TlsType::NativeTls, setup.any_certificate,
                                                  server_name, std::move(socket.value()));
        if (!connection) co_return connection.error();
        secured.emplace(std::move(connection->stream));
    }
    WsMessageStream::TlsSocket ws(std::move(*secured));
    if (auto done = co_await upgrade(ws, url); !done) co_return done.error();
    co_return std::make_unique<WsMessageStream::Connection>(std::move(ws));
}

// The URL as given without its user information: log lines never show credentials, as the
// proxy texts do not.
std::string without_user_info(std::string_view url, const WsUrl& parsed) {
    if (parsed.user_info.empty()) return std::string(url);
    const std::size_t start = url.find("://") + 3;
    return std::string(url.substr(0, start)) +
           std::string(url.substr(start + parsed.user_info.size() + 1));
}

Error final_error(const Error& e) {
    if (e.code == UpgradeErrc::redirected)
        return make_error(fmt::format("WebSocket connection failed ({}). The server may not "
                                      "support WebSocket.",
                                      e.message),
                          e.code);
    return make_error("WebSocket error: " + e.message, e.code);
}

Result<tcp::endpoint> local_address(WsMessageStream::Connection& connection) {
    boost::system::error_code ec;
    auto& socket = std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); },
                              connection);
    auto local = socket.local_endpoint(ec);
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return net::io_error(ec);
    }
    return local;
}

using Connected = std::unique_ptr<WsMessageStream::Connection>;

// One attempt within ms; the stack that carried a success is recorded under url. A connector
// that cannot be built ends the chain.
asio::awaitable<tls::Tried<Connected>> attempt(tls::Step step, const std::string& url,
                                               const WsUrl& parsed, std::uint64_t ms) {
    auto setup = choose_setup(step);
    if (!setup) co_return tls::Tried<Connected>{setup.error(), true};
    auto connected = co_await net::with_timeout_ms(ms, connect_once(parsed, *setup));
    // Connected as the caller gave up: what carried it is not remembered.
    if (connected && !net::cancel_requested(co_await asio::this_coro::cancellation_state))
        tls::record_tls_choice(url, setup->carried, setup->carried_any);
    co_return tls::Tried<Connected>{std::move(connected)};
}

asio::awaitable<Result<WsMessageStream>> connect_websocket_stream(std::string url,
                                                                  std::uint64_t ms) {
    const auto cached = tls::cached_tls_type(url);
    const auto first_accept = tls::cached_accept_invalid_cert(url);
    // Unusable for an upgrade request: at once, nothing logged, tried or recorded.
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return parsed.error();
    const std::string shown = without_user_info(url, parsed.value());
    const tls::Chain chain(cached.value_or(TlsType::BuiltinTls), cached.has_value(), first_accept,
                           tls::SystemRetry::any_certificate);

    auto connected = co_await tls::walk<Connected>(
        chain, [&](tls::Step step, std::size_t) { return attempt(step, url, parsed.value(), ms); },
        [&](const tls::Step& failed, const tls::Step& next, const Error& e) {
            const std::string tail =
                next.stack == failed.stack
                    ? std::string(" failed, try accept invalid certs: ")
                    : " failed, try " + std::string(tls::tls_type_name(next.stack)) + ": ";
            LOG_WARN(kTarget, "WebSocket connection with {}{}{}, {}",
                     tls::tls_type_name(failed.stack), tail, shown, debug_form(e));
        },
        [&](const tls::Step& failed, const Error& e) {
            LOG_ERROR(kTarget, "WebSocket connection failed with tls_type {}: {}, {}",
                      tls::tls_type_name(failed.stack), shown, debug_form(e));
            return final_error(e);
        });
    if (!connected) co_return connected.error();
    auto local = local_address(*connected.value());
    if (!local) co_return local.error();
    co_return WsMessageStream(std::move(connected.value()), local.value(), ms);
}

}  // namespace

asio::awaitable<Result<WsMessageStream>> open_websocket_stream(std::string url, std::uint64_t ms) {
    return net::ending_cancellation(connect_websocket_stream(std::move(url), ms));
}

}  // namespace qtx_common::websocket
