#include "qtx_common/config/local_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "support/settings_fixture.hpp"

namespace qtx_common::config {
// Readable failures: the record field by field.
void PrintTo(const LocalSettings& s, std::ostream* os) {
    *os << "{remote_id: '" << s.remote_id << "', kb_layout_type: '" << s.kb_layout_type
        << "', size: [" << s.size[0] << ", " << s.size[1] << ", " << s.size[2] << ", " << s.size[3]
        << "], fav: [";
    for (const auto& f : s.fav)
        *os << "'" << f << "' ";
    *os << "], options: {";
    for (const auto& [k, v] : s.options)
        *os << k << "='" << v << "' ";
    *os << "}, ui_shell: {";
    for (const auto& [k, v] : s.ui_shell)
        *os << k << "='" << v << "' ";
    *os << "}}";
}
}  // namespace qtx_common::config

namespace {

using namespace settings_test;
namespace cfg = qtx_common::config;
using cfg::LocalSettings;
using cfg::StringMap;
using Entries = std::map<std::string, std::string>;

constexpr std::string_view kTarget = "qtx_common::config";

std::string local_file() {
    return cfg::config_file_path("_local");
}

class LocalSettingsTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        clear_local_state();
    }

    void TearDown() override {
        clear_local_state();
        SettingsTest::TearDown();
    }

    static void clear_local_state() {
        cfg::testing::reset_local_settings();
        for (cfg::LockedMap* map :
             {&cfg::OVERRIDE_LOCAL_SETTINGS(), &cfg::DEFAULT_LOCAL_SETTINGS()}) {
            std::unique_lock guard(map->lock);
            map->map.clear();
        }
    }

    static void fill(cfg::LockedMap& map, const Entries& entries) {
        for (const auto& [key, value] : entries)
            set_map(map, key, value);
    }

    // A fresh process for this record: the file is read again at next use.
    static void restart_local() { cfg::testing::reset_local_settings(); }

    static FileStamp local() { return stamp(local_file()); }

    static std::size_t error_lines() {
        std::size_t n = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error) ++n;
        return n;
    }
};

LocalSettings full_record() {
    LocalSettings s;
    s.remote_id = "123456789";
    s.kb_layout_type = "ISO";
    s.size = {10, -20, 1280, 720};
    s.fav = {"111", "222"};
    s.options = {{"lang", "de"}, {"theme", "dark"}};
    s.ui_shell = {{"tab", "2"}};
    return s;
}

const std::string kFullFile =
    "remote_id = '123456789'\n"
    "kb_layout_type = 'ISO'\n"
    "size = [10, -20, 1280, 720]\n"
    "fav = ['111', '222']\n"
    "[options]\nlang = 'de'\ntheme = 'dark'\n"
    "[ui_shell]\ntab = '2'\n";

// ---- load ------------------------------------------------------------------------------

