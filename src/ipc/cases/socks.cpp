#include "halvoran/ipc/cases/socks.hpp"

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

namespace cfg = qtx_common::config;

asio::awaitable<void> handle_socks(IpcConnection& connection, data::Socks message) {
    // Replacing the proxy restarts the network probes, which this build does not have yet.
    if (message.value) co_return;
    HALVORAN_REPLY(connection, Data(data::Socks{cfg::get_socks()}));
}

asio::awaitable<void> handle_socks_ws(IpcConnection& connection, data::SocksWs message) {
    if (message.value) co_return;
    HALVORAN_REPLY(
        connection,
        Data(data::SocksWs{SocksWsPayload{cfg::get_socks(), cfg::get_option("allow-websocket")}}));
}

}  // namespace libhalvoran::ipc
