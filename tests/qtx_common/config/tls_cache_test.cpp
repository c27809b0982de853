#include "qtx_common/config/tls_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "support/settings_fixture.hpp"

namespace {

namespace cfg = qtx_common::config;
namespace tls = qtx_common::tls;
using tls::TlsType;

class TlsCacheTest : public settings_test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        tls::reset_tls_cache();
    }
    void TearDown() override {
        tls::reset_tls_cache();
        SettingsTest::TearDown();
    }
};

TEST(TlsTypeTest, NamesAndValues) {
    struct Case {
        TlsType type;
        int value;
        std::string_view name;
    };
    const Case cases[] = {
        {TlsType::Plain, 0, "Plain"},
        {TlsType::NativeTls, 1, "NativeTls"},
        {TlsType::BuiltinTls, 2, "BuiltinTls"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.type), c.value);
        EXPECT_EQ(tls::tls_type_name(c.type), c.name);
    }
    EXPECT_EQ(sizeof(TlsType), 1u);
}

TEST(TlsCacheKeyTest, HostPartOfTheUrl) {
    struct Case {
        std::string_view url;
        std::string_view key;
    };
    const Case cases[] = {
        {"wss://rs.example:21118/ws/id", "rs.example:21118"},
        {"wss://user:pw@rs.example:443/ws/id", "rs.example:443"},
        {"rs.example:21116", "rs.example:21116"},
        {"https://a@b:c@host.example:8443/x", "host.example:8443"},
        {"https://host.example/path@other.example/x", "other.example"},
        {"https://host.example/path@other.example?q", "other.example"},
        {"https://host.example?x=@other.example", "other.example"},
        {"wss://[fe80::1]:443?x=1", "[fe80::1]:443"},
        {"wss://", ""},
        {"", ""},
        {"https://Host.Example:8443", "Host.Example:8443"},
        {"https://host.example?q=a/b", "host.example"},
        {"https://proxy.example", "proxy.example"},
        {"wss://host.example/", "host.example"},
        {"wss://@host.example", "host.example"},
        {"wss://host.example@", ""},
        {"a://b://c/d", "b:"},  // only the first "://" ends the scheme
        {"/path/only", ""},
        {"?query", ""},
        {"ws:/host.example", "ws:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string_view key = tls::tls_cache_key(c.url);
        EXPECT_EQ(key, c.key);
        if (!key.empty()) {
            // A part of the URL itself, not a copy.
            EXPECT_GE(key.data(), c.url.data());
            EXPECT_LE(key.data() + key.size(), c.url.data() + c.url.size());
        }
    }
}

TEST_F(TlsCacheTest, CachedTypeByKeyExceptForPlainSchemes) {
    tls::record_tls_choice("wss://rs.example:21118/ws/id", TlsType::NativeTls, false);
    tls::record_tls_choice("WS://upper.example/ws/id", TlsType::BuiltinTls, false);
    struct Case {
        std::string_view url;
        std::optional<TlsType> expected;
    };
    const Case cases[] = {
        {"ws://rs.example:21118/ws/id", TlsType::Plain},
        {"http://rs.example:21118", TlsType::Plain},
        {"ws://never.example", TlsType::Plain},
        {"WS://upper.example/ws/relay", TlsType::BuiltinTls},  // the prefix test is exact
        {"https://rs.example:21118", TlsType::NativeTls},      // the scheme is no part of the key
        {"wss://rs.example/ws/id", std::nullopt},              // no port, another key
        {"wss://RS.example:21118", std::nullopt},
        {"wss://new.example", std::nullopt},
        {"ws:/", std::nullopt},
        {"http:/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(tls::cached_tls_type(c.url), c.expected);
    }
}

TEST_F(TlsCacheTest, PlainSchemesAreNeverRecorded) {
    tls::record_tls_choice("ws://h.example/ws/id", TlsType::NativeTls, true);
    tls::record_tls_choice("http://h.example/", TlsType::BuiltinTls, true);
    cfg::set_option("allow-insecure-tls-fallback", "Y");
    EXPECT_EQ(tls::cached_tls_type("wss://h.example/ws/id"), std::nullopt);
    EXPECT_EQ(tls::cached_accept_invalid_cert("wss://h.example/ws/id"), std::nullopt);
}

TEST_F(TlsCacheTest, AcceptInvalidOnlyWithTheOptionExactlyY) {
    tls::record_tls_choice("wss://lax.example:443/ws/id", TlsType::BuiltinTls, true);
    tls::record_tls_choice("https://strict.example:443", TlsType::NativeTls, false);
    const std::vector<std::string_view> urls = {
        "https://lax.example:443", "wss://strict.example:443/ws/relay", "wss://new.example/ws/id",
        "http://lax.example:443",  "ws://lax.example:443/ws/id",
    };
    using Expected = std::vector<std::optional<bool>>;
    const Expected all_false(urls.size(), false);
    struct Case {
        const char* name;
        std::optional<std::string> option;
        Expected expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, all_false},
        {"lower-case y", "y", all_false},
        {"longer word", "Yes", all_false},
        {"trailing blank", "Y ", all_false},
        {"N", "N", all_false},
        {"exactly Y", "Y", {true, false, std::nullopt, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::set_option("allow-insecure-tls-fallback", c.option.value_or(""));
        for (std::size_t i = 0; i < urls.size(); ++i) {
            SCOPED_TRACE(urls[i]);
            EXPECT_EQ(tls::cached_accept_invalid_cert(urls[i]), c.expected[i]);
        }
    }
}

TEST_F(TlsCacheTest, OverrideOptionCountsToo) {
    tls::record_tls_choice("wss://lax.example/ws/id", TlsType::BuiltinTls, true);
    set_map(cfg::OVERRIDE_SETTINGS(), "allow-insecure-tls-fallback", "Y");
    EXPECT_EQ(tls::cached_accept_invalid_cert("wss://lax.example/ws/relay"), true);
}

TEST_F(TlsCacheTest, RecordingAgainReplacesBothValues) {
    cfg::set_option("allow-insecure-tls-fallback", "Y");
    tls::record_tls_choice("wss://h.example:443/ws/id", TlsType::NativeTls, true);
    tls::record_tls_choice("https://h.example:443", TlsType::BuiltinTls, false);
    EXPECT_EQ(tls::cached_tls_type("wss://h.example:443/ws/relay"), TlsType::BuiltinTls);
    EXPECT_EQ(tls::cached_accept_invalid_cert("wss://h.example:443/ws/relay"), false);
    // Another key is untouched.
    EXPECT_EQ(tls::cached_tls_type("wss://h.example/ws/id"), std::nullopt);
}

TEST_F(TlsCacheTest, ResetForgetsEveryHost) {
    const std::vector<std::string_view> urls = {"wss://a.example/ws/id", "https://b.example:8443",
                                                "rs.example:21116"};
    for (auto url : urls)
        tls::record_tls_choice(url, TlsType::BuiltinTls, true);
    tls::reset_tls_cache();
    for (const char* option : {"Y", ""}) {
        SCOPED_TRACE(option);
        cfg::set_option("allow-insecure-tls-fallback", option);
        for (auto url : urls) {
            SCOPED_TRACE(url);
            EXPECT_EQ(tls::cached_tls_type(url), std::nullopt);
            EXPECT_EQ(tls::cached_accept_invalid_cert(url),
                      *option ? std::nullopt : std::optional<bool>(false));
        }
    }
    // The caches work again afterwards.
    tls::record_tls_choice(urls[0], TlsType::NativeTls, false);
    EXPECT_EQ(tls::cached_tls_type(urls[0]), TlsType::NativeTls);
}

}  // namespace
