#include "qtx_common/proxy/server.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "port_text.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/proxy/url.hpp"

namespace qtx_common::proxy {

namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kTarget = "qtx_common::proxy";
constexpr std::uint16_t kSocks5DefaultPort = 1080;

std::uint16_t default_port(ProxyKind kind) {
    return kind == ProxyKind::Https ? 443 : 80;
}

// getaddrinfo's failures as the codes the resolver of the network code gives for them.
std::error_code lookup_error_code(int rc, int saved_errno) {
    namespace error = boost::asio::error;
    switch (rc) {
        case EAI_AGAIN:
            return std::error_code(boost::system::error_code(error::host_not_found_try_again));
        case EAI_FAIL:
            return std::error_code(boost::system::error_code(error::no_recovery));
        case EAI_FAMILY:
            return std::error_code(boost::system::error_code(error::address_family_not_supported));
        case EAI_MEMORY:
            return std::error_code(boost::system::error_code(error::no_memory));
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return std::error_code(boost::system::error_code(error::host_not_found));
        case EAI_SERVICE:
            return std::error_code(boost::system::error_code(error::service_not_found));
        case EAI_SOCKTYPE:
            return std::error_code(boost::system::error_code(error::socket_type_not_supported));
        case EAI_SYSTEM:
            return os_error(saved_errno);
        default:
            return std::error_code(boost::system::error_code(error::no_recovery));
    }
}

// The system resolver, on this thread; an IP literal is taken without a lookup. nullopt when
// the lookup finds nothing.
Result<std::optional<tcp::endpoint>> lookup(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address(host, ec);
    if (!ec) return std::optional<tcp::endpoint>(tcp::endpoint(literal, port));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    const int saved_errno = errno;
    if (rc != 0) {
        const std::string reason =
            rc == EAI_SYSTEM ? std::strerror(saved_errno) : ::gai_strerror(rc);
        return ProxyConnectError::io_error(lookup_error_code(rc, saved_errno),
                                           "failed to lookup address information: " + reason)
            .to_error();
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        return std::optional<tcp::endpoint>(endpoint);
    }
    return std::optional<tcp::endpoint>();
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
    if (proxy.kind == ProxyKind::Socks5) return proxy.socket_addr.address().to_string();
    return std::string(split_host_port(proxy.host).host);
}

std::string proxy_address_text(const ProxyServer& proxy) {
    if (proxy.kind == ProxyKind::Socks5) {
        const auto& address = proxy.socket_addr.address();
        if (address.is_v6())
            return fmt::format("[{}]:{}", address.to_string(), proxy.socket_addr.port());
        return fmt::format("{}:{}", address.to_string(), proxy.socket_addr.port());
    }
    if (proxy.host.find(':') != std::string::npos) return proxy.host;
    return fmt::format("{}:{}", proxy.host, default_port(proxy.kind));
}

Result<tcp::endpoint> resolve_proxy_address(const ProxyServer& proxy) {
    LOG_TRACE(kTarget, "Resolving socket address");
    if (proxy.kind == ProxyKind::Socks5) return proxy.socket_addr;
    return parse_host_port(proxy.host, default_port(proxy.kind));
}

Result<tcp::endpoint> parse_host_port(std::string_view text, std::uint16_t default_port) {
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
