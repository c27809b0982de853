#include "qtx_common/proxy/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace px = qtx_common::proxy;
using px::HostKind;
using px::UrlParseErrorKind;

struct Parsed {
    std::string_view input;
    std::string_view href;
    std::string_view scheme;
    std::optional<std::string_view> host;
    HostKind host_kind;
    std::optional<std::uint16_t> port;
    std::string_view username = "";
    std::string_view password = "";
};

constexpr std::optional<std::string_view> kNoHost;
constexpr std::optional<std::uint16_t> kNoPort;

TEST(ParseUrl, ReadsAndNormalisesUrls) {
    const Parsed cases[] = {
        // Outside the special schemes only a bracketed host is read as an address.
        {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", "socks5", "127.0.0.1",
         HostKind::Opaque, 1080},
        {"socks5://0x7f.1", "socks5://0x7f.1", "socks5", "0x7f.1", HostKind::Opaque, kNoPort},
        {"socks5://h:1080", "socks5://h:1080", "socks5", "h", HostKind::Opaque, 1080},
        {"socks5://[::1]:1", "socks5://[::1]:1", "socks5", "[::1]", HostKind::Ipv6, 1},
        {"socks5://Host.EXAMPLE", "socks5://Host.EXAMPLE", "socks5", "Host.EXAMPLE",
         HostKind::Opaque, kNoPort},
        {"socks5://", "socks5://", "socks5", "", HostKind::Empty, kNoPort},
        // A name and a port read as a scheme and an opaque path.
        {"proxy.example:3128", "proxy.example:3128", "proxy.example", kNoHost, HostKind::Empty,
         kNoPort},
        {"ftp://h", "ftp://h/", "ftp", "h", HostKind::Domain, kNoPort},
        {"HTTP://H:80", "http://h/", "http", "h", HostKind::Domain, kNoPort},
        {"http://h:443", "http://h:443/", "http", "h", HostKind::Domain, 443},
        {"https://h:443/", "https://h/", "https", "h", HostKind::Domain, kNoPort},
        {"wss://h:443", "wss://h/", "wss", "h", HostKind::Domain, kNoPort},
        {"ws://h:80", "ws://h/", "ws", "h", HostKind::Domain, kNoPort},
        {"ftp://h:21", "ftp://h/", "ftp", "h", HostKind::Domain, kNoPort},
        {"http://h:0080", "http://h/", "http", "h", HostKind::Domain, kNoPort},
        {"http://h:0", "http://h:0/", "http", "h", HostKind::Domain, 0},
        {"http://h:65535", "http://h:65535/", "http", "h", HostKind::Domain, 65535},
        {"http://h:/", "http://h/", "http", "h", HostKind::Domain, kNoPort},
        {"http://[::1]:3128", "http://[::1]:3128/", "http", "[::1]", HostKind::Ipv6, 3128},
        // IPv6: compression of the first longest zero run, embedded IPv4.
        {"http://[0:0::1]", "http://[::1]/", "http", "[::1]", HostKind::Ipv6, kNoPort},
        {"http://[0:0:0:0:0:0:0:0]", "http://[::]/", "http", "[::]", HostKind::Ipv6, kNoPort},
        {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/", "http", "[1:0:0:2::3]", HostKind::Ipv6,
         kNoPort},
        {"http://[1:0:0:1:0:0:1:1]", "http://[1::1:0:0:1:1]/", "http", "[1::1:0:0:1:1]",
         HostKind::Ipv6, kNoPort},
        {"http://[0:1:0:1:0:1:0:1]", "http://[0:1:0:1:0:1:0:1]/", "http", "[0:1:0:1:0:1:0:1]",
         HostKind::Ipv6, kNoPort},
        {"http://[A:B:C:D:E:F:0:0]", "http://[a:b:c:d:e:f::]/", "http", "[a:b:c:d:e:f::]",
         HostKind::Ipv6, kNoPort},
        {"http://[1:2:3:4:5:6:7::]", "http://[1:2:3:4:5:6:7:0]/", "http", "[1:2:3:4:5:6:7:0]",
         HostKind::Ipv6, kNoPort},
        {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]/", "http", "[::ffff:102:304]",
         HostKind::Ipv6, kNoPort},
        {"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]/", "http",
         "[1:2:3:4:5:6:102:304]", HostKind::Ipv6, kNoPort},
        // IPv4 number forms.
        {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", HostKind::Ipv4, kNoPort},
        {"http://0x7f.0.0.0x1", "http://127.0.0.1/", "http", "127.0.0.1", HostKind::Ipv4, kNoPort},
        {"http://1.0x2.077.4", "http://1.2.63.4/", "http", "1.2.63.4", HostKind::Ipv4, kNoPort},
        {"http://4294967295", "http://255.255.255.255/", "http", "255.255.255.255", HostKind::Ipv4,
         kNoPort},
        {"http://1.2.65535", "http://1.2.255.255/", "http", "1.2.255.255", HostKind::Ipv4, kNoPort},
        {"http://0x", "http://0.0.0.0/", "http", "0.0.0.0", HostKind::Ipv4, kNoPort},
        {"http://1.2.3.4.", "http://1.2.3.4/", "http", "1.2.3.4", HostKind::Ipv4, kNoPort},
        // Not ending in a number: a domain.
        {"http://1.2.3.4..", "http://1.2.3.4../", "http", "1.2.3.4..", HostKind::Domain, kNoPort},
        {"http://08.com", "http://08.com/", "http", "08.com", HostKind::Domain, kNoPort},
        {"http://foo.1a", "http://foo.1a/", "http", "foo.1a", HostKind::Domain, kNoPort},
        // Domains: percent-decoded, lower-cased, international names to ASCII.
        {"http://ex%41mple.com", "http://example.com/", "http", "example.com", HostKind::Domain,
         kNoPort},
        {"http://B\xC3\xBC"
         "cher.example",
         "http://xn--bcher-kva.example/", "http", "xn--bcher-kva.example", HostKind::Domain,
         kNoPort},
        {"http://XN--BCHER-KVA.example", "http://xn--bcher-kva.example/", "http",
         "xn--bcher-kva.example", HostKind::Domain, kNoPort},
        {"http://fa\xC3\x9F.de", "http://xn--fa-hia.de/", "http", "xn--fa-hia.de", HostKind::Domain,
         kNoPort},
        {"http://%C3%BC.com.", "http://xn--tda.com./", "http", "xn--tda.com.", HostKind::Domain,
         kNoPort},
        // Fullwidth letters and the ideographic full stop map to ASCII.
        {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com\xE3\x80\x82"
         "net",
         "http://ex.com.net/", "http", "ex.com.net", HostKind::Domain, kNoPort},
        // User-info: the last "@" ends it, the first ":" splits it, the rest is encoded.
        {"http://user:pw@h:3128", "http://user:pw@h:3128/", "http", "h", HostKind::Domain, 3128,
         "user", "pw"},
        {"socks5://u:p@127.0.0.1:1080", "socks5://u:p@127.0.0.1:1080", "socks5", "127.0.0.1",
         HostKind::Opaque, 1080, "u", "p"},
        {"http://us er:p@ss:w@h/", "http://us%20er:p%40ss%3Aw@h/", "http", "h", HostKind::Domain,
         kNoPort, "us%20er", "p%40ss%3Aw"},
        {"http://a@b@c/", "http://a%40b@c/", "http", "c", HostKind::Domain, kNoPort, "a%40b"},
        {"http://u^|:p[]@h/", "http://u%5E%7C:p%5B%5D@h/", "http", "h", HostKind::Domain, kNoPort,
         "u%5E%7C", "p%5B%5D"},
        {"http://user:p%40ss@h/", "http://user:p%40ss@h/", "http", "h", HostKind::Domain, kNoPort,
         "user", "p%40ss"},
        {"http://user:@h/", "http://user@h/", "http", "h", HostKind::Domain, kNoPort, "user"},
        {"http://:@h/", "http://h/", "http", "h", HostKind::Domain, kNoPort},
        {"http://:pw@h/", "http://:pw@h/", "http", "h", HostKind::Domain, kNoPort, "", "pw"},
        // A backslash ends a special authority; in a non-special one it is encoded.
        {"http://u\\x@h/", "http://u/x@h/", "http", "u", HostKind::Domain, kNoPort},
        {"foo://u\\x@h/", "foo://u%5Cx@h/", "foo", "h", HostKind::Opaque, kNoPort, "u%5Cx"},
        // Trimming and removed tabs and newlines.
        {" \x01http://h/ \x1F", "http://h/", "http", "h", HostKind::Domain, kNoPort},
        {"ht\ttp://h\nx:8\r0/", "http://hx/", "http", "hx", HostKind::Domain, kNoPort},
        // Slashes of a special scheme are optional and may be backslashes.
        {"http:h", "http://h/", "http", "h", HostKind::Domain, kNoPort},
        {"http:\\\\\\h", "http://h/", "http", "h", HostKind::Domain, kNoPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = px::parse_url(c.input);
        ASSERT_TRUE(result) << result.error().message;
        const auto* url = &result.value();
        EXPECT_EQ(url->href, c.href);
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        if (c.host) {
            EXPECT_EQ(url->host_kind, c.host_kind);
        }
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->username, c.username);
        EXPECT_EQ(url->password, c.password);
    }
}

