#include "qtx_common/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

namespace qtx_common {

namespace {

// The longest text before a scope that can be an address, as the system's readers allow.
constexpr std::size_t kMaxV6Text = INET6_ADDRSTRLEN + 1 + IF_NAMESIZE;

bool is_link_local(const std::array<std::uint8_t, 16>& b) {
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

}  // namespace

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    SocketAddress out;
    std::copy(address.begin(), address.end(), out.bytes.begin());
    out.port = port;
    return out;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                                std::uint32_t scope_id) {
    return SocketAddress{Family::v6, address, port, scope_id};
}

std::array<std::uint8_t, 4> SocketAddress::v4_bytes() const {
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::string SocketAddress::address_text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (!is_v6()) {
        ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    std::string out = text;
    if (scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        out += '%';
        if (is_link_local(bytes) && ::if_indextoname(scope_id, name) != nullptr)
            out += name;
        else
            out += std::to_string(scope_id);
    }
    return out;
}

std::string SocketAddress::to_string() const {
    if (is_v6()) return "[" + address_text() + "]:" + std::to_string(port);
    return address_text() + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_ipv4_address(std::string_view text, std::uint16_t port) {
    // Up to a NUL, as a C string ends.
    const std::string c_text(text.substr(0, text.find('\0')));
    std::array<std::uint8_t, 4> address{};
    if (::inet_pton(AF_INET, c_text.c_str(), address.data()) != 1) return std::nullopt;
    return SocketAddress::v4(address, port);
}

std::optional<SocketAddress> parse_ipv6_address(std::string_view text, std::uint16_t port) {
    const std::string c_text(text.substr(0, text.find('\0')));
    const auto percent = c_text.find('%');
    const std::string address_part = c_text.substr(0, percent);
    if (percent != std::string::npos && percent > kMaxV6Text) return std::nullopt;
    std::array<std::uint8_t, 16> address{};
    if (::inet_pton(AF_INET6, address_part.c_str(), address.data()) != 1) return std::nullopt;
    std::uint32_t scope_id = 0;
    if (percent != std::string::npos) {
        const std::string scope = c_text.substr(percent + 1);
        if (is_link_local(address)) scope_id = ::if_nametoindex(scope.c_str());
        // Else a number, read as far as it goes, as atoi does.
        if (scope_id == 0)
            scope_id = static_cast<std::uint32_t>(
                static_cast<int>(std::strtol(scope.c_str(), nullptr, 10)));
    }
    return SocketAddress::v6(address, port, scope_id);
}

std::optional<SocketAddress> parse_ip_address(std::string_view text, std::uint16_t port) {
    if (auto v6 = parse_ipv6_address(text, port)) return v6;
    return parse_ipv4_address(text, port);
}

}  // namespace qtx_common
