// The TCP connect's building blocks: the socket recipe, one connect within a time-out and the
// target's addresses. The WebSocket and proxy connects use them; socket_client's connects
// stand on them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "qtx_common/result.hpp"
#include "qtx_common/socket_address.hpp"

namespace qtx_common::tcp {

namespace asio = boost::asio;
using Endpoint = asio::ip::tcp::endpoint;

// A non-blocking, close-on-exec TCP socket of bind's family with address and port reuse,
// bound to bind.
Result<asio::ip::tcp::socket> create_reusable_socket(const asio::any_io_executor& executor,
                                                     const Endpoint& bind);

// The pure code's socket address as an endpoint, and back.
Endpoint to_endpoint(const SocketAddress& address);
SocketAddress to_socket_address(const Endpoint& endpoint);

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

}  // namespace qtx_common::tcp
