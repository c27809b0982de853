// Where a received IPC message takes effect; replies go back on the same connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

// Never fails: what goes wrong inside is logged or dropped.
asio::awaitable<void> handle_ipc_message(IpcConnection& connection, Data data);

}  // namespace libhalvoran::ipc
