// The Config case: one named setting, read or written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_config(IpcConnection& connection, data::Config message);

// "0a1b 2c3d ...": lower-case hex digits in groups of four.
std::string key_fingerprint(std::span<const std::uint8_t> key);

}  // namespace libhalvoran::ipc