TEST_F(LocalSettingsTest, EachFieldFallsBackOnItsOwn) {
    struct Case {
        std::string name;
        std::string text;
        LocalSettings expected;
    };
    auto with = [](auto change) {
        LocalSettings s = full_record();
        change(s);
        return s;
    };
    const std::string rest_after_size =
        "fav = ['111', '222']\n[options]\nlang = 'de'\ntheme = 'dark'\n[ui_shell]\ntab = '2'\n";
    const std::string head = "remote_id = '123456789'\nkb_layout_type = 'ISO'\n";
    const Case cases[] = {
        {"every field as written", kFullFile, full_record()},
        {"leading byte-order mark", "\xEF\xBB\xBF" + kFullFile, full_record()},
        {"keys in another order, two missing, one unknown",
         "fav = ['111', '222']\nunknown = 1\nremote_id = '123456789'\n[ui_shell]\ntab = '2'\n"
         "[options]\nlang = 'de'\ntheme = 'dark'\n",
         with([](LocalSettings& s) {
             s.kb_layout_type.clear();
             s.size = {};
         })},
        {"size with three integers", head + "size = [1, 2, 3]\n" + rest_after_size,
         with([](LocalSettings& s) { s.size = {}; })},
        {"size with five integers", head + "size = [1, 2, 3, 4, 5]\n" + rest_after_size,
         with([](LocalSettings& s) { s.size = {}; })},
        {"size beyond 32 bits", head + "size = [1, 2, 3, 2147483648]\n" + rest_after_size,
         with([](LocalSettings& s) { s.size = {}; })},
        {"size holding a text", head + "size = [1, 2, '3', 4]\n" + rest_after_size,
         with([](LocalSettings& s) { s.size = {}; })},
        {"size holding a float", head + "size = [1, 2, 3.0, 4]\n" + rest_after_size,
         with([](LocalSettings& s) { s.size = {}; })},
        {"size as a number", head + "size = 4\n" + rest_after_size,
         with([](LocalSettings& s) { s.size = {}; })},
        {"size at the 32-bit limits",
         head + "size = [-2147483648, 2147483647, 0, -1]\n" + rest_after_size,
         with([](LocalSettings& s) {
             s.size = {-2147483648, 2147483647, 0, -1};
         })},
        {"remote_id a number", "remote_id = 5\n" + kFullFile.substr(kFullFile.find('\n') + 1),
         with([](LocalSettings& s) { s.remote_id.clear(); })},
        {"kb_layout_type an array",
         "remote_id = '123456789'\nkb_layout_type = ['ISO']\n" +
             kFullFile.substr(kFullFile.find("size")),
         with([](LocalSettings& s) { s.kb_layout_type.clear(); })},
        {"fav holding a number",
         head + "size = [10, -20, 1280, 720]\nfav = ['111', 2]\n" +
             kFullFile.substr(kFullFile.find("[options]")),
         with([](LocalSettings& s) { s.fav.clear(); })},
        {"options holding a text and a number",
         head + "size = [10, -20, 1280, 720]\nfav = ['111', '222']\n" +
             "[options]\nlang = 'de'\nzoom = 2\n[ui_shell]\ntab = '2'\n",
         with([](LocalSettings& s) { s.options.clear(); })},
        {"options holding a nested table",
         head + "size = [10, -20, 1280, 720]\nfav = ['111', '222']\n" +
             "[ui_shell]\ntab = '2'\n[options]\nlang = 'de'\n[options.more]\nx = 'y'\n",
         with([](LocalSettings& s) { s.options.clear(); })},
        {"ui_shell holding a boolean",
         head + "size = [10, -20, 1280, 720]\nfav = ['111', '222']\n" +
             "[options]\nlang = 'de'\ntheme = 'dark'\n[ui_shell]\ntab = true\n",
         with([](LocalSettings& s) { s.ui_shell.clear(); })},
        {"options a text", "options = 'lang'\n" + kFullFile.substr(0, kFullFile.find("[options]")),
         with([](LocalSettings& s) {
             s.options.clear();
             s.ui_shell.clear();
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(local_file(), c.text);
        clear_captured();
        EXPECT_EQ(cfg::load_local_settings(), c.expected);
        EXPECT_EQ(error_lines(), 0u);
    }
}

TEST_F(LocalSettingsTest, MissingFileGivesDefaultsSilently) {
    ASSERT_FALSE(exists(local_file()));
    EXPECT_EQ(cfg::load_local_settings(), LocalSettings{});
    EXPECT_EQ(cfg::get_local_option("lang"), "");
    EXPECT_TRUE(captured().empty());
    EXPECT_FALSE(exists(local_file()));
}

TEST_F(LocalSettingsTest, UnreadableFileLogsAndGivesDefaults) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"not TOML", "remote_id = \n", "Bad TOML data"},
        {"a key given twice", "remote_id = 'a'\nremote_id = 'b'\n", "Bad TOML data"},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBFremote_id = 'a'\n", "Bad TOML data"},
        {"not UTF-8", "remote_id = '\xFF'\n", "Failed to read configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_local();
        write_file(local_file(), c.text);
        const FileStamp before = local();
        clear_captured();
        EXPECT_EQ(cfg::load_local_settings(), LocalSettings{});
        EXPECT_EQ(count_lines(Level::Error, kTarget,
                              "Failed to load config '" + local_file() + "': " + c.message),
                  1u);
        EXPECT_EQ(error_lines(), 1u);
        // The held record starts from the defaults too, and reading leaves the file alone.
        clear_captured();
        EXPECT_EQ(cfg::get_local_option("remote_id"), "");
        EXPECT_EQ(count_lines(Level::Error, kTarget,
                              "Failed to load config '" + local_file() + "': " + c.message),
                  1u);
        EXPECT_EQ(local(), before);
    }
}

// ---- store -----------------------------------------------------------------------------

TEST_F(LocalSettingsTest, StoreWritesFieldsInOrderWithTheTablesLast) {
    LocalSettings s = full_record();
    s.fav = {"it's", "a\"b\\c", "line\nbreak", ""};
    s.options = {{"lang", "de"}, {"key with space", "v"}};
    cfg::store_local_settings(s);

    EXPECT_EQ(read_file(local_file()),
              "remote_id = '123456789'\n"
              "kb_layout_type = 'ISO'\n"
              "size = [\n    10,\n    -20,\n    1280,\n    720,\n]\n"
              "fav = [\n    \"it's\",\n    'a\"b\\c',\n    \"line\\nbreak\",\n    '',\n]\n"
              "\n[options]\n\"key with space\" = 'v'\nlang = 'de'\n"
              "\n[ui_shell]\ntab = '2'\n");
    EXPECT_EQ(cfg::load_local_settings(), s);
    struct stat st {};
    ASSERT_EQ(::stat(local_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The empty record: empty arrays and empty tables, read back as the defaults.
    cfg::store_local_settings(LocalSettings{});
    EXPECT_EQ(read_file(local_file()),
              "remote_id = ''\nkb_layout_type = ''\nsize = [\n    0,\n    0,\n    0,\n    0,\n]\n"
              "fav = []\n\n[options]\n\n[ui_shell]\n");
    EXPECT_EQ(cfg::load_local_settings(), LocalSettings{});
    EXPECT_TRUE(captured().empty());
}

TEST_F(LocalSettingsTest, SetKeepsTheOtherFieldsAsLoaded) {
    write_file(local_file(), "unknown = 'gone after the store'\n" + kFullFile);
    cfg::set_local_option("theme", "light");

    LocalSettings expected = full_record();
    expected.options["theme"] = "light";
    EXPECT_EQ(cfg::load_local_settings(), expected);
    EXPECT_EQ(read_file(local_file()).find("unknown"), std::string::npos);
}

TEST_F(LocalSettingsTest, FailedStoreKeepsTheChangeInMemoryAndLogs) {
    // A directory where the file belongs: the load fails, and so does every store.
    std::filesystem::create_directories(local_file());
    cfg::set_local_option("theme", "dark");
    EXPECT_EQ(count_lines(Level::Error, kTarget,
                          "Failed to store _local config: Failed to write configuration file"),
              1u);
    EXPECT_EQ(cfg::get_local_option("theme"), "dark");
    EXPECT_TRUE(std::filesystem::is_directory(local_file()));
}

// ---- lookup and setter -----------------------------------------------------------------

TEST_F(LocalSettingsTest, OverrideThenStoredThenDefault) {
    struct Case {
        std::string name;
        Entries overrides;
        StringMap stored;
        Entries defaults;
        std::string expected;
    };
    const Case cases[] = {
        {"no map holds it", {}, {}, {}, ""},
        {"default only", {}, {}, {{"k", "d"}}, "d"},
        {"stored over default", {}, {{"k", "s"}}, {{"k", "d"}}, "s"},
        {"override over stored and default", {{"k", "o"}}, {{"k", "s"}}, {{"k", "d"}}, "o"},
        {"empty override is a hit", {{"k", ""}}, {{"k", "s"}}, {{"k", "d"}}, ""},
        {"stored empty value is a hit", {}, {{"k", ""}}, {{"k", "d"}}, ""},
        {"other keys do not count", {{"k2", "o"}}, {{"k3", "s"}}, {{"k4", "d"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_local_state();
        LocalSettings s;
        s.options = c.stored;
        cfg::store_local_settings(s);
        fill(cfg::OVERRIDE_LOCAL_SETTINGS(), c.overrides);
        fill(cfg::DEFAULT_LOCAL_SETTINGS(), c.defaults);
        EXPECT_EQ(cfg::get_local_option("k"), c.expected);
    }
}

TEST_F(LocalSettingsTest, SetStoresOnlyWhatIsWorthStoring) {
    struct Case {
        std::string name;
        std::optional<StringMap> file;  // none: no file at start
        Entries overrides;
        Entries defaults;
        std::string key;
        std::string value;
        StringMap stored_after;
        bool writes;
        std::string reads_after;
    };
    const StringMap theme_dark = {{"theme", "dark"}};
    const Case cases[] = {
        {"first change creates the file",
         std::nullopt,
         {},
         {},
         "theme",
         "dark",
         theme_dark,
         true,
         "dark"},
        {"new key",
         StringMap{{"a", "1"}},
         {},
         {},
         "theme",
         "dark",
         StringMap{{"a", "1"}, {"theme", "dark"}},
         true,
         "dark"},
        {"another value",
         theme_dark,
         {},
         {},
         "theme",
         "light",
         StringMap{{"theme", "light"}},
         true,
         "light"},
        {"same value", theme_dark, {}, {}, "theme", "dark", theme_dark, false, "dark"},
        {"empty value, no file", std::nullopt, {}, {}, "theme", "", {}, false, ""},
        {"empty value removes a stored key", theme_dark, {}, {}, "theme", "", {}, true, ""},
        {"empty value for a key not stored",
         theme_dark,
         {},
         {},
         "other",
         "",
         theme_dark,
         false,
         ""},
        {"overridden key is removed",
         theme_dark,
         {{"theme", "fixed"}},
         {},
         "theme",
         "light",
         {},
         true,
         "fixed"},
        {"overridden key is removed even for its stored value",
         theme_dark,
         {{"theme", "fixed"}},
         {},
         "theme",
         "dark",
         {},
         true,
         "fixed"},
        {"overridden key not stored",
         StringMap{{"a", "1"}},
         {{"theme", "fixed"}},
         {},
         "theme",
         "dark",
         StringMap{{"a", "1"}},
         false,
         "fixed"},
        {"default value removes a stored key",
         theme_dark,
         {},
         {{"theme", "light"}},
         "theme",
         "light",
         {},
         true,
         "light"},
        {"default value for a key not stored",
         std::nullopt,
         {},
         {{"theme", "light"}},
         "theme",
         "light",
         {},
         false,
         "light"},
        {"a value other than the default is stored",
         std::nullopt,
         {},
         {{"theme", "light"}},
         "theme",
         "dark",
         theme_dark,
         true,
         "dark"},
        {"values compare byte for byte",
         theme_dark,
         {},
         {{"theme", "Dark"}},
         "theme",
         "dark ",
         StringMap{{"theme", "dark "}},
         true,
         "dark "},
        {"lang default stores lang empty",
         std::nullopt,
         {},
         {{"lang", "fr"}},
         "lang",
         "default",
         StringMap{{"lang", ""}},
         true,
         ""},
        {"lang default over a stored language",
         StringMap{{"lang", "de"}},
         {},
         {},
         "lang",
         "default",
         StringMap{{"lang", ""}},
         true,
         ""},
        {"lang default is written even when already empty",
         StringMap{{"lang", ""}},
         {},
         {},
         "lang",
         "default",
         StringMap{{"lang", ""}},
         true,
         ""},
        {"lang default equal to the default map removes lang",
         StringMap{{"lang", "de"}},
         {},
         {{"lang", "default"}},
         "lang",
         "default",
         {},
         true,
         "default"},
        {"lang default for an overridden lang",
         StringMap{{"lang", "de"}},
         {{"lang", "en"}},
         {},
         "lang",
         "default",
         {},
         true,
         "en"},
        {"default is special for lang only",
         theme_dark,
         {},
         {},
         "theme",
         "default",
         StringMap{{"theme", "default"}},
         true,
         "default"},
        {"lang empty removes it",
         StringMap{{"lang", ""}},
         {},
         {{"lang", "fr"}},
         "lang",
         "",
         {},
         true,
         "fr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_local_state();
        std::filesystem::remove(local_file());
        if (c.file) {
            LocalSettings s;
            s.options = *c.file;
            cfg::store_local_settings(s);
        }
        fill(cfg::OVERRIDE_LOCAL_SETTINGS(), c.overrides);
        fill(cfg::DEFAULT_LOCAL_SETTINGS(), c.defaults);
        const FileStamp before = local();

        cfg::set_local_option(c.key, c.value);

        EXPECT_EQ(local() != before, c.writes);
        EXPECT_EQ(exists(local_file()), c.file.has_value() || c.writes);
        EXPECT_EQ(cfg::get_local_option(c.key), c.reads_after);
        restart_local();
        EXPECT_EQ(cfg::load_local_settings().options, c.stored_after);
        EXPECT_EQ(cfg::get_local_option(c.key), c.reads_after);
    }
    EXPECT_TRUE(captured().empty());
}

TEST_F(LocalSettingsTest, RecordIsLoadedOnceAndTheNextStoreOverwritesOutsideChanges) {
    write_file(local_file(), "[options]\na = '1'\n");
    EXPECT_EQ(cfg::get_local_option("a"), "1");
    write_file(local_file(), "[options]\na = '2'\nb = 'outside'\n");
    EXPECT_EQ(cfg::get_local_option("a"), "1");
    EXPECT_EQ(cfg::get_local_option("b"), "");
    cfg::set_local_option("c", "3");
    EXPECT_EQ(cfg::load_local_settings().options, (StringMap{{"a", "1"}, {"c", "3"}}));
}

}  // namespace
