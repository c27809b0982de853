// The proxy cases: the proxy settings alone, and with the option "allow-websocket".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

// A request without settings is answered with the proxy in force, or none. Settings replace
// the proxy (an empty address removes it), restart the rendezvous service and start the
// network probes when the connection mode changed; no reply.
asio::awaitable<void> handle_socks(IpcConnection& connection, data::Socks message);
// Only a request without a payload is answered.
asio::awaitable<void> handle_socks_ws(IpcConnection& connection, data::SocksWs message);

}  // namespace libhalvoran::ipc