TEST(ParseUrl, PathQueryAndFragmentAreNormalisedAndEncoded) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://h/a/./b/../../c", "http://h/c"},
        {"http://h/a/%2e%2E/b/.%2e", "http://h/"},
        {"http://h/..", "http://h/"},
        {"http://h/a/.", "http://h/a/"},
        {"http:\\\\h\\a\\..\\b", "http://h/b"},
        {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
        {"http://h/c^d`{}|", "http://h/c^d%60%7B%7D|"},
        {"http://h/%zz", "http://h/%zz"},
        {"http://h/\xC3\xA9", "http://h/%C3%A9"},
        {"http://h/?a'<\"`", "http://h/?a%27%3C%22`"},
        {"foo://h/?a'<\"`", "foo://h/?a'%3C%22`"},
        {"http://h#a`b<c", "http://h/#a%60b%3Cc"},
        {"foo://h//a/../b", "foo://h//b"},
        {"foo://h", "foo://h"},
        {"foo://h?q", "foo://h?q"},
        {"socks5:/a", "socks5:/a"},
        {"socks5:a b\x7F", "socks5:a b%7F"},
        {"a:?q#f", "a:?q#f"},
        {"a:", "a:"},
        // A host-less path starting with an empty segment keeps "/." so it cannot read as an
        // authority.
        {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        {"foo:////x", "foo:////x"},
        // Invalid UTF-8 reads as U+FFFD.
        {"foo:\xFF", "foo:%EF%BF%BD"},
    };
    for (const auto& [input, href] : cases) {
        SCOPED_TRACE(input);
        const auto result = px::parse_url(input);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->href, href);
    }
}

