#include "qtx_common/proxy/target.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qtx_common/proxy/error.hpp"
#include "qtx_common/socket_address.hpp"

namespace {

// An address literal as the pure code holds it.
qtx_common::SocketAddress addr(const char* text, std::uint16_t port) {
    return qtx_common::parse_ip_address(text, port).value();
}

using qtx_common::proxy::HostPort;
using qtx_common::proxy::ProxyTarget;
using qtx_common::proxy::TargetHost;

TEST(ParseProxyTarget, LiteralsGiveAddressesOtherTextsANameAndPort) {
    const struct {
        std::string text;
        ProxyTarget expected;
        HostPort host_port;
    } cases[] = {
        {"127.0.0.1:9", addr("127.0.0.1", 9), {"127.0.0.1", 9}},
        {"[::1]:9", addr("::1", 9), {"::1", 9}},
        {"[2001:db8::1]:65535", addr("2001:db8::1", 65535), {"2001:db8::1", 65535}},
        // Names go to the proxy unresolved.
        {"example.com:443", TargetHost{"example.com", 443}, {"example.com", 443}},
        {"localhost:+80", TargetHost{"localhost", 80}, {"localhost", 80}},
        // Split at the last ":"; what is not a literal stays a name.
        {"a:b:7", TargetHost{"a:b", 7}, {"a:b", 7}},
        {"1.2.3.4:+80", TargetHost{"1.2.3.4", 80}, {"1.2.3.4", 80}},
        {"01.2.3.4:80", TargetHost{"01.2.3.4", 80}, {"01.2.3.4", 80}},
        {":5", TargetHost{"", 5}, {"", 5}},
        {std::string(255, 'a') + ":1",
         TargetHost{std::string(255, 'a'), 1},
         {std::string(255, 'a'), 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto target = qtx_common::proxy::parse_proxy_target(c.text);
        ASSERT_TRUE(target.ok()) << target.error().message;
        EXPECT_EQ(target.value(), c.expected);
        EXPECT_EQ(qtx_common::proxy::proxy_target_host_port(target.value()), c.host_port);
    }
}

TEST(ParseProxyTarget, RefusesTextsWithoutAPortAndOverlongHosts) {
    const std::string format =
        "Target parse error: Target address is invalid: invalid address format";
    const std::string overlong = "Target parse error: Target address is invalid: overlong domain";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"example.com", format},
        {"", format},
        {"h:", format},
        {"h:65536", format},
        {"h:-1", format},
        {"h:8 0", format},
        {"[::1]", format},
        {std::string(256, 'a') + ":1", overlong},
        {std::string(300, 'a') + ":x", format},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto target = qtx_common::proxy::parse_proxy_target(c.text);
        ASSERT_FALSE(target.ok());
        EXPECT_EQ(target.error().message, c.error);
        EXPECT_EQ(target.error().code,
                  qtx_common::proxy::ProxyConnectError::Kind::TargetParseError);
    }
}

}  // namespace
