#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qtx_common/config/options.hpp"
#include "qtx_common/endpoint.hpp"
#include "qtx_common/ws_url.hpp"
#include "support/settings_fixture.hpp"

namespace {

namespace sc = qtx_common::socket_client;
namespace ws = qtx_common::websocket;
namespace cfg = qtx_common::config;

// The patterns as the product's configuration states them; RE2 is the oracle of the
// hand-written matchers.
const RE2& ipv4_pattern() {
    static const RE2 re(
        R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
        R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
    return re;
}
const RE2& ipv6_pattern() {
    static const RE2 re(
        R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
    return re;
}

TEST(AddressPatterns, HandWrittenMatchersAgreeWithTheRegularExpressions) {
    ASSERT_TRUE(ipv4_pattern().ok());
    ASSERT_TRUE(ipv6_pattern().ok());
    EXPECT_EQ(ipv4_pattern().pattern().size(), 175u);
    EXPECT_EQ(ipv6_pattern().pattern().size(), 99u);
    const std::string_view texts[] = {"",
                                      "1.2.3.4",
                                      "1.2.3.4:21116",
                                      "1.2.3.4:",
                                      "255.255.255.255",
                                      "256.1.1.1",
                                      "01.002.3.4",
                                      "0001.2.3.4",
                                      "1.2.3",
                                      "1.2.3.4.5",
                                      "1.2.3.4:x",
                                      "1.2.3.4:1:2",
                                      "1..3.4",
                                      " 1.2.3.4",
                                      "1.2.3.4\n",
                                      "::1",
                                      "1::1",
                                      "[1::1]:5",
                                      "[::1]:5",
                                      "[1::1]",
                                      "[1::1]:",
                                      "abc:1234",
                                      "abcd:12345",
                                      "abcde:1",
                                      "a:::b",
                                      "a::b::c",
                                      "a:b:",
                                      ":a:b",
                                      "fe80::1%eth0",
                                      "[2001:db8::1]:21116",
                                      "[2001:db8::1]:21116]:1",
                                      "[a:b]:1x",
                                      "g:1",
                                      "A:F",
                                      "a",
                                      "[a:b]:0",
                                      "[a:b]:-1",
                                      "1:2:3:4:5:6:7:8",
                                      "[a:b]]:1",
                                      "h:1",
                                      "rs.example:21116"};
    for (auto text : texts) {
        const std::string s(text);
        EXPECT_EQ(qtx_common::matches_ipv4_address_pattern(text), RE2::FullMatch(s, ipv4_pattern()))
            << "IPv4: \"" << s << '"';
        EXPECT_EQ(qtx_common::matches_ipv6_address_pattern(text), RE2::FullMatch(s, ipv6_pattern()))
            << "IPv6: \"" << s << '"';
    }
}

TEST(ReadI32, OneOptionalSignDigitsAndNoOverflow) {
    const struct {
        std::string_view text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"0", 0},
        {"21116", 21116},
        {"+7", 7},
        {"-5", -5},
        {"007", 7},
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1 ", std::nullopt},
        {" 1", std::nullopt},
        {"x", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qtx_common::read_i32(c.text), c.value) << c.text;
}

TEST(ReadPort, DigitsOfAtMost65535WithAPlusOnlyWhereAllowed) {
    const struct {
        std::string_view text;
        std::optional<std::uint16_t> digits_only;
        std::optional<std::uint16_t> with_plus;
    } cases[] = {
        {"0", 0, 0},
        {"80", 80, 80},
        {"65535", 65535, 65535},
        {"0000000000080", 80, 80},
        {"+8080", std::nullopt, 8080},
        {"65536", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"8x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qtx_common::read_port(c.text), c.digits_only) << c.text;
        EXPECT_EQ(qtx_common::read_port(c.text, /*allow_plus=*/true), c.with_plus) << c.text;
    }
}

TEST(WithDefaultPort, AddsThePortOnlyWhereNoneIsWritten) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ":21116"},
        {"1.2.3.4", "1.2.3.4:21116"},
        {"rs.example", "rs.example:21116"},
        {"1.2.3.4:5", "1.2.3.4:5"},
        {"rs.example:5", "rs.example:5"},
        {"1::1", "[1::1]:21116"},
        // A host of hexadecimal letters with a short port reads as a bare IPv6 literal.
        {"abc:1234", "[abc:1234]:21116"},
        {"abc:12345", "abc:12345"},
        // "::1" does not match the pattern (it begins with a colon) but holds one.
        {"::1", "::1"},
        {"[::1]", "[::1]"},
        {"[1::1]", "[1::1]"},
        {"[1::1]:5", "[1::1]:5"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sc::with_default_port(in), out) << in;
}

TEST(OffsetEndpointPort, MovesAReadablePositivePortAndLeavesTheRest) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::string_view in;
        std::int32_t delta;
        std::string_view out;
    } cases[] = {
        {"rs.example:21116", -1, "rs.example:21115"},
        {"[2001:db8::1]:21116", -1, "[2001:db8::1]:21115"},
        {"h:1", -1, "h:0"},
        {"h:70000", -1, "h:69999"},
        {"h:+5", 1, "h:6"},
        {"fe80::1%eth0", -1, "fe80::1%eth0"},
        {"h:0", -1, "h:0"},
        {"h:-5", -1, "h:-5"},
        {"h:x", -1, "h:x"},
        {"h", -1, "h"},
        {"h:", -1, "h:"},
        {"h:1:2", -1, "h:1:2"},
        {"1::1", -1, "1::1"},
        {"[::1]:21116", -1, "[::1]:21116"},
        {"h:2147483648", -1, "h:2147483648"},
        // The sum wraps as 32-bit two's complement.
        {"h:2147483647", 1, "h:-2147483648"},
        {"[a:b]:2147483647", kMax, "[a:b]:-2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sc::offset_endpoint_port(c.in, c.delta), c.out) << c.in << " " << c.delta;
}

TEST(SplitEndpointPort, GivesHostAndPositivePort) {
    using Split = std::optional<std::pair<std::string, std::int32_t>>;
    const std::pair<std::string_view, Split> cases[] = {
        {"rs.example:21116", Split({"rs.example", 21116})},
        {"1.2.3.4:+9", Split({"1.2.3.4", 9})},
        {"[2001:db8::1]:21116", Split({"[2001:db8::1]", 21116})},
        {"h:2147483647", Split({"h", 2147483647})},
        {"", std::nullopt},
        {"h", std::nullopt},
        {"h:0", std::nullopt},
        {"h:-1", std::nullopt},
        {"h:x", std::nullopt},
        {"h:1:2", std::nullopt},
        {"1::1", std::nullopt},
        {"abc:1234", std::nullopt},
        {"[::1]:21116", std::nullopt},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sc::split_endpoint_port(in), out) << in;
}

class EndpointToWsUrlTest : public settings_test::SettingsTest {};

TEST_F(EndpointToWsUrlTest, ConvertsOnlyWithTheOptionExactlyY) {
    const std::string_view targets[] = {"1.2.3.4:21116", "rs.example:21116", "h:5", ""};
    for (const char* value : {"y", "N", ""}) {
        cfg::set_option("allow-websocket", value);
        for (auto target : targets)
            EXPECT_EQ(ws::endpoint_to_ws_url(target), target) << value;
    }
}

TEST_F(EndpointToWsUrlTest, FollowsThePortLayoutOfTheServers) {
    cfg::set_option("allow-websocket", "Y");
    const struct {
        std::string_view custom_server;
        std::string_view api_server;
        std::string_view target;
        std::string_view url;
    } cases[] = {
        {"", "", "1.2.3.4:21116", "ws://1.2.3.4:21118"},
        {"", "", "1.2.3.4:21115", "ws://1.2.3.4:21118"},
        {"", "", "1.2.3.4:21117", "ws://1.2.3.4:21119"},
        {"", "", "rs.example:21116", "ws://rs.example/ws/id"},
        {"", "", "rs.example:21115", "ws://rs.example/ws/id"},
        {"", "https://api.example", "rs.example:21116", "wss://rs.example/ws/id"},
        {"", "HTTPS://api.example", "rs.example:21116", "ws://rs.example/ws/id"},
        {"", "http://api.example", "rs.example:21116", "ws://rs.example/ws/id"},
        {"", "https://api.example", "relay.example:21117", "wss://relay.example/ws/relay"},
        {"", "", "relay.example:5", "ws://relay.example/ws/relay"},
        {"", "", "[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
        {"", "", "[::1]:21116", "[::1]:21116"},
        {"", "", "::1", "::1"},
        {"", "", "abc:1234", "abc:1234"},
        {"", "", "rs.example", "rs.example"},
        {"", "", "rs.example:0", "rs.example:0"},
        {"", "", "rs.example:-3", "rs.example:-3"},
        {"", "", "rs.example:x", "rs.example:x"},
        {"", "", "", ""},
        {"", "", "ws://x", "ws://x"},
        {"", "", "wss://x:1", "wss://x:1"},
        {"", "", "h:2147483647", "ws://h/ws/relay"},
        {"", "", "1.2.3.4:2147483647", "ws://1.2.3.4:-2147483647"},
        // A custom server's port is the rendezvous port.
        {"my.example:30000", "", "1.2.3.4:30000", "ws://1.2.3.4:30002"},
        {"my.example:30000", "", "1.2.3.4:29999", "ws://1.2.3.4:30002"},
        {"my.example:30000", "", "1.2.3.4:21116", "ws://1.2.3.4:21118"},
        {"my.example:30000", "", "my.example:30000", "ws://my.example/ws/id"},
        {"my.example:30000", "", "rs.example:21116", "ws://rs.example/ws/relay"},
        // Without a readable port the default one counts.
        {"my.example", "", "1.2.3.4:21115", "ws://1.2.3.4:21118"},
    };
    for (const auto& c : cases) {
        cfg::set_option("custom-rendezvous-server", std::string(c.custom_server));
        cfg::set_option("api-server", std::string(c.api_server));
        EXPECT_EQ(ws::endpoint_to_ws_url(c.target), c.url)
            << c.target << " custom " << c.custom_server << " api " << c.api_server;
    }
}

TEST(IsWsUrl, ExactLowerCaseSchemesWithBothSlashes) {
    const std::pair<std::string_view, bool> cases[] = {
        {"ws://", true},   {"wss://", true}, {"ws://h", true}, {"WS://h", false},
        {"wss:/x", false}, {"ws:/", false},  {"", false},      {"http://h", false},
    };
    for (const auto& [text, is] : cases)
        EXPECT_EQ(ws::is_ws_url(text), is) << text;
}

TEST(ParseWsUrl, ReadsThePartsOfTheUpgrade) {
    const struct {
        std::string_view url;
        std::string_view scheme, user_info, host, host_name, authority, target;
        std::uint16_t port;
    } cases[] = {
        {"ws://1.2.3.4:21118", "ws", "", "1.2.3.4", "1.2.3.4", "1.2.3.4:21118", "/", 21118},
        {"wss://rs.example/ws/id", "wss", "", "rs.example", "rs.example", "rs.example", "/ws/id",
         443},
        {"ws://rs.example/ws/relay?a=1&b", "ws", "", "rs.example", "rs.example", "rs.example",
         "/ws/relay?a=1&b", 80},
        {"ws://h?q", "ws", "", "h", "h", "h", "/?q", 80},
        {"WSS://u:p@[::1]:9/x", "wss", "u:p", "[::1]", "::1", "[::1]:9", "/x", 9},
        {"ws://h:/x", "ws", "", "h", "h", "h", "/x", 80},
        {"http://h", "http", "", "h", "h", "h", "/", 0},
    };
    for (const auto& c : cases) {
        auto url = ws::parse_ws_url(c.url);
        ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message;
        EXPECT_EQ(url->scheme, c.scheme) << c.url;
        EXPECT_EQ(url->user_info, c.user_info) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->host_name(), c.host_name) << c.url;
        EXPECT_EQ(url->authority(), c.authority) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
        EXPECT_EQ(url->port_or_default(), c.port) << c.url;
        auto again = ws::parse_ws_url(url->to_string());
        ASSERT_TRUE(again.ok()) << url->to_string();
        EXPECT_EQ(*again, *url) << c.url;
    }
}

TEST(ParseWsUrl, RefusesUnusableUrls) {
    const std::string_view urls[] = {
        "",           "ws:/h",       "ws://",        "ws:///x",  "ws://u@",    "ws://:80",
        "://h",       "1ws://h",     "ws://h:65536", "ws://h:x", "ws://h:-1",  "ws://[::1",
        "ws://[]:1",  "ws://[::1]x", "ws://[g::1]",  "ws://h h", "ws://h/a b", "ws://h/#f",
        "ws://h/%zz", "ws://h\r\n",  "ws://a@b@h",
    };
    for (auto url : urls)
        EXPECT_FALSE(ws::parse_ws_url(url).ok()) << url;
}

}  // namespace