TEST(ParseUrl, RejectsWhatTheStandardRejects) {
    const std::pair<std::string_view, UrlParseErrorKind> cases[] = {
        {"", UrlParseErrorKind::RelativeUrlWithoutBase},
        {"127.0.0.1:1080", UrlParseErrorKind::RelativeUrlWithoutBase},
        {"proxyhost", UrlParseErrorKind::RelativeUrlWithoutBase},
        {"/path", UrlParseErrorKind::RelativeUrlWithoutBase},
        {"ht_tp://h", UrlParseErrorKind::RelativeUrlWithoutBase},
        {"http://user@/", UrlParseErrorKind::EmptyHost},
        {"http://", UrlParseErrorKind::EmptyHost},
        {"http://:80/", UrlParseErrorKind::EmptyHost},
        {"socks5://:1", UrlParseErrorKind::EmptyHost},
        // A soft hyphen maps to nothing.
        {"http://%C2%AD/", UrlParseErrorKind::EmptyHost},
        {"http://h:65536", UrlParseErrorKind::InvalidPort},
        {"http://h:99999999999999999999", UrlParseErrorKind::InvalidPort},
        {"socks5://h:99999", UrlParseErrorKind::InvalidPort},
        {"http://h:8a/", UrlParseErrorKind::InvalidPort},
        {"http://h:-1", UrlParseErrorKind::InvalidPort},
        {"http://1.2.3.4.5", UrlParseErrorKind::InvalidIpv4Address},
        {"http://1.2.3.256", UrlParseErrorKind::InvalidIpv4Address},
        {"http://256.1", UrlParseErrorKind::InvalidIpv4Address},
        {"http://1.2.65536", UrlParseErrorKind::InvalidIpv4Address},
        {"http://4294967296", UrlParseErrorKind::InvalidIpv4Address},
        {"http://0x100000000", UrlParseErrorKind::InvalidIpv4Address},
        {"http://09", UrlParseErrorKind::InvalidIpv4Address},
        {"http://1..2", UrlParseErrorKind::InvalidIpv4Address},
        {"http://foo.0x", UrlParseErrorKind::InvalidIpv4Address},
        {"http://foo.09", UrlParseErrorKind::InvalidIpv4Address},
        {"http://[::1", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[1:2:3:4:5:6:7:8:9]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[1:2:3:4:5:6:7]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[::1.2.3.]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[::01.2.3.4]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[::1.2.3.256]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[:1]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[1:]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[1:::2]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[12345::]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://[::1%25eth0]", UrlParseErrorKind::InvalidIpv6Address},
        {"foo://[v1.x]", UrlParseErrorKind::InvalidIpv6Address},
        {"http://ex ample.com", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://a<b", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://a^b", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://%25", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://ex%2fa", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://a%00b", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://a%7Fb", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://%C3%BC%00", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://%C3%BC%25.com", UrlParseErrorKind::InvalidDomainCharacter},
        {"socks5://a b", UrlParseErrorKind::InvalidDomainCharacter},
        {"socks5://a|b", UrlParseErrorKind::InvalidDomainCharacter},
        {"http://xn--", UrlParseErrorKind::IdnaError},
        {"http://xn--a.com", UrlParseErrorKind::IdnaError},
        {"http://%FF", UrlParseErrorKind::IdnaError},
        {"http://%C3%BC%7F", UrlParseErrorKind::IdnaError},
        // A zero-width non-joiner outside the context that allows it.
        {"http://a\xE2\x80\x8C"
         "b.com",
         UrlParseErrorKind::IdnaError},
    };
    for (const auto& [input, kind] : cases) {
        SCOPED_TRACE(input);
        const auto result = px::parse_url(input);
        ASSERT_FALSE(result) << result->href;
        EXPECT_EQ(result.error().code, kind) << result.error().message;
        EXPECT_EQ(px::url_parse_error_kind(result.error()), kind);
    }
}

TEST(ParseUrl, EveryErrorKindHasItsTextAndName) {
    const std::tuple<UrlParseErrorKind, std::string_view, std::string_view> cases[] = {
        {UrlParseErrorKind::EmptyHost, "empty host", "EmptyHost"},
        {UrlParseErrorKind::IdnaError, "invalid international domain name", "IdnaError"},
        {UrlParseErrorKind::InvalidPort, "invalid port number", "InvalidPort"},
        {UrlParseErrorKind::InvalidIpv4Address, "invalid IPv4 address", "InvalidIpv4Address"},
        {UrlParseErrorKind::InvalidIpv6Address, "invalid IPv6 address", "InvalidIpv6Address"},
        {UrlParseErrorKind::InvalidDomainCharacter, "invalid domain character",
         "InvalidDomainCharacter"},
        {UrlParseErrorKind::RelativeUrlWithoutBase, "relative URL without a base",
         "RelativeUrlWithoutBase"},
        {UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase,
         "relative URL with a cannot-be-a-base base", "RelativeUrlWithCannotBeABaseBase"},
        {UrlParseErrorKind::SetHostOnCannotBeABaseUrl,
         "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set",
         "SetHostOnCannotBeABaseUrl"},
        {UrlParseErrorKind::Overflow, "URLs more than 4 GB are not supported", "Overflow"},
    };
    for (const auto& [kind, text, debug] : cases) {
        EXPECT_EQ(px::url_parse_error_text(kind), text);
        EXPECT_EQ(px::url_parse_error_debug(kind), debug);
        // The "url" category's message is the same text.
        EXPECT_EQ(make_error_code(kind).message(), text);
        EXPECT_STREQ(make_error_code(kind).category().name(), "url");
    }
}

// The readers the URL parser and the WebSocket URL reader share.
TEST(UrlAuthority, SplitsAtTheLastAtSignThenAtTheFirstColonOutsideBrackets) {
    const struct {
        std::string_view authority;
        std::optional<std::string_view> userinfo;
        std::string_view host;
        std::optional<std::string_view> port;
    } cases[] = {
        {"h", std::nullopt, "h", std::nullopt},
        {"h:80", std::nullopt, "h", "80"},
        {"h:", std::nullopt, "h", ""},
        {"u:p@h:1:2", "u:p", "h", "1:2"},
        {"a@b@h", "a@b", "h", std::nullopt},
        {"u@", "u", "", std::nullopt},
        {"[::1]:9", std::nullopt, "[::1]", "9"},
        {"[::1]", std::nullopt, "[::1]", std::nullopt},
        {"[::1", std::nullopt, "[::1", std::nullopt},
        {"[a]b:c]:d", std::nullopt, "[a]b", "c]:d"},
        {"", std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authority);
        const auto parts = px::url_authority_parts(c.authority);
        EXPECT_EQ(parts.userinfo, c.userinfo);
        const auto host = px::url_host_parts(parts.host_port);
        EXPECT_EQ(host.host, c.host);
        EXPECT_EQ(host.port, c.port);
    }
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"p%40ss%3Aw", "p@ss:w"},
        {"%41%62", "Ab"},
        {"%e2%80%99", "\xE2\x80\x99"},
        {"%00x", std::string_view("\0x", 2)},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"", ""},
    };
    for (const auto& [input, decoded] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(px::percent_decode(input), decoded);
    }
}

}  // namespace
