#include "halvoran/ipc/handler.hpp"

#include <utility>
#include <variant>

#include "halvoran/ipc/cases/config.hpp"
#include "halvoran/ipc/cases/sync_config.hpp"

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
        // Served kinds whose cases are not built yet: released without effect for now.
        case kind_index<data::SystemInfo>:
        case kind_index<data::ClickTime>:
        case kind_index<data::MouseMoveTime>:
        case kind_index<data::Close>:
        case kind_index<data::OnlineStatus>:
        case kind_index<data::Options>:
        case kind_index<data::NatType>:
        case kind_index<data::ConfirmedKey>:
        case kind_index<data::Socks>:
        case kind_index<data::TestRendezvousServer>:
        case kind_index<data::Deployed>:
        case kind_index<data::SwitchSidesRequest>:
        case kind_index<data::SwitchSidesUuid>:
        case kind_index<data::CheckHwcodec>:
        case kind_index<data::VideoConnCount>:
        case kind_index<data::WaylandScreencastRestoreToken>:
        case kind_index<data::HwCodecConfig>:
        case kind_index<data::RemoveTrustedDevices>:
        case kind_index<data::ClearTrustedDevices>:
        case kind_index<data::InstallOption>:
        case kind_index<data::SocksWs>:
        case kind_index<data::ControlPermissionsRemoteModify>:
        default:
            break;
    }
}

}  // namespace libhalvoran::ipc
