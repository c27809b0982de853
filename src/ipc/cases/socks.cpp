#include "halvoran/ipc/cases/socks.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "halvoran/common/probes/probe_start.hpp"
#include "halvoran/rendezvous_mediator/restart.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/log.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

namespace cfg = qtx_common::config;

namespace {

constexpr std::string_view kTarget = "libhalvoran::ipc";

}  // namespace

asio::awaitable<void> handle_socks(IpcConnection& connection, data::Socks message) {
    if (!message.value) {
        HALVORAN_REPLY(connection, Data(data::Socks{cfg::get_socks()}));
        co_return;
    }
    const bool was_direct = common::use_direct_connection();
    // Without a proxy address the settings mean no proxy, whatever else they hold.
    if (message.value->proxy.empty())
        cfg::set_socks(std::nullopt);
    else
        cfg::set_socks(std::move(message.value));
    rendezvous_mediator::restart_rendezvous();
    LOG_INFO(kTarget, "socks updated");
    common::start_network_probes_on_change(was_direct);
}

asio::awaitable<void> handle_socks_ws(IpcConnection& connection, data::SocksWs message) {
    if (message.value) co_return;
    HALVORAN_REPLY(
        connection,
        Data(data::SocksWs{SocksWsPayload{cfg::get_socks(), cfg::get_option("allow-websocket")}}));
}

}  // namespace libhalvoran::ipc
