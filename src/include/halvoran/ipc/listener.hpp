// The listening socket of one postfix: safe socket directory, stale-server check, pid file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

#include "qtx_common/result.hpp"

namespace libhalvoran::ipc {

using Listener = boost::asio::local::stream_protocol::acceptor;

boost::asio::awaitable<qtx_common::Result<Listener>> new_listener(std::string postfix);
// The next connection, its socket close-on-exec; an error when the accept fails.
boost::asio::awaitable<qtx_common::Result<boost::asio::local::stream_protocol::socket>>
accept_connection(Listener& listener);

// Whether a server of postfix answers (on "_service": a SyncConfig reply with content).
boost::asio::awaitable<bool> probe_existing_server(std::string postfix);

}  // namespace libhalvoran::ipc
