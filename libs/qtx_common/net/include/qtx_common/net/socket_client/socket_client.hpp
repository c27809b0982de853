// The connects that open a message stream to an endpoint: over TCP, directly or through the
// configured proxy, or over WebSocket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qtx_common/net/stream/message_stream.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::socket_client {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;

// target is "host:port", "a.b.c.d:port" or "[v6]:port". Through the proxy when one is set,
// else directly: each resolved address in turn, each with a fresh socket and a full ms.
asio::awaitable<Result<stream::MessageStream>> open_tcp_stream(std::string_view target,
                                                               std::optional<Endpoint> local,
                                                               std::uint64_t ms);

// The one entry that opens a message stream to an endpoint: over WebSocket when
// endpoint_to_ws_url makes a "ws://" or "wss://" URL of it, else over TCP to the target as
// passed. The chosen connect's result as it is: no fall-back from one to the other.
asio::awaitable<Result<stream::MessageStream>> open_message_stream(std::string target,
                                                                   std::uint64_t ms);

}  // namespace qtx_common::socket_client
