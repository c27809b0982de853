#include "qtx_common/proxy/server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/platform.hpp"
#include "qtx_common/socket_address.hpp"
#include "support/log_capture.hpp"

namespace {

// An address literal as the pure code holds it.
qtx_common::SocketAddress addr(const char* text, std::uint16_t port) {
    return qtx_common::parse_ip_address(text, port).value();
}

using qtx_common::proxy::ProxyCredentials;
using qtx_common::proxy::ProxyKind;
using qtx_common::proxy::ProxyServer;

struct UrlCase {
    std::string url;
    ProxyKind kind;
    std::string host;                                      // Http, Https
    std::optional<qtx_common::SocketAddress> socket_addr;  // Socks5
    std::string host_text;
    std::string address_text;
};

TEST(ParseProxyUrl, ReadsEachKindWithItsTexts) {
    const std::vector<UrlCase> cases = {
        // No URL at all: taken as socks5:// + text.
        {"127.0.0.1:1080", ProxyKind::Socks5, "", addr("127.0.0.1", 1080), "127.0.0.1",
         "127.0.0.1:1080"},
        {"localhost", ProxyKind::Socks5, "", addr("127.0.0.1", 1080), "127.0.0.1",
         "127.0.0.1:1080"},
        {"socks5://127.0.0.1", ProxyKind::Socks5, "", addr("127.0.0.1", 1080), "127.0.0.1",
         "127.0.0.1:1080"},
        {"SOCKS5://[::1]:1081", ProxyKind::Socks5, "", addr("::1", 1081), "::1", "[::1]:1081"},
        {"socks5://localhost:9", ProxyKind::Socks5, "", addr("127.0.0.1", 9), "127.0.0.1",
         "127.0.0.1:9"},
        // The scheme and domain are lower-cased, the default port dropped.
        {"HTTP://H:80", ProxyKind::Http, "h", std::nullopt, "h", "h:80"},
        {"http://h:443", ProxyKind::Http, "h:443", std::nullopt, "h", "h:443"},
        {"https://Proxy.Example", ProxyKind::Https, "proxy.example", std::nullopt, "proxy.example",
         "proxy.example:443"},
        {"https://h:443/", ProxyKind::Https, "h", std::nullopt, "h", "h:443"},
        {"http://10.0.0.1:3128", ProxyKind::Http, "10.0.0.1:3128", std::nullopt, "10.0.0.1",
         "10.0.0.1:3128"},
        // A bracketed IPv6 host: the address inside the brackets names the server.
        {"http://[::1]:3128", ProxyKind::Http, "[::1]:3128", std::nullopt, "::1", "[::1]:3128"},
        {"https://[::1]", ProxyKind::Https, "[::1]", std::nullopt, "::1", "[::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = qtx_common::proxy::parse_proxy_url(c.url, 1234);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        const ProxyServer& proxy = parsed.value();
        EXPECT_EQ(proxy.kind, c.kind);
        EXPECT_EQ(proxy.timeout_ms, 1234u);
        EXPECT_FALSE(proxy.credentials);
        if (c.socket_addr) {
            EXPECT_EQ(proxy.socket_addr, *c.socket_addr);
        } else {
            EXPECT_EQ(proxy.host, c.host);
        }
        EXPECT_EQ(qtx_common::proxy::proxy_host_text(proxy), c.host_text);
        EXPECT_EQ(qtx_common::proxy::proxy_address_text(proxy), c.address_text);
    }
}

TEST(ParseProxyUrl, FailuresGiveTheirErrorTexts) {
    const struct {
        const char* url;
        const char* text;
    } cases[] = {
        // A name and a port read as a scheme and a path: no host.
        {"proxy.example:3128", "The url is error: proxy.example:3128"},
        {"Proxy.Example:3128", "The url is error: proxy.example:3128"},
        {"ftp://h", "The url is error: ftp"},
        {"ws://u:secret@h", "The url is error: ws"},
        // The user-info never reaches the text, with a host or without.
        {"user:pw@h:3128", "The url is error: user:h:3128"},
        {"a:b:c@d@h", "The url is error: a:h"},
        // What the second reading, as "socks5://" + text, refuses.
        {"127.0.0.1:99999", "The url parse error: invalid port number"},
        {"[::1", "The url parse error: invalid IPv6 address"},
        {"a b", "The url parse error: invalid domain character"},
        {"socks5://", "The url parse error: empty host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = qtx_common::proxy::parse_proxy_url(c.url, 0);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, c.text);
    }
}

TEST(ParseProxyUrl, NoErrorTextOrDebugFormHoldsThePassword) {
    for (const char* url :
         {"ftp://u:s3cr3t@h", "ws://u:s3cr3t@h:1", "u:s3cr3t@h:3128", "u:s3cr3t@h@k:1",
          "proxy:s3cr3t@[::1", "foo:s3cr3t@h/x?y#z", "socks5://u:s3cr3t@no-such-host.invalid",
          "http://u:s3cr3t@no-such-host.invalid:1"}) {
        SCOPED_TRACE(url);
        auto parsed = qtx_common::proxy::parse_proxy_url(url, 0);
        std::string texts;
        if (parsed.ok()) {
            auto address = qtx_common::proxy::resolve_proxy_address(parsed.value());
            ASSERT_FALSE(address.ok());
            texts = address.error().message + address.error().detail;
        } else {
            texts = parsed.error().message + parsed.error().detail;
        }
        EXPECT_EQ(texts.find("s3cr3t"), std::string::npos) << texts;
    }
}

TEST(ParseProxyUrl, AFailedSocks5LookupIsAnIoError) {
    auto parsed = qtx_common::proxy::parse_proxy_url("socks5://no-such-host.invalid:1", 0);
    ASSERT_FALSE(parsed.ok());
    // An I/O error keeps the lookup's own code.
    EXPECT_NE(parsed.error().code.category(),
              make_error_code(qtx_common::proxy::ProxyConnectError::Kind::IoError).category());
    EXPECT_TRUE(parsed.error().message.starts_with("IO Error: ")) << parsed.error().message;
    EXPECT_TRUE(parsed.error().detail.starts_with("IoError(")) << parsed.error().detail;
}

TEST(ParseProxyUrl, CredentialsComeOnlyWithANonEmptyPasswordAndAreDecoded) {
    const struct {
        const char* url;
        std::optional<ProxyCredentials> credentials;
    } cases[] = {
        {"http://u:p@h:3128", ProxyCredentials{"u", "p"}},
        {"https://u:p@h", ProxyCredentials{"u", "p"}},
        {"socks5://u:p@127.0.0.1:1", ProxyCredentials{"u", "p"}},
        {"http://us%40er:p%3Aw%25@h", ProxyCredentials{"us@er", "p:w%"}},
        {"http://:p@h", ProxyCredentials{"", "p"}},
        {"http://u@h", std::nullopt},
        {"http://u:@h", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = qtx_common::proxy::parse_proxy_url(c.url, 0);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed->credentials, c.credentials);
    }
}

TEST(ProxyServer, SetCredentialsReplacesEarlierOnes) {
    auto parsed = qtx_common::proxy::parse_proxy_url("http://u:p@h", 0);
    ASSERT_TRUE(parsed.ok());
    parsed->set_credentials("name", "word");
    EXPECT_EQ(parsed->credentials, (ProxyCredentials{"name", "word"}));
}

TEST(UrlWithoutUserinfo, DropsUserNameAndPassword) {
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"http://u:p@h:1/x", "http://h:1/x"}, {"http://u@h", "http://h"},
        {"http://h/a@b", "http://h/a@b"},     {"socks5://a@b@h", "socks5://h"},
        {"user:pw@h:3128", "user:h:3128"},    {"proxy.example:3128", "proxy.example:3128"},
        {"no-scheme", "no-scheme"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qtx_common::proxy::url_without_userinfo(c.url), c.expected) << c.url;
    }
}

TEST(ParseHostPort, ReadsThePortOrUsesTheDefault) {
    const struct {
        const char* text;
        qtx_common::SocketAddress expected;
    } cases[] = {
        {"127.0.0.1:+8080", addr("127.0.0.1", 8080)},
        {"127.0.0.1:8080", addr("127.0.0.1", 8080)},
        {"127.0.0.1:", addr("127.0.0.1", 80)},
        {"127.0.0.1:99999", addr("127.0.0.1", 80)},
        {"127.0.0.1:-1", addr("127.0.0.1", 80)},
        {"127.0.0.1:8x", addr("127.0.0.1", 80)},
        {"127.0.0.1", addr("127.0.0.1", 80)},
        {"localhost:+8080", addr("127.0.0.1", 8080)},
        {"[::1]:3128", addr("::1", 3128)},
        {"[::1]", addr("::1", 80)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = qtx_common::proxy::parse_host_port(c.text, 80);
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(found.value(), c.expected);
    }
    auto missing = qtx_common::proxy::parse_host_port("no-such-host.invalid:1", 80);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message.starts_with("IO Error: ")) << missing.error().message;
    EXPECT_TRUE(missing.error().detail.starts_with("IoError(")) << missing.error().detail;
}

class ResolveProxyAddress : public ::testing::Test {
protected:
    void SetUp() override {
        qtx_common::log::install(&test_support::capture_sink, qtx_common::log::Level::Trace);
        test_support::clear_log();
    }
    void TearDown() override { qtx_common::log::install(nullptr, qtx_common::log::Level::Off); }
};

TEST_F(ResolveProxyAddress, LooksUpHttpHostsAndLogsOnce) {
    const struct {
        const char* url;
        qtx_common::SocketAddress expected;
    } cases[] = {
        {"http://127.0.0.1", addr("127.0.0.1", 80)},
        {"https://localhost", addr("127.0.0.1", 443)},
        {"http://[::1]:3128", addr("::1", 3128)},
        {"socks5://127.0.0.1:5", addr("127.0.0.1", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        test_support::clear_log();
        auto proxy = qtx_common::proxy::parse_proxy_url(c.url, 0);
        ASSERT_TRUE(proxy.ok());
        auto address = qtx_common::proxy::resolve_proxy_address(proxy.value());
        ASSERT_TRUE(address.ok()) << address.error().message;
        EXPECT_EQ(address.value(), c.expected);
        const auto records = test_support::logged();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, qtx_common::log::Level::Trace);
        EXPECT_EQ(records[0].target, "qtx_common::proxy");
        EXPECT_EQ(records[0].message, "Resolving socket address");
    }
}

}  // namespace

namespace {

// The system resolver replaced for one test.
class WithHostLookup : public ::testing::Test {
protected:
    void TearDown() override { qtx_common::platform::testing::reset_host_lookup(); }

