#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/settings.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace settings_test;
namespace cfg = qtx_common::config;
using cfg::Socks5Server;
using Entries = std::map<std::string, std::string>;

constexpr std::string_view kTarget = "qtx_common::config";

const Socks5Server kStored{"socks5://stored.example:1080", "stored-user", "stored-pw-T5"};
const Socks5Server kOther{"http://other.example:3128", "other-user", "other-pw-J2"};

class ProxySettingsTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        for (const auto& s : {kStored, kOther})
            forbid(s.password);
    }

    static void fill(cfg::LockedMap& map, const Entries& entries) {
        for (const auto& [key, value] : entries)
            set_map(map, key, value);
    }

    // The stored proxy as the record holds it, whatever the layers say.
    static std::optional<Socks5Server> stored() { return cfg::get_config2().socks; }

    static FileStamp second() { return stamp(second_file()); }

    static std::size_t too_long_lines() {
        std::size_t n = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error && r.target == kTarget &&
                r.message.find("proxy password") != std::string::npos &&
                r.message.find("too long") != std::string::npos)
                ++n;
        return n;
    }
};

// ---- get_socks -----------------------------------------------------------------------

TEST_F(ProxySettingsTest, EffectiveProxyComesFromTheFirstLayerThatHasAUrl) {
    struct Case {
        std::string name;
        Entries overrides;
        std::optional<Socks5Server> stored;
        Entries defaults;
        std::optional<Socks5Server> expected;
    };
    const Entries default_all = {{"proxy-url", "socks5://default.example:1080"},
                                 {"proxy-username", "default-user"},
                                 {"proxy-password", "default-pw"}};
    const Socks5Server default_proxy{"socks5://default.example:1080", "default-user", "default-pw"};
    const Case cases[] = {
        {"nothing anywhere", {}, std::nullopt, {}, std::nullopt},
        {"stored only", {}, kStored, {}, kStored},
        {"override url only, whatever is stored",
         {{"proxy-url", "socks5://fixed.example:1"}},
         kStored,
         default_all,
         Socks5Server{"socks5://fixed.example:1", "", ""}},
        {"override with all three",
         {{"proxy-url", "u"}, {"proxy-username", "n"}, {"proxy-password", "p"}},
         kStored,
         {},
         Socks5Server{"u", "n", "p"}},
        {"override url empty still makes a proxy",
         {{"proxy-url", ""}},
         kStored,
         {},
         Socks5Server{"", "", ""}},
        {"override user name without url, stored applies",
         {{"proxy-username", "n"}, {"proxy-password", "p"}},
         kStored,
         default_all,
         kStored},
        {"override user name without url, default applies",
         {{"proxy-username", "n"}},
         std::nullopt,
         default_all,
         default_proxy},
        {"stored before default", {}, kStored, default_all, kStored},
        {"default with all three", {}, std::nullopt, default_all, default_proxy},
        {"default url only", {}, std::nullopt, {{"proxy-url", "d"}}, Socks5Server{"d", "", ""}},
        {"default without url", {}, std::nullopt, {{"proxy-username", "n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // Stored first: set_socks is ignored while an override url is there.
        cfg::set_socks(c.stored);
        ASSERT_EQ(stored(), c.stored);
        fill(cfg::OVERRIDE_SETTINGS(), c.overrides);
        fill(cfg::DEFAULT_SETTINGS(), c.defaults);
        EXPECT_EQ(cfg::get_socks(), c.expected);
        for (auto* map : {&cfg::OVERRIDE_SETTINGS(), &cfg::DEFAULT_SETTINGS()}) {
            std::unique_lock guard(map->lock);
            map->map.clear();
        }
    }
}

// ---- set_socks -----------------------------------------------------------------------

TEST_F(ProxySettingsTest, OverrideUrlFixesTheProxy) {
    const std::optional<Socks5Server> requests[] = {
        std::nullopt, kStored, kOther, Socks5Server{"socks5://fixed.example:1", "", ""}};
    for (const auto& start :
         {std::optional<Socks5Server>(kStored), std::optional<Socks5Server>()}) {
        SCOPED_TRACE(start ? "a proxy stored" : "nothing stored");
        restart();
        cfg::set_socks(start);
        set_map(cfg::OVERRIDE_SETTINGS(), "proxy-url", "socks5://fixed.example:1");
        const FileStamp before = second();
        for (const auto& request : requests) {
            cfg::set_socks(request);
            EXPECT_EQ(second(), before);
            EXPECT_EQ(stored(), start);
            EXPECT_EQ(cfg::get_socks(), (Socks5Server{"socks5://fixed.example:1", "", ""}));
        }
        std::unique_lock guard(cfg::OVERRIDE_SETTINGS().lock);
        cfg::OVERRIDE_SETTINGS().map.clear();
    }
}

TEST_F(ProxySettingsTest, ADefaultEqualRequestIsNotStored) {
    const Entries default_all = {{"proxy-url", "socks5://default.example:1080"},
                                 {"proxy-username", "default-user"},
                                 {"proxy-password", "default-pw"}};
    struct Case {
        std::string name;
        Entries defaults;
        Socks5Server request;
        bool stores;
    };
    const Case cases[] = {
        {"exactly the default",
         default_all,
         {"socks5://default.example:1080", "default-user", "default-pw"},
         false},
        {"another password",
         default_all,
         {"socks5://default.example:1080", "default-user", "new-pw"},
         true},
        {"another user name",
         default_all,
         {"socks5://default.example:1080", "someone", "default-pw"},
         true},
        {"another url", default_all, {"socks5://x:1", "default-user", "default-pw"}, true},
        {"default url only, empty user name and password",
         {{"proxy-url", "d"}},
         {"d", "", ""},
         true},
        {"default keys present but empty",
         {{"proxy-url", "d"}, {"proxy-username", ""}, {"proxy-password", ""}},
         {"d", "", ""},
         false},
        {"no default url", {{"proxy-username", ""}, {"proxy-password", ""}}, {"", "", ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        std::filesystem::remove(second_file());
        fill(cfg::DEFAULT_SETTINGS(), c.defaults);
        cfg::set_socks(c.request);
        EXPECT_EQ(exists(second_file()), c.stores);
        EXPECT_EQ(stored(), c.stores ? std::optional(c.request) : std::nullopt);
        EXPECT_EQ(cfg::get_socks(), c.request);
        restart();
        EXPECT_EQ(stored(), c.stores ? std::optional(c.request) : std::nullopt);
        std::unique_lock guard(cfg::DEFAULT_SETTINGS().lock);
        cfg::DEFAULT_SETTINGS().map.clear();
    }
}

TEST_F(ProxySettingsTest, ClearingTheStoredProxyBringsTheDefaultBack) {
    cfg::set_socks(kStored);
    set_map(cfg::DEFAULT_SETTINGS(), "proxy-url", "d");
    const FileStamp before = second();
    cfg::set_socks(std::nullopt);
    EXPECT_NE(second(), before);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(cfg::get_socks(), (Socks5Server{"d", "", ""}));
    restart();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(read_file(second_file()).find("[socks]"), std::string::npos);
}

TEST_F(ProxySettingsTest, UnchangedRequestsWriteNothing) {
    // Nothing stored, and none asked for: no file at all.
    cfg::set_socks(std::nullopt);
    EXPECT_FALSE(exists(second_file()));
    EXPECT_EQ(cfg::get_socks(), std::nullopt);

    cfg::set_socks(kStored);
    const FileStamp before = second();
    ASSERT_FALSE(before.bytes.empty());
    EXPECT_EQ(before.bytes.find(kStored.password), std::string::npos) << "password in plain";
    cfg::set_socks(kStored);
    EXPECT_EQ(second(), before);

    cfg::set_socks(kOther);
    EXPECT_NE(second(), before);
    restart();
    EXPECT_EQ(cfg::get_socks(), kOther);
}

TEST_F(ProxySettingsTest, OverLongPasswordIsRefused) {
    struct Case {
        std::string name;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"128 ASCII characters", repeat("p", 128), true},
        {"128 two-byte characters", repeat("\xC3\xA9", 128), true},
        {"129 ASCII characters", repeat("p", 129), false},
        {"129 two-byte characters", repeat("\xC3\xA9", 129), false},
    };
    for (const auto& c : cases) {
        forbid(c.password);
        for (const auto& start :
             {std::optional<Socks5Server>(kStored), std::optional<Socks5Server>()}) {
            SCOPED_TRACE(c.name + (start ? ", a proxy stored" : ", nothing stored"));
            restart();
            std::filesystem::remove(second_file());
            cfg::set_socks(start);
            const FileStamp before = second();
            clear_captured();
            const Socks5Server request{"socks5://new.example:1", "u", c.password};
            cfg::set_socks(request);
            EXPECT_EQ(too_long_lines(), c.accepted ? 0u : 1u);
            if (c.accepted) {
                EXPECT_NE(second(), before);
                restart();
                EXPECT_EQ(stored(), request);
            } else {
                EXPECT_EQ(second(), before);
                EXPECT_EQ(stored(), start);
                EXPECT_EQ(cfg::get_socks(), start);
            }
        }
    }
}

// ---- the unlock PIN ------------------------------------------------------------------

TEST_F(ProxySettingsTest, UnlockPinSwitchIsOnOnlyForY) {
    forbid("pin-8Kq2");
    struct Case {
        std::optional<std::string> value;
        bool disabled;
    };
    const Case cases[] = {
        {"Y", true}, {"y", false}, {"N", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "'" + *c.value + "'" : "absent");
        restart();
        cfg::set_unlock_pin("pin-8Kq2");
        if (c.value) set_map(cfg::BUILTIN_SETTINGS(), "disable-unlock-pin", *c.value);
        const FileStamp before = second();
        EXPECT_EQ(cfg::get_unlock_pin(), c.disabled ? "" : "pin-8Kq2");
        cfg::set_unlock_pin("pin-other");
        cfg::set_unlock_pin("");
        if (c.disabled) {
            EXPECT_EQ(second(), before);
            EXPECT_EQ(cfg::get_config2().unlock_pin, "pin-8Kq2");
        } else {
            EXPECT_NE(second(), before);
            EXPECT_EQ(cfg::get_unlock_pin(), "");
        }
        std::unique_lock guard(cfg::BUILTIN_SETTINGS().lock);
        cfg::BUILTIN_SETTINGS().map.erase("disable-unlock-pin");
    }
}

TEST_F(ProxySettingsTest, UnlockPinWritesOnlyOnChange) {
    forbid("pin-8Kq2");
    cfg::set_unlock_pin("");
    EXPECT_FALSE(exists(second_file()));

    cfg::set_unlock_pin("pin-8Kq2");
    const FileStamp before = second();
    EXPECT_EQ(before.bytes.find("pin-8Kq2"), std::string::npos) << "PIN in plain";
    cfg::set_unlock_pin("pin-8Kq2");
    EXPECT_EQ(second(), before);
    restart();
    EXPECT_EQ(cfg::get_unlock_pin(), "pin-8Kq2");

    cfg::set_unlock_pin("");
    EXPECT_NE(second(), before);
    restart();
    EXPECT_EQ(cfg::get_unlock_pin(), "");
}

}  // namespace
