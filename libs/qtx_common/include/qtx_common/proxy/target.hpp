// Where a proxy is asked to connect to, made from the target text before any connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qtx_common/result.hpp"
#include "qtx_common/socket_address.hpp"

namespace qtx_common::proxy {

// A host name sent to the proxy unresolved.
struct TargetHost {
    std::string host;  // at most kMaxTargetHostLength bytes
    std::uint16_t port = 0;
    bool operator==(const TargetHost&) const = default;
};

inline constexpr std::size_t kMaxTargetHostLength = 255;

using ProxyTarget = std::variant<SocketAddress, TargetHost>;

// A socket-address literal ("1.2.3.4:80", "[::1]:80") gives the address; otherwise the text
// splits at its last ":" into a host and a "+"? decimal port. Fails with TargetParseError
// "Target address is invalid: invalid address format" or "... overlong domain".
Result<ProxyTarget> parse_proxy_target(std::string_view text);

struct HostPort {
    std::string host;  // an IPv6 address without brackets
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};
HostPort proxy_target_host_port(const ProxyTarget& target);

}  // namespace qtx_common::proxy
