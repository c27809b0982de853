#include "qtx_common/proxy/socks5.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qtx_common/socket_address.hpp"

namespace {

// An address literal as the pure code holds it.
qtx_common::SocketAddress addr(const char* text, std::uint16_t port) {
    return qtx_common::parse_ip_address(text, port).value();
}

using qtx_common::proxy::ProxyTarget;
using qtx_common::proxy::Socks5Errc;
using qtx_common::proxy::Socks5Method;
using qtx_common::proxy::Socks5Reply;
using qtx_common::proxy::TargetHost;
using Bytes = std::vector<std::uint8_t>;

TEST(Socks5Greeting, OffersUserPasswordOnlyWithCredentials) {
    EXPECT_EQ(qtx_common::proxy::socks5_greeting(false), (Bytes{5, 1, 0}));
    EXPECT_EQ(qtx_common::proxy::socks5_greeting(true), (Bytes{5, 2, 0, 2}));
}

TEST(Socks5MethodReply, AcceptsOnlyAnOfferedMethod) {
    const struct {
        Bytes reply;
        bool offered_password;
        std::optional<Socks5Method> method;
        Socks5Errc error;
    } cases[] = {
        {{5, 0}, false, Socks5Method::NoAuth, {}},
        {{5, 0}, true, Socks5Method::NoAuth, {}},
        {{5, 2}, true, Socks5Method::UserPassword, {}},
        {{5, 2}, false, std::nullopt, Socks5Errc::unexpected_method},
        {{5, 1}, true, std::nullopt, Socks5Errc::unexpected_method},
        {{5, 0xff}, false, std::nullopt, Socks5Errc::no_acceptable_method},
        {{4, 0}, false, std::nullopt, Socks5Errc::wrong_version},
        {{5}, false, std::nullopt, Socks5Errc::wrong_version},
    };
    for (const auto& c : cases) {
        auto method = qtx_common::proxy::socks5_check_method_reply(c.reply, c.offered_password);
        if (c.method) {
            ASSERT_TRUE(method.ok()) << method.error().message;
            EXPECT_EQ(method.value(), *c.method);
        } else {
            ASSERT_FALSE(method.ok());
            EXPECT_EQ(method.error().code, c.error);
            EXPECT_EQ(method.error().message, method.error().code.message());
        }
    }
    auto refused = qtx_common::proxy::socks5_check_method_reply(Bytes{5, 0xff}, false);
    EXPECT_EQ(refused.error().message, "SOCKS5 proxy: no acceptable authentication method");
}

TEST(Socks5Auth, RequestBytesAndLengthRules) {
    auto request = qtx_common::proxy::socks5_auth_request("u", "pw");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request.value(), (Bytes{1, 1, 'u', 2, 'p', 'w'}));

    const std::string longest(255, 'x');
    auto widest = qtx_common::proxy::socks5_auth_request(longest, longest);
    ASSERT_TRUE(widest.ok());
    EXPECT_EQ(widest.value().size(), 3u + 255 + 255);

    const std::string too_long(256, 'x');
    for (const auto& [user, password] : {std::pair<std::string, std::string>{"", "p"},
                                         {"u", ""},
                                         {too_long, "p"},
                                         {"u", too_long}}) {
        auto refused = qtx_common::proxy::socks5_auth_request(user, password);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, Socks5Errc::bad_credentials_length);
        EXPECT_EQ(refused.error().code, std::errc::invalid_argument);
    }
}

TEST(Socks5Auth, ReplyStatusZeroPasses) {
    EXPECT_TRUE(qtx_common::proxy::socks5_check_auth_reply(Bytes{1, 0}).ok());
    const struct {
        Bytes reply;
        Socks5Errc error;
    } cases[] = {
        {{1, 1}, Socks5Errc::auth_refused},
        {{1, 0xff}, Socks5Errc::auth_refused},
        {{5, 0}, Socks5Errc::wrong_version},
        {{1}, Socks5Errc::wrong_version},
    };
    for (const auto& c : cases) {
        auto status = qtx_common::proxy::socks5_check_auth_reply(c.reply);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, c.error);
    }
}

