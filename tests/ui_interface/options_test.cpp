#include "halvoran/ui_interface/options.hpp"

#include <gtest/gtest.h>

#include "support/settings_fixture.hpp"

namespace {

namespace cfg = qtx_common::config;
using libhalvoran::ui_interface::cached_option;

class CachedOptionTest : public settings_test::SettingsTest {};

// The cache holds the merged options of its first use: override over stored over default.
TEST_F(CachedOptionTest, FirstUseTakesTheMergedOptions) {
    set_map(cfg::DEFAULT_SETTINGS(), "only-default", "d");
    set_map(cfg::DEFAULT_SETTINGS(), "default-and-stored", "d");
    set_map(cfg::DEFAULT_SETTINGS(), "everywhere", "d");
    cfg::set_option("default-and-stored", "s");
    cfg::set_option("everywhere", "s");
    set_map(cfg::OVERRIDE_SETTINGS(), "everywhere", "o");
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"only-default", "d"},
        {"default-and-stored", "s"},
        {"everywhere", "o"},
        {"absent", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cached_option(c.key), c.value) << c.key;
}

TEST_F(CachedOptionTest, LaterChangesAreNotSeen) {
    cfg::set_option("privacy-mode-impl-key", "first");
    ASSERT_EQ(cached_option("privacy-mode-impl-key"), "first");
    cfg::set_option("privacy-mode-impl-key", "second");
    cfg::set_option("added-later", "Y");
    set_map(cfg::OVERRIDE_SETTINGS(), "privacy-mode-impl-key", "third");
    ASSERT_EQ(cfg::get_option("privacy-mode-impl-key"), "third");
    EXPECT_EQ(cached_option("privacy-mode-impl-key"), "first");
    EXPECT_EQ(cached_option("added-later"), "");
}

}  // namespace
