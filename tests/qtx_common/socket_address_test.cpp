#include "qtx_common/socket_address.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using qtx_common::SocketAddress;

TEST(SocketAddress, ReadsAndWritesAddressesAsTheSystemDoes) {
    const struct {
        std::string text;
        std::optional<std::string> written;  // none: not an address
        bool v6;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"255.255.255.255", "255.255.255.255", false},
        {"::1", "::1", true},
        {"2001:DB8:0:0::1", "2001:db8::1", true},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
        // A scope: a number, or a link-local address's interface.
        {"2001:db8::1%5", "2001:db8::1%5", true},
        {"fe80::1%4294967295", "fe80::1%4294967295", true},
        // Not addresses: octal-looking, short or long forms, names, brackets.
        {"01.2.3.4", std::nullopt, false},
        {"1.2.3", std::nullopt, false},
        {"1.2.3.4.5", std::nullopt, false},
        {"localhost", std::nullopt, false},
        {"[::1]", std::nullopt, false},
        {"", std::nullopt, false},
        {":::", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = qtx_common::parse_ip_address(c.text, 80);
        ASSERT_EQ(parsed.has_value(), c.written.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->is_v6(), c.v6);
        EXPECT_EQ(parsed->port, 80);
        EXPECT_EQ(parsed->address_text(), *c.written);
        EXPECT_EQ(parsed->to_string(), c.v6 ? "[" + *c.written + "]:80" : *c.written + ":80");
        // Each family's reader takes only its own.
        EXPECT_EQ(qtx_common::parse_ipv4_address(c.text).has_value(), !c.v6);
        EXPECT_EQ(qtx_common::parse_ipv6_address(c.text).has_value(), c.v6);
    }
}

TEST(SocketAddress, ALinkLocalScopeNamesItsInterface) {
    const unsigned loopback = ::if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    const auto named = qtx_common::parse_ipv6_address("fe80::1%lo", 9);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->scope_id, loopback);
    EXPECT_EQ(named->address_text(), "fe80::1%lo");
    // Outside link-local addresses a name is no scope; a number always is.
    EXPECT_EQ(qtx_common::parse_ipv6_address("2001:db8::1%lo")->scope_id, 0u);
    EXPECT_EQ(qtx_common::parse_ipv6_address("2001:db8::1%lo")->address_text(), "2001:db8::1");
    EXPECT_EQ(qtx_common::parse_ipv6_address("fe80::1%" + std::to_string(loopback))->address_text(),
              "fe80::1%lo");
}

TEST(SocketAddress, BuildsFromBytes) {
    const auto v4 = SocketAddress::v4({10, 0, 0, 7}, 1080);
    EXPECT_EQ(v4.to_string(), "10.0.0.7:1080");
    EXPECT_EQ(v4, qtx_common::parse_ip_address("10.0.0.7", 1080));
    EXPECT_EQ(v4.v4_bytes(), (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    EXPECT_EQ(SocketAddress::v6(loopback, 443).to_string(), "[::1]:443");
}

}  // namespace
