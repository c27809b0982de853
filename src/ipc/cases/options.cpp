#include "halvoran/ipc/cases/options.hpp"

#include <utility>

#include "halvoran/ipc/restart.hpp"
#include "halvoran/privacy_mode/privacy_mode.hpp"
#include "qtx_common/config/options.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_options(IpcConnection& connection, data::Options message) {
    if (!message.value) {
        HALVORAN_REPLY(connection, Data(data::Options{qtx_common::config::get_options()}));
        co_return;
    }
    // Released after the acknowledgement, or when the task is dropped while it is pending:
    // the probe start and then the restart check run either way.
    RestartOptionsSnapshot snapshot(RestartOptionsSnapshot::WithProbeStart{});
    if (const auto key = message.value->find("privacy-mode-impl-key"); key != message.value->end())
        privacy_mode::switch_privacy_mode_impl(key->second);
    qtx_common::config::set_options(std::move(*message.value));
    HALVORAN_REPLY(connection, Data(data::Options{}));
}

void handle_install_option(const data::InstallOption&) {}

}  // namespace libhalvoran::ipc
