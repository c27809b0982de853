#include "qtx_common/config/one_time_password.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace settings_test;
namespace cfg = qtx_common::config;

constexpr std::string_view kSymbols = "23456789abcdefghijkmnpqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

enum class Layer { Override, Stored, Default };

// The fixture's reset makes each test start without a password.
class OneTimePasswordTest : public SettingsTest {
protected:
    static void set_in(Layer layer, const std::string& key, const std::string& value) {
        switch (layer) {
            case Layer::Override:
                set_map(cfg::OVERRIDE_SETTINGS(), key, value);
                break;
            case Layer::Stored:
                cfg::set_option(key, value);
                break;
            case Layer::Default:
                set_map(cfg::DEFAULT_SETTINGS(), key, value);
                break;
        }
    }

    // Every option layer empty again.
    static void clear_options() {
        restart();
        std::filesystem::remove(second_file());
        for (cfg::LockedMap* map : {&cfg::OVERRIDE_SETTINGS(), &cfg::DEFAULT_SETTINGS()}) {
            std::unique_lock guard(map->lock);
            map->map.clear();
        }
    }

    // A password seen by a test must never show up in a log line.
    std::string seen(std::string password) {
        forbid(password);
        return password;
    }

    // Whether some file under the test's root holds the text.
    bool in_some_file(std::string_view text) const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
            if (entry.is_regular_file() &&
                read_file(entry.path().string()).find(text) != std::string::npos)
                return true;
        return false;
    }
};

std::set<char> chars_of(std::string_view text) {
    return std::set<char>(text.begin(), text.end());
}

TEST_F(OneTimePasswordTest, LengthFollowsTheOptionExactly) {
    struct Case {
        std::string name;
        std::vector<std::pair<Layer, std::string>> settings;  // "temporary-password-length"
        std::size_t length;
    };
    const Case cases[] = {
        {"not set", {}, 6},
        {"8", {{Layer::Override, "8"}}, 8},
        {"10", {{Layer::Override, "10"}}, 10},
        {"6", {{Layer::Override, "6"}}, 6},
        {"9", {{Layer::Override, "9"}}, 6},
        {"010", {{Layer::Override, "010"}}, 6},
        {"08", {{Layer::Override, "08"}}, 6},
        {"blank before 8", {{Layer::Override, " 8"}}, 6},
        {"blank after 10", {{Layer::Override, "10 "}}, 6},
        {"12", {{Layer::Override, "12"}}, 6},
        {"empty", {{Layer::Override, ""}}, 6},
        {"stored 10", {{Layer::Stored, "10"}}, 10},
        {"default 8", {{Layer::Default, "8"}}, 8},
        {"override 6 over stored 10", {{Layer::Stored, "10"}, {Layer::Override, "6"}}, 6},
        {"stored 8 over default 10", {{Layer::Default, "10"}, {Layer::Stored, "8"}}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_options();
        for (const auto& [layer, value] : c.settings)
            set_in(layer, "temporary-password-length", value);
        const std::string made = seen(cfg::make_one_time_password());
        EXPECT_EQ(made.size(), c.length);
        cfg::refresh_one_time_password();
        EXPECT_EQ(seen(cfg::current_one_time_password()).size(), c.length);
    }
}

TEST_F(OneTimePasswordTest, AlphabetFollowsTheNumericOption) {
    struct Case {
        std::string name;
        std::optional<std::string> numeric;  // "allow-numeric-one-time-password"
        std::string_view alphabet;
    };
    const Case cases[] = {
        {"not set", std::nullopt, kSymbols},
        {"Y", "Y", kDigits},
        {"y", "y", kSymbols},
        {"empty", "", kSymbols},
        {"N", "N", kSymbols},
        {"Y and blank", "Y ", kSymbols},
        {"YES", "YES", kSymbols},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_options();
        set_in(Layer::Override, "temporary-password-length", "10");
        if (c.numeric) set_in(Layer::Override, "allow-numeric-one-time-password", *c.numeric);
        // Enough draws that every character of the alphabet shows up, and nothing else.
        std::string all;
        for (int i = 0; i < 400; ++i) {
            const std::string made = cfg::make_one_time_password();
            ASSERT_EQ(made.size(), 10u);
            all += made;
        }
        EXPECT_EQ(chars_of(all), chars_of(c.alphabet));
        if (c.alphabet == kSymbols) {
            EXPECT_EQ(all.find_first_of("01lo"), std::string::npos);
        }
    }
}

TEST_F(OneTimePasswordTest, CurrentIsStableUntilRefreshAndNeverStored) {
    const std::string first = seen(cfg::current_one_time_password());
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(first.find_first_not_of(kSymbols), std::string::npos);
    EXPECT_EQ(cfg::current_one_time_password(), first);

    // New options shape the next password, not the current one.
    set_in(Layer::Override, "temporary-password-length", "10");
    set_in(Layer::Override, "allow-numeric-one-time-password", "Y");
    EXPECT_EQ(cfg::current_one_time_password(), first);

    cfg::refresh_one_time_password();
    const std::string second = seen(cfg::current_one_time_password());
    EXPECT_EQ(second.size(), 10u);
    EXPECT_EQ(second.find_first_not_of(kDigits), std::string::npos);
    EXPECT_EQ(cfg::current_one_time_password(), second);

    clear_options();
    set_in(Layer::Stored, "temporary-password-length", "8");
    EXPECT_EQ(cfg::current_one_time_password(), second);
    cfg::refresh_one_time_password();
    const std::string third = seen(cfg::current_one_time_password());
    EXPECT_EQ(third.size(), 8u);
    EXPECT_EQ(third.find_first_not_of(kSymbols), std::string::npos);

    for (const auto& password : {first, second, third})
        EXPECT_FALSE(in_some_file(password)) << password;
}

TEST_F(OneTimePasswordTest, RefreshBeforeFirstUseGivesTheOptionsThenInForce) {
    set_in(Layer::Default, "temporary-password-length", "8");
    cfg::refresh_one_time_password();
    const std::string password = seen(cfg::current_one_time_password());
    EXPECT_EQ(password.size(), 8u);
    EXPECT_EQ(cfg::current_one_time_password(), password);
}

TEST_F(OneTimePasswordTest, FirstUseFromManyThreadsMakesOnePassword) {
    constexpr int kThreads = 8;
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&got, i] { got[i] = cfg::current_one_time_password(); });
    for (auto& t : threads)
        t.join();
    seen(got[0]);
    for (const auto& password : got)
        EXPECT_EQ(password, got[0]);
    EXPECT_EQ(cfg::current_one_time_password(), got[0]);
}

