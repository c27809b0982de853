#include "halvoran/ipc/handler.hpp"

#include <optional>

#include "halvoran/ipc/restart.hpp"
#include "qtx_common/config.hpp"
#include "qtx_common/log.hpp"

namespace libhalvoran::ipc {

namespace {

constexpr std::string_view kTarget = "libhalvoran::ipc";

// A reply that cannot be written is noted and dropped; the case goes on. Columns are not
// tracked, so the place reads "<file>:<line>:1".
void note_dropped(const Error& error, const char* file, unsigned line) {
    LOG_DEBUG(kTarget, "{}, libhalvoran::ipc:{}:{}:1", error.message, file, line);
}

// The reply is a named value: GCC 12 mishandles temporaries that live across a co_await.
#define HALVORAN_REPLY(connection, message)                              \
    do {                                                                 \
        const Data reply_ = (message);                                   \
        Status status_ = co_await (connection).send(reply_);             \
        if (!status_) note_dropped(status_.error(), __FILE__, __LINE__); \
    } while (0)

asio::awaitable<void> sync_config(IpcConnection& connection, data::SyncConfig message) {
    if (!message.value) {
        HALVORAN_REPLY(connection,
                       Data(data::SyncConfig{SyncConfigPair{qtx_common::config::get_config(),
                                                            qtx_common::config::get_config2()}}));
        co_return;
    }
    // Released after the acknowledgement, or when the task is dropped while it is pending:
    // the restart check runs either way.
    RestartOptionsSnapshot snapshot;
    qtx_common::config::set_config(std::move(message.value->config));
    qtx_common::config::set_config2(std::move(message.value->config2));
    HALVORAN_REPLY(connection, sync_config_query());
}

}  // namespace

asio::awaitable<void> handle_ipc_message(IpcConnection& connection, Data data) {
    switch (data.kind()) {
        case kind_index<data::SyncConfig>:
            co_await sync_config(connection, std::move(std::get<data::SyncConfig>(data.payload)));
            break;
        // Served kinds whose cases are not built yet: released without effect for now.
        case kind_index<data::SystemInfo>:
        case kind_index<data::ClickTime>:
        case kind_index<data::MouseMoveTime>:
        case kind_index<data::Close>:
        case kind_index<data::OnlineStatus>:
        case kind_index<data::Config>:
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
