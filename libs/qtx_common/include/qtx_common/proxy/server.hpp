// The proxy to go through, parsed from the proxy settings' URL, and the texts and address the
// proxy connects need. The lookups here call the system resolver (platform::lookup_host) on
// the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qtx_common/proxy/error.hpp"
#include "qtx_common/result.hpp"
#include "qtx_common/socket_address.hpp"

namespace qtx_common::proxy {

enum class ProxyKind : std::uint8_t { Http, Https, Socks5 };

struct ProxyCredentials {
    std::string username;
    std::string password;
    bool operator==(const ProxyCredentials&) const = default;
};

struct ProxyServer {
    ProxyKind kind = ProxyKind::Http;
    // Http, Https: the URL's host as serialised ("h", "1.2.3.4", "[::1]"), then ":" and the
    // port when the URL gives one that is not the scheme's default.
    std::string host;
    // Socks5: the proxy's address, looked up when the URL is parsed.
    SocketAddress socket_addr;
    // Absent unless the URL has a password or set_credentials was called.
    std::optional<ProxyCredentials> credentials;
    // Every time-out of the connects through this proxy.
    std::uint64_t timeout_ms = 0;

    // Replaces any earlier credentials.
    void set_credentials(std::string_view username, std::string_view password);
};

// Reads a proxy URL: "http://", "https://" or "socks5://" URLs, and a text that is no URL at
// all (an address and port, a bare host name) as "socks5://" + text. A socks5 host name is
// looked up now. URL credentials, percent-decoded, are taken only with a non-empty password.
// No error text holds the URL's user name or password. Errors are ProxyConnectError's.
Result<ProxyServer> parse_proxy_url(std::string_view url, std::uint64_t timeout_ms);

// The TLS server name: Http, Https: the host without port (an IPv6 literal without its
// brackets); Socks5: the address without port.
std::string proxy_host_text(const ProxyServer& proxy);
// Http, Https: the host, with the kind's default port appended when it has no ":"; Socks5:
// the address and port ("1.2.3.4:1080", "[::1]:1080").
std::string proxy_address_text(const ProxyServer& proxy);

// The proxy's socket address: Socks5: socket_addr; Http, Https: parse_host_port(host, 80 or
// 443). Logs "Resolving socket address" at trace level.
Result<SocketAddress> resolve_proxy_address(const ProxyServer& proxy);

// "host", "host:port" or "[v6]:port" looked up through the system resolver (an IP literal
// without a lookup); a port that is not "+"? digits of at most 65535 gives default_port.
// The first address found, IoError when the lookup fails, AddressResolutionFailed(text) when
// it finds nothing.
Result<SocketAddress> parse_host_port(std::string_view text, std::uint16_t default_port);

// A URL for an error text or a log line: without its user name and password. Without a host
// ("user:pw@h:3128") the text after the scheme's ":" up to its last "@" goes.
std::string url_without_userinfo(std::string_view url);

}  // namespace qtx_common::proxy
