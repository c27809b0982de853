// The TCP connect through a configured proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "qtx_common/config/records.hpp"
#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

struct ProxiedStream {
    std::unique_ptr<tcp::ByteStream> stream;
    // Of the TCP connection to the proxy.
    boost::asio::ip::tcp::endpoint local_addr;
};

// Parses the settings' proxy URL (the settings' user name and password replace the URL's
// when both are set), connects to the proxy within ms and asks it for the target: HTTP
// CONNECT, the same inside TLS, or SOCKS5, that exchange bounded by ms again. A failure ends
// the connect: no retry, no direct connect.
boost::asio::awaitable<Result<ProxiedStream>> connect_via_proxy(
    const config::Socks5Server& settings, std::string_view target,
    std::optional<boost::asio::ip::tcp::endpoint> local, std::uint64_t ms);

}  // namespace qtx_common::proxy
