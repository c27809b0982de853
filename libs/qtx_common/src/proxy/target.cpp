#include "qtx_common/proxy/target.hpp"

#include <optional>

#include "qtx_common/endpoint.hpp"
#include "qtx_common/proxy/error.hpp"

namespace qtx_common::proxy {

namespace {

Error invalid_target(std::string_view why) {
    return ProxyConnectError::target_parse_error("Target address is invalid: " + std::string(why))
        .to_error();
}

// "a.b.c.d:port" or "[v6]:port" with a port of digits only; scope ids are not taken.
std::optional<SocketAddress> socket_address_literal(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto port = read_port(text.substr(close + 2), /*allow_plus=*/false);
        if (!port) return std::nullopt;
        const std::string inside(text.substr(1, close - 1));
        if (inside.find('%') != std::string::npos) return std::nullopt;
        return parse_ipv6_address(inside, *port);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = read_port(text.substr(colon + 1), /*allow_plus=*/false);
    if (!port) return std::nullopt;
    return parse_ipv4_address(text.substr(0, colon), *port);
}

}  // namespace

Result<ProxyTarget> parse_proxy_target(std::string_view text) {
    if (auto address = socket_address_literal(text)) return ProxyTarget(*address);
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid_target("invalid address format");
    const auto port = read_port(text.substr(colon + 1), /*allow_plus=*/true);
    if (!port) return invalid_target("invalid address format");
    const auto host = text.substr(0, colon);
    if (host.size() > kMaxTargetHostLength) return invalid_target("overlong domain");
    return ProxyTarget(TargetHost{std::string(host), *port});
}

HostPort proxy_target_host_port(const ProxyTarget& target) {
    if (const auto* name = std::get_if<TargetHost>(&target)) return {name->host, name->port};
    const auto& address = std::get<SocketAddress>(target);
    return {address.address_text(), address.port};
}

}  // namespace qtx_common::proxy
