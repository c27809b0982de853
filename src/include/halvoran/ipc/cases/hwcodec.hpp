// The hardware-codec cases: the check's start, and the configuration stored or read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

// Starts the check unless it is switched off, already ran or has its answer; no reply.
void handle_check_hwcodec(data::CheckHwcodec message);
// A text is stored without a reply; a request without one is answered with the compact
// JSON of the configuration, or none before any is set.
asio::awaitable<void> handle_hwcodec_config(IpcConnection& connection, data::HwCodecConfig message);

}  // namespace libhalvoran::ipc
