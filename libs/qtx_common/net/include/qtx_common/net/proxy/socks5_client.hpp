// The SOCKS5 client flow over an open connection to the proxy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/proxy/server.hpp"
#include "qtx_common/proxy/target.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

// Asks the proxy for a connection to the target: with no authentication, or, given
// credentials, offering also user name and password and using the method the proxy chooses.
// The reply is read exactly, so the stream then carries the target's bytes from its first.
// A user name or password outside 1 to 255 bytes fails before anything is sent. No time-out
// of its own; the caller bounds it.
boost::asio::awaitable<Status> socks5_handshake(tcp::ByteStream& stream, const ProxyTarget& target,
                                                const std::optional<ProxyCredentials>& credentials);

}  // namespace qtx_common::proxy
