// The status cases: values read from the settings and the process-wide state, answered in
// a message of the request's kind.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_system_info(IpcConnection& connection, data::SystemInfo message);
asio::awaitable<void> handle_click_time(IpcConnection& connection, data::ClickTime message);
asio::awaitable<void> handle_mouse_move_time(IpcConnection& connection,
                                             data::MouseMoveTime message);
asio::awaitable<void> handle_online_status(IpcConnection& connection, data::OnlineStatus message);
asio::awaitable<void> handle_nat_type(IpcConnection& connection, data::NatType message);
// Only a request without a payload is answered.
asio::awaitable<void> handle_confirmed_key(IpcConnection& connection, data::ConfirmedKey message);
// Only a request without a payload is answered.
asio::awaitable<void> handle_video_conn_count(IpcConnection& connection,
                                              data::VideoConnCount message);
asio::awaitable<void> handle_control_permissions_remote_modify(
    IpcConnection& connection, data::ControlPermissionsRemoteModify message);

// "log_path: {}, config: {}, username: {}"; a path that is not UTF-8 reads as empty.
std::string system_info_text();

}  // namespace libhalvoran::ipc
