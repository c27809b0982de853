// Where a received IPC message takes effect; replies go back on the same connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran {

namespace ipc {

// Never fails: what goes wrong inside is logged or dropped.
asio::awaitable<void> handle_ipc_message(IpcConnection& connection, Data data);

// "0a1b 2c3d ...": lower-case hex digits in groups of four.
std::string key_fingerprint(std::span<const std::uint8_t> key);

}  // namespace ipc
}  // namespace libhalvoran
