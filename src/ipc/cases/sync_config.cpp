#include "halvoran/ipc/cases/sync_config.hpp"

#include <utility>

#include "halvoran/ipc/restart.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/settings.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_sync_config(IpcConnection& connection, data::SyncConfig message) {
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

}  // namespace libhalvoran::ipc
