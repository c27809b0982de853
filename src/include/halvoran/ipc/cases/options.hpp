// The option cases: the merged option map read or replaced, and the installer's option,
// which is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

// A request without a map is answered with the merged options. A map may first switch the
// privacy-mode implementation, then replaces the stored options and is acknowledged; the
// network probes start when the connection mode changed, then the restart check runs.
asio::awaitable<void> handle_options(IpcConnection& connection, data::Options message);
// Released without effect or reply.
void handle_install_option(const data::InstallOption& message);

}  // namespace libhalvoran::ipc
