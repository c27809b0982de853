#include "halvoran/ipc/handler.hpp"

#include <utility>
#include <variant>

#include "halvoran/ipc/cases/close.hpp"
#include "halvoran/ipc/cases/config.hpp"
#include "halvoran/ipc/cases/deployed.hpp"
#include "halvoran/ipc/cases/hwcodec.hpp"
#include "halvoran/ipc/cases/latency.hpp"
#include "halvoran/ipc/cases/options.hpp"
#include "halvoran/ipc/cases/screencast_token.hpp"
#include "halvoran/ipc/cases/socks.hpp"
#include "halvoran/ipc/cases/status.hpp"
#include "halvoran/ipc/cases/switch_sides.hpp"
#include "halvoran/ipc/cases/sync_config.hpp"
#include "halvoran/ipc/cases/trusted_devices.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_ipc_message(IpcConnection& connection, Data data) {
    switch (data.kind()) {
        case kind_index<data::SyncConfig>:
            co_await handle_sync_config(connection,
                                        std::move(std::get<data::SyncConfig>(data.payload)));
            break;
        case kind_index<data::Config>:
            co_await handle_config(connection, std::move(std::get<data::Config>(data.payload)));
            break;
        case kind_index<data::SystemInfo>:
            co_await handle_system_info(connection,
                                        std::move(std::get<data::SystemInfo>(data.payload)));
            break;
        case kind_index<data::ClickTime>:
            co_await handle_click_time(connection, std::get<data::ClickTime>(data.payload));
            break;
        case kind_index<data::MouseMoveTime>:
            co_await handle_mouse_move_time(connection,
                                            std::get<data::MouseMoveTime>(data.payload));
            break;
        case kind_index<data::Close>:
            co_await handle_close(connection, std::get<data::Close>(data.payload));
            break;
        case kind_index<data::OnlineStatus>:
            co_await handle_online_status(connection, std::get<data::OnlineStatus>(data.payload));
            break;
        case kind_index<data::Options>:
            co_await handle_options(connection, std::move(std::get<data::Options>(data.payload)));
            break;
        case kind_index<data::NatType>:
            co_await handle_nat_type(connection, std::get<data::NatType>(data.payload));
            break;
        case kind_index<data::ConfirmedKey>:
            co_await handle_confirmed_key(connection,
                                          std::move(std::get<data::ConfirmedKey>(data.payload)));
            break;
        case kind_index<data::Socks>:
            co_await handle_socks(connection, std::move(std::get<data::Socks>(data.payload)));
            break;
        case kind_index<data::TestRendezvousServer>:
            handle_test_rendezvous_server(std::get<data::TestRendezvousServer>(data.payload));
            break;
        case kind_index<data::Deployed>:
            handle_deployed(std::get<data::Deployed>(data.payload));
            break;
        case kind_index<data::SwitchSidesRequest>:
            co_await handle_switch_sides_request(
                connection, std::move(std::get<data::SwitchSidesRequest>(data.payload)));
            break;
        case kind_index<data::SwitchSidesUuid>:
            co_await handle_switch_sides_uuid(
                connection, std::move(std::get<data::SwitchSidesUuid>(data.payload)));
            break;
        case kind_index<data::CheckHwcodec>:
            handle_check_hwcodec(std::get<data::CheckHwcodec>(data.payload));
            break;
        case kind_index<data::VideoConnCount>:
            co_await handle_video_conn_count(connection,
                                             std::get<data::VideoConnCount>(data.payload));
            break;
        case kind_index<data::WaylandScreencastRestoreToken>:
            co_await handle_wayland_screencast_restore_token(
                connection, std::move(std::get<data::WaylandScreencastRestoreToken>(data.payload)));
            break;
        case kind_index<data::HwCodecConfig>:
            co_await handle_hwcodec_config(connection,
                                           std::move(std::get<data::HwCodecConfig>(data.payload)));
            break;
        case kind_index<data::RemoveTrustedDevices>:
            handle_remove_trusted_devices(std::get<data::RemoveTrustedDevices>(data.payload));
            break;
        case kind_index<data::ClearTrustedDevices>:
            handle_clear_trusted_devices(std::get<data::ClearTrustedDevices>(data.payload));
            break;
        case kind_index<data::InstallOption>:
            handle_install_option(std::get<data::InstallOption>(data.payload));
            break;
        case kind_index<data::SocksWs>:
            co_await handle_socks_ws(connection, std::move(std::get<data::SocksWs>(data.payload)));
            break;
        case kind_index<data::ControlPermissionsRemoteModify>:
            co_await handle_control_permissions_remote_modify(
                connection, std::get<data::ControlPermissionsRemoteModify>(data.payload));
            break;
        // The kinds without a case are released without effect.
        default:
            break;
    }
}

}  // namespace libhalvoran::ipc