TEST(Socks5ConnectRequest, EachAddressType) {
    const struct {
        ProxyTarget target;
        Bytes expected;
    } cases[] = {
        {addr("127.0.0.1", 9), {5, 1, 0, 1, 127, 0, 0, 1, 0, 9}},
        {addr("::1", 0x1f90),
         {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}},
        {TargetHost{"ab.c", 443}, {5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 1, 0xbb}},
        {TargetHost{"", 1}, {5, 1, 0, 3, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        auto request = qtx_common::proxy::socks5_connect_request(c.target);
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(request.value(), c.expected);
    }
    auto overlong = qtx_common::proxy::socks5_connect_request(TargetHost{std::string(256, 'a'), 1});
    ASSERT_FALSE(overlong.ok());
    EXPECT_EQ(overlong.error().code, Socks5Errc::overlong_domain);
}

TEST(Socks5ConnectReply, ReadsExactlyTheReplyOfEachAddressType) {
    const struct {
        Bytes reply;
        ProxyTarget bound;
    } cases[] = {
        {{5, 0, 0, 1, 10, 0, 0, 2, 0x04, 0x38}, addr("10.0.0.2", 1080)},
        {{5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
         addr("2001:db8::1", 80)},
        {{5, 0, 0, 3, 3, 'a', '.', 'b', 0, 1}, TargetHost{"a.b", 1}},
        {{5, 0, 0, 3, 0, 0, 0}, TargetHost{"", 0}},
    };
    for (const auto& c : cases) {
        // Every prefix asks for no byte past the reply; the target's bytes after it stay.
        for (std::size_t n = 0; n < c.reply.size(); ++n) {
            const auto part =
                qtx_common::proxy::read_socks5_connect_reply(std::span(c.reply).first(n));
            ASSERT_TRUE(part.needs_more()) << n;
            EXPECT_GE(part.need, 1u);
            EXPECT_LE(n + part.need, c.reply.size()) << n;
        }
        Bytes with_data = c.reply;
        with_data.insert(with_data.end(), {'H', 'I'});
        const auto read = qtx_common::proxy::read_socks5_connect_reply(with_data);
        ASSERT_TRUE(read.done());
        EXPECT_EQ(read.length, c.reply.size());
        EXPECT_EQ(read.reply.reply, 0);
        EXPECT_EQ(read.reply.bound, c.bound);
        EXPECT_EQ(qtx_common::proxy::encode_socks5_connect_reply(read.reply), c.reply);
    }
}

TEST(Socks5ConnectReply, EachReplyCodeAndFaultHasItsError) {
    const struct {
        Bytes reply;
        Socks5Errc error;
        const char* text;
    } cases[] = {
        {{5, 1}, Socks5Errc::general_failure, "SOCKS5 proxy: general server failure"},
        {{5, 2},
         Socks5Errc::not_allowed_by_ruleset,
         "SOCKS5 proxy: connection not allowed by ruleset"},
        {{5, 3}, Socks5Errc::network_unreachable, "SOCKS5 proxy: network unreachable"},
        {{5, 4}, Socks5Errc::host_unreachable, "SOCKS5 proxy: host unreachable"},
        {{5, 5}, Socks5Errc::connection_refused, "SOCKS5 proxy: connection refused"},
        {{5, 6}, Socks5Errc::ttl_expired, "SOCKS5 proxy: TTL expired"},
        {{5, 7}, Socks5Errc::command_not_supported, "SOCKS5 proxy: command not supported"},
        {{5, 8},
         Socks5Errc::address_type_not_supported,
         "SOCKS5 proxy: address type not supported"},
        {{5, 9}, Socks5Errc::unknown_reply_code, "SOCKS5 proxy: unknown reply code"},
        {{5, 0xff}, Socks5Errc::unknown_reply_code, "SOCKS5 proxy: unknown reply code"},
        {{4}, Socks5Errc::wrong_version, "SOCKS5 proxy: wrong protocol version in reply"},
        {{5, 0, 0, 2},
         Socks5Errc::unknown_address_type,
         "SOCKS5 proxy: unknown address type in reply"},
    };
    for (const auto& c : cases) {
        const auto read = qtx_common::proxy::read_socks5_connect_reply(c.reply);
        ASSERT_TRUE(read.failed()) << c.text;
        EXPECT_EQ(read.error.code, c.error);
        EXPECT_EQ(read.error.message, c.text);
    }
    // Reply codes with a generic meaning compare equal to it.
    EXPECT_EQ(qtx_common::proxy::make_error_code(Socks5Errc::connection_refused),
              std::errc::connection_refused);
    EXPECT_EQ(qtx_common::proxy::make_error_code(Socks5Errc::host_unreachable).category().name(),
              std::string("socks5"));
}

TEST(Socks5ConnectReply, KeepsTheReservedByteAsSent) {
    const Bytes reply{5, 0, 7, 1, 1, 2, 3, 4, 0, 5};
    const auto read = qtx_common::proxy::read_socks5_connect_reply(reply);
    ASSERT_TRUE(read.done());
    EXPECT_EQ(read.reply.reserved, 7);
    EXPECT_EQ(qtx_common::proxy::encode_socks5_connect_reply(read.reply), reply);
}

}  // namespace
