#include "qtx_common/proxy/server.hpp"

#include <fmt/format.h>

#include <optional>

#include "qtx_common/endpoint.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/proxy/url.hpp"

namespace qtx_common::proxy {

namespace {

constexpr std::string_view kTarget = "qtx_common::proxy";
constexpr std::uint16_t kSocks5DefaultPort = 1080;

std::uint16_t default_port(ProxyKind kind) {
    return kind == ProxyKind::Https ? 443 : 80;
}

// An IP literal without a lookup, else the system resolver's first address; nullopt when the
// lookup finds nothing.
Result<std::optional<SocketAddress>> lookup(const std::string& host, std::uint16_t port) {
    if (auto literal = parse_ip_address(host, port)) return std::optional(*literal);
    auto found = platform::lookup_host(host, port);
    if (!found) return ProxyConnectError::io_error(found.error()).to_error();
    if (found->empty()) return std::optional<SocketAddress>();
    return std::optional(found->front());
}

struct HostAndPort {
    std::string_view host;
    std::optional<std::string_view> port;  // the text after the separating ":"
};

// "host[:port]" split at its first ":", except that "[v6]" and "[v6]:port" give the address
// inside the brackets.
HostAndPort split_host_port(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close != std::string_view::npos) {
            const auto rest = text.substr(close + 1);
            if (rest.empty()) return {text.substr(1, close - 1), std::nullopt};
            if (rest.starts_with(':')) return {text.substr(1, close - 1), rest.substr(1)};
        }
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

Error empty_host() {
    return ProxyConnectError::url_parse_scheme(UrlParseErrorKind::EmptyHost).to_error();
}

Result<ProxyServer> from_url(const Url& url, std::uint64_t timeout_ms) {
    ProxyServer proxy;
    proxy.timeout_ms = timeout_ms;
    if (url.scheme == "http" || url.scheme == "https") {
        proxy.kind = url.scheme == "http" ? ProxyKind::Http : ProxyKind::Https;
        proxy.host = *url.host;
        if (url.port) proxy.host += fmt::format(":{}", *url.port);
    } else if (url.scheme == "socks5") {
        proxy.kind = ProxyKind::Socks5;
        const std::uint16_t port = url.port.value_or(kSocks5DefaultPort);
        std::string_view host = *url.host;
        if (url.host_kind == HostKind::Ipv6 && host.size() >= 2) {
            host = host.substr(1, host.size() - 2);
        }
        if (host.empty()) return empty_host();
        auto found = lookup(std::string(host), port);
        if (!found) return found.error();
        if (!found.value()) return empty_host();
        proxy.socket_addr = *found.value();
    } else {
        return ProxyConnectError::url_bad_scheme(url.scheme).to_error();
    }
    if (!url.password.empty()) {
        proxy.set_credentials(percent_decode(url.username), percent_decode(url.password));
    }
    return proxy;
}

}  // namespace

void ProxyServer::set_credentials(std::string_view username, std::string_view password) {
    credentials = ProxyCredentials{std::string(username), std::string(password)};
}

Result<ProxyServer> parse_proxy_url(std::string_view url, std::uint64_t timeout_ms) {
    auto parsed = parse_url(url);
    if (!parsed) {
        // Not a URL at all: an address and port, or a bare host name.
        parsed = parse_url("socks5://" + std::string(url));
        if (!parsed)
            return ProxyConnectError::url_parse_scheme(url_parse_error_kind(parsed.error()))
                .to_error();
    }
    if (!parsed->host)
        return ProxyConnectError::url_bad_scheme(url_without_userinfo(parsed->href)).to_error();
    return from_url(parsed.value(), timeout_ms);
}

std::string proxy_host_text(const ProxyServer& proxy) {
    if (proxy.kind == ProxyKind::Socks5) return proxy.socket_addr.address_text();
    return std::string(split_host_port(proxy.host).host);
}

std::string proxy_address_text(const ProxyServer& proxy) {
    if (proxy.kind == ProxyKind::Socks5) return proxy.socket_addr.to_string();
    if (proxy.host.find(':') != std::string::npos) return proxy.host;
    return fmt::format("{}:{}", proxy.host, default_port(proxy.kind));
}

Result<SocketAddress> resolve_proxy_address(const ProxyServer& proxy) {
    LOG_TRACE(kTarget, "Resolving socket address");
    if (proxy.kind == ProxyKind::Socks5) return proxy.socket_addr;
    return parse_host_port(proxy.host, default_port(proxy.kind));
}

Result<SocketAddress> parse_host_port(std::string_view text, std::uint16_t default_port) {
    const auto parts = split_host_port(text);
    std::uint16_t port = default_port;
    if (parts.port) port = read_port(*parts.port, /*allow_plus=*/true).value_or(default_port);
    auto found = lookup(std::string(parts.host), port);
    if (!found) return found.error();
    if (!found.value())
        return ProxyConnectError::address_resolution_failed(std::string(text)).to_error();
    return *found.value();
}

std::string url_without_userinfo(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    const auto rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
        const auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
        const auto at = authority.rfind('@');
        if (at == std::string_view::npos) return std::string(url);
        return std::string(url.substr(0, colon + 3)) + std::string(rest.substr(2 + at + 1));
    }
    const auto at = rest.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, colon + 1)) + std::string(rest.substr(at + 1));
}

}  // namespace qtx_common::proxy