    // Answers every name with answer and counts the lookups.
    void answer(qtx_common::Result<std::vector<qtx_common::SocketAddress>> answer) {
        qtx_common::platform::testing::set_host_lookup(
            [this, answer](const std::string& host, std::uint16_t port) {
                asked.push_back(host + " " + std::to_string(port));
                return answer;
            });
    }

    std::vector<std::string> asked;
};

TEST_F(WithHostLookup, NamesGoToTheResolverAndTheFirstAnswerIsTaken) {
    answer(std::vector{addr("192.0.2.7", 3128), addr("2001:db8::7", 3128)});
    auto found = qtx_common::proxy::parse_host_port("proxy.test:3128", 80);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value(), addr("192.0.2.7", 3128));
    auto socks = qtx_common::proxy::parse_proxy_url("socks5://proxy.test", 0);
    ASSERT_TRUE(socks.ok()) << socks.error().message;
    EXPECT_EQ(socks->socket_addr, addr("192.0.2.7", 3128));
    // Literals are never looked up.
    EXPECT_TRUE(qtx_common::proxy::parse_host_port("[::1]:1", 80).ok());
    EXPECT_EQ(asked, (std::vector<std::string>{"proxy.test 3128", "proxy.test 1080"}));
}

TEST_F(WithHostLookup, AnEmptyAnswerAndAFailureGiveTheirProxyErrors) {
    answer(std::vector<qtx_common::SocketAddress>{});
    auto none = qtx_common::proxy::parse_host_port("proxy.test:3128", 80);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "The proxy address resolution failed: proxy.test:3128");
    auto socks = qtx_common::proxy::parse_proxy_url("socks5://proxy.test", 0);
    ASSERT_FALSE(socks.ok());
    EXPECT_EQ(socks.error().message, "The url parse error: empty host");

    answer(qtx_common::make_error(
        "failed to lookup address information: Temporary failure in name resolution",
        make_error_code(qtx_common::platform::LookupErrc::try_again)));
    auto failed = qtx_common::proxy::parse_host_port("proxy.test", 80);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "IO Error: failed to lookup address information: Temporary failure in name "
              "resolution");
    EXPECT_EQ(failed.error().code, qtx_common::platform::LookupErrc::try_again);
    EXPECT_TRUE(failed.error().detail.starts_with("IoError(Custom { category: \"host lookup\""))
        << failed.error().detail;
}

TEST(LookupHost, TheSystemResolverAnswersForLocalhostAndFailsForAnInvalidName) {
    auto found = qtx_common::platform::lookup_host("localhost", 7);
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().port, 7);
    auto missing = qtx_common::platform::lookup_host("no-such-host.invalid", 7);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message.starts_with("failed to lookup address information: "))
        << missing.error().message;
}

}  // namespace
