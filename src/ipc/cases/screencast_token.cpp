#include "halvoran/ipc/cases/screencast_token.hpp"

#include <string>
#include <utility>

#include "qtx_common/config/local_settings.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "reply.hpp"

#ifndef HALVORAN_PUBLIC_DOMAIN
#define HALVORAN_PUBLIC_DOMAIN "halvoran.com"
#endif

namespace libhalvoran::ipc {

namespace cfg = qtx_common::config;

namespace {

constexpr std::string_view kPublicDomain = HALVORAN_PUBLIC_DOMAIN;

bool on_public_server() {
    std::string server = cfg::get_rendezvous_server();
    for (char& c : server)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string domain_path = std::string(kPublicDomain) + "/";
    return server.find(domain_path) != std::string::npos || server.ends_with(kPublicDomain);
}

}  // namespace

std::string get_local_option_with_punch_defaults(std::string_view key) {
    std::string value = cfg::get_local_option(key);
    if (value.empty() && (key == "enable-udp-punch" || key == "enable-ipv6-punch") &&
        !on_public_server())
        return "N";
    return value;
}

asio::awaitable<void> handle_wayland_screencast_restore_token(
    IpcConnection& connection, data::WaylandScreencastRestoreToken message) {
    auto& [key, operation] = message.value;
    std::string value;
    if (operation == "get") {
        value = get_local_option_with_punch_defaults(key);
    } else if (operation == "clear") {
        cfg::set_local_option(key, "");
    } else {
        co_return;
    }
    HALVORAN_REPLY(
        connection,
        Data(data::WaylandScreencastRestoreToken{std::pair{std::move(key), std::move(value)}}));
}

}  // namespace libhalvoran::ipc
