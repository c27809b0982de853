// Outgoing TCP connections and the framed stream over them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/net/message_stream.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::socket_client {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;

// A non-blocking, close-on-exec TCP socket of bind's family with address and port reuse,
// bound to bind.
Result<asio::ip::tcp::socket> create_reusable_socket(const asio::any_io_executor& executor,
                                                     const Endpoint& bind);

// The unspecified address of the target's family, port 0: the bind address when none is given.
Endpoint any_address_like(const Endpoint& target);

// One connect from bind to target within ms; the socket is closed on any failure, and the
// time-out error is given when the deadline passes first. TCP_NODELAY is set on success.
asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect_with_deadline(const Endpoint& bind,
                                                                         const Endpoint& target,
                                                                         std::uint64_t ms);

// The addresses of "host:port", "a.b.c.d:port" or "[v6]:port": a literal without a lookup,
// else the system resolver's answers in its order. Cancelling ends the wait at once. target
// must outlive the wait.
asio::awaitable<Result<std::vector<Endpoint>>> resolve_target(std::string_view target);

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
