#include "halvoran/ipc/cases/status.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "halvoran/ipc/handler_state.hpp"
#include "halvoran/platform/macos/service.hpp"
#include "halvoran/server/connection/state.hpp"
#include "qtx_common/config/identity.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/utf8.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

namespace cfg = qtx_common::config;
namespace connection_state = server::connection;

namespace {

std::string utf8_or_empty(std::string path) {
    return qtx_common::is_valid_utf8(path) ? std::move(path) : std::string();
}

std::uint64_t counted_video_connections() {
    auto& connections = connection_state::VIDEO_CONNECTIONS();
    std::lock_guard guard(connections.lock);
    std::uint64_t count = 0;
    for (const auto& record : connections.list)
        if (!record.flag) ++count;
    return count;
}

// False when any connection answered false, else true when any answered true.
std::optional<bool> remote_modify_answer() {
    auto& permissions = connection_state::CONTROL_PERMISSIONS();
    std::lock_guard guard(permissions.lock);
    bool any_true = false;
    for (const auto& record : permissions.list) {
        const auto state = record.remote_modify_state();
        if (state == 1) return false;
        if (state == 2) any_true = true;
    }
    if (any_true) return true;
    return std::nullopt;
}

}  // namespace

std::string system_info_text() {
    return fmt::format("log_path: {}, config: {}, username: {}", utf8_or_empty(cfg::log_dir_path()),
                       utf8_or_empty(cfg::config_file_path("")), platform::macos::username());
}

asio::awaitable<void> handle_system_info(IpcConnection& connection, data::SystemInfo) {
    HALVORAN_REPLY(connection, Data(data::SystemInfo{system_info_text()}));
}

asio::awaitable<void> handle_click_time(IpcConnection& connection, data::ClickTime) {
    HALVORAN_REPLY(connection, Data(data::ClickTime{CLICK_TIME().load()}));
}

asio::awaitable<void> handle_mouse_move_time(IpcConnection& connection, data::MouseMoveTime) {
    HALVORAN_REPLY(connection, Data(data::MouseMoveTime{MOUSE_MOVE_TIME().load()}));
}

asio::awaitable<void> handle_online_status(IpcConnection& connection, data::OnlineStatus) {
    HALVORAN_REPLY(connection, Data(data::OnlineStatus{std::pair{cfg::largest_server_latency(),
                                                                 cfg::get_key_confirmed()}}));
}

asio::awaitable<void> handle_nat_type(IpcConnection& connection, data::NatType) {
    HALVORAN_REPLY(connection, Data(data::NatType{cfg::get_nat_type()}));
}

asio::awaitable<void> handle_confirmed_key(IpcConnection& connection, data::ConfirmedKey message) {
    if (message.value) co_return;
    data::ConfirmedKey reply;
    if (cfg::get_key_confirmed()) {
        auto pair = cfg::get_key_pair();
        reply.value.emplace(std::move(pair.secret_key), std::move(pair.public_key));
    }
    HALVORAN_REPLY(connection, Data(std::move(reply)));
}

asio::awaitable<void> handle_video_conn_count(IpcConnection& connection,
                                              data::VideoConnCount message) {
    if (message.value) co_return;
    HALVORAN_REPLY(connection, Data(data::VideoConnCount{counted_video_connections()}));
}

asio::awaitable<void> handle_control_permissions_remote_modify(
    IpcConnection& connection, data::ControlPermissionsRemoteModify) {
    HALVORAN_REPLY(connection, Data(data::ControlPermissionsRemoteModify{remote_modify_answer()}));
}

}  // namespace libhalvoran::ipc
