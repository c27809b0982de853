// The WaylandScreencastRestoreToken case: a local option read, with the punch defaults, or
// cleared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

// (key, "get") and (key, "clear") are answered with (key, value); other operations do
// nothing.
asio::awaitable<void> handle_wayland_screencast_restore_token(
    IpcConnection& connection, data::WaylandScreencastRestoreToken message);

// The local option; the punch switches, when unset, read "N" unless the rendezvous server
// is one of the product's own.
std::string get_local_option_with_punch_defaults(std::string_view key);

}  // namespace libhalvoran::ipc
