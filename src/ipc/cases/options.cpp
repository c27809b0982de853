#include "halvoran/ipc/cases/options.hpp"

#include "qtx_common/config/options.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

asio::awaitable<void> handle_options(IpcConnection& connection, data::Options message) {
    // Replacing the options restarts the network probes, which this build does not have yet.
    if (message.value) co_return;
    HALVORAN_REPLY(connection, Data(data::Options{qtx_common::config::get_options()}));
}

void handle_install_option(const data::InstallOption&) {}

}  // namespace libhalvoran::ipc
