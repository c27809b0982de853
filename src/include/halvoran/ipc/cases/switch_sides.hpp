// The switch-sides handshake: an identifier handed out for a peer, and the check of one the
// other side announced.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_switch_sides_request(IpcConnection& connection,
                                                  data::SwitchSidesRequest message);
// Only a request without a result is answered; an announced identifier matches once.
asio::awaitable<void> handle_switch_sides_uuid(IpcConnection& connection,
                                               data::SwitchSidesUuid message);

}  // namespace libhalvoran::ipc
