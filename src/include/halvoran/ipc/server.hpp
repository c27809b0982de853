// The IPC server of one postfix: listener, accept loop, one task per admitted connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "halvoran/ipc/connection.hpp"

namespace libhalvoran::ipc {

// Runs the server on a single-threaded runtime on the calling thread; returns only when
// the listener cannot be created.
Status start_ipc_server(const std::string& postfix);
asio::awaitable<Error> ipc_server_loop(std::string postfix);
// Reads and handles messages until the peer goes or sends what the channel refuses.
asio::awaitable<void> serve_connection(IpcConnection connection, std::string postfix);

}  // namespace libhalvoran::ipc
