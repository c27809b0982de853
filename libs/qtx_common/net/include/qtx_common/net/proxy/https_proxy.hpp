// The HTTPS proxy connects: the CONNECT exchange inside TLS with the proxy, over the built-in
// stack with its fall-backs or over the system's stack, and the stack that worked remembered
// for the proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "qtx_common/net/proxy/connect.hpp"
#include "qtx_common/proxy/server.hpp"
#include "qtx_common/proxy/target.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

// A connect over the built-in stack, prepared and not yet started.
struct HttpsProxyAttempt {
    ProxyServer proxy;
    std::string url;  // "https://" and proxy_address_text: what the TLS choice is kept under
    boost::asio::ip::tcp::endpoint bind;
    boost::asio::ip::tcp::endpoint proxy_addr;
    // The connection the caller opened, used by the first attempt; the others open their own.
    std::optional<boost::asio::ip::tcp::socket> handed;
    ProxyTarget target;
    bool stack_from_cache = false;  // BuiltinTls was remembered (else nothing was)
    std::optional<bool> choice;     // accept any certificate; none: undecided
};

std::unique_ptr<HttpsProxyAttempt> boxed_https_proxy_connect(
    const ProxyServer& proxy, std::string url, const boost::asio::ip::tcp::endpoint& bind,
    const boost::asio::ip::tcp::endpoint& proxy_addr,
    std::optional<boost::asio::ip::tcp::socket> handed, const ProxyTarget& target,
    bool stack_from_cache, std::optional<bool> choice);

// The built-in stack first, then the fall-backs the choice and the cache allow: built-in
// accepting any certificate (undecided only), then the system's stack (unless the stack came
// from the cache). Each attempt has timeout_ms for its TCP connect and timeout_ms for TLS and
// CONNECT together; a deadline that passes ends the connect. The stack that worked is
// recorded under the URL. The local address is that of the connection under the stream.
boost::asio::awaitable<Result<ProxiedStream>> connect_via_https_proxy(
    std::unique_ptr<HttpsProxyAttempt> attempt);

// One attempt over the system's stack, over handed when given (the caller's connection), else
// over a connection of its own; no fall-back. NativeTls is recorded under the URL on success.
boost::asio::awaitable<Result<ProxiedStream>> connect_https_proxy_native_tls(
    const boost::asio::ip::tcp::endpoint& bind, const boost::asio::ip::tcp::endpoint& proxy_addr,
    const ProxyServer& proxy, std::string url, const ProxyTarget& target,
    std::optional<bool> choice, std::optional<boost::asio::ip::tcp::socket> handed = std::nullopt);

}  // namespace qtx_common::proxy
