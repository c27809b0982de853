// An IPv4 or IPv6 socket address of the pure code (the proxy's, a SOCKS5 target's), read and
// written as the system's address functions do; the network layer turns it into its endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qtx_common {

struct SocketAddress {
    enum class Family : std::uint8_t { v4, v6 };

    Family family = Family::v4;
    // In network order; an IPv4 address takes the first four.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 only

    static SocketAddress v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
    static SocketAddress v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                            std::uint32_t scope_id = 0);

    bool is_v6() const { return family == Family::v6; }
    std::array<std::uint8_t, 4> v4_bytes() const;
    // Without the port: "1.2.3.4", "::1", "fe80::1%eth0" (a scope by its interface's name for
    // a link-local address where the interface exists, else by its number).
    std::string address_text() const;
    // With the port: "1.2.3.4:80", "[::1]:80".
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

// Dotted IPv4 as inet_pton reads it ("1.2.3.4", no leading zeros), with the port given.
std::optional<SocketAddress> parse_ipv4_address(std::string_view text, std::uint16_t port = 0);
// IPv6 as inet_pton reads it, with an optional "%" and a scope: an interface's name (for a
// link-local address) or a number.
std::optional<SocketAddress> parse_ipv6_address(std::string_view text, std::uint16_t port = 0);
// Either: IPv6 first, then IPv4.
std::optional<SocketAddress> parse_ip_address(std::string_view text, std::uint16_t port = 0);

}  // namespace qtx_common
