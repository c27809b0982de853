// The SyncConfig case: the two settings records, read or replaced as a pair.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_sync_config(IpcConnection& connection, data::SyncConfig message);

}  // namespace libhalvoran::ipc
