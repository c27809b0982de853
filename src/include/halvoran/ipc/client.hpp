// The client side of the local IPC.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvoran/ipc/connection.hpp"

namespace libhalvoran::ipc {

// Connects to the server of postfix within ms milliseconds.
asio::awaitable<Result<IpcConnection>> connect(std::uint64_t ms, std::string postfix);
asio::awaitable<Result<IpcConnection>> connect_endpoint(std::string path, std::uint64_t ms);

// The main server's proxy settings and "allow-websocket" value, mirrored into the local
// settings; the local pair when there is no usable answer.
asio::awaitable<SocksWsPayload> fetch_socks_ws();

}  // namespace libhalvoran::ipc
