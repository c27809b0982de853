// The HTTP CONNECT exchange over an open connection to a proxy: plain TCP for an HTTP proxy,
// a TLS stream for an HTTPS one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "qtx_common/net/proxy/buffered_stream.hpp"
#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/proxy/server.hpp"
#include "qtx_common/proxy/target.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

// Sends the CONNECT request for the target (with the proxy's credentials) and reads the reply
// head. On status 200 the buffered stream over the connection, positioned after the head:
// bytes the proxy sent after it are what its first read gives. No time-out of its own; the
// caller bounds it. The connection is closed on failure; the error is a ProxyConnectError's.
boost::asio::awaitable<Result<std::unique_ptr<BufferedStream>>> http_connect_handshake(
    std::unique_ptr<tcp::ByteStream> connection, const ProxyServer& proxy,
    const ProxyTarget& target);

}  // namespace qtx_common::proxy