TEST_F(OneTimePasswordTest, CmWindowMayHideOnlyWithAllThreeExactValues) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt approve;       // "approve-mode"
        Opt verification;  // "verification-method"
        Opt allow;         // "allow-hide-cm"
        bool expected;
    };
    const Opt none;
    const Case cases[] = {
        {"password", "use-permanent-password", "Y", true},
        {"password", "use-permanent-password", "y", false},
        {"password", "use-permanent-password", "Y ", false},
        {"password", "use-permanent-password", "", false},
        {"password", "use-permanent-password", none, false},
        {"password", "use-temporary-password", "Y", false},
        {"password", "use-both-passwords", "Y", false},
        {"password", "", "Y", false},
        {"password", none, "Y", false},
        {"Password", "use-permanent-password", "Y", false},
        {"click", "use-permanent-password", "Y", false},
        {"both", "use-permanent-password", "Y", false},
        {"", "use-permanent-password", "Y", false},
        {none, "use-permanent-password", "Y", false},
        {none, none, none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.approve.value_or("<unset>") << " / " << c.verification.value_or("<unset>")
                     << " / " << c.allow.value_or("<unset>"));
        clear_options();
        if (c.approve) set_in(Layer::Override, "approve-mode", *c.approve);
        if (c.verification) set_in(Layer::Override, "verification-method", *c.verification);
        if (c.allow) set_in(Layer::Override, "allow-hide-cm", *c.allow);
        EXPECT_EQ(cfg::cm_window_may_hide(), c.expected);
    }

    // Each option is read through every layer.
    clear_options();
    set_in(Layer::Default, "approve-mode", "password");
    set_in(Layer::Stored, "verification-method", "use-permanent-password");
    set_in(Layer::Override, "allow-hide-cm", "Y");
    EXPECT_TRUE(cfg::cm_window_may_hide());
    set_in(Layer::Override, "approve-mode", "click");
    EXPECT_FALSE(cfg::cm_window_may_hide());
}

}  // namespace
