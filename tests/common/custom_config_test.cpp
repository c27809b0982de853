#include "halvoran/common/custom_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/crypto.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace libhalvoran::common;
using qtx_common::config::LockedMap;
using test_support::error_lines;
using test_support::TempHomeTest;
using test_support::write_file;

std::string b64(std::string_view text) {
    return qtx_common::crypto::base64_encode(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

struct NamedMap {
    const char* name;
    LockedMap& (*get)();
};

const std::vector<NamedMap>& all_maps() {
    namespace c = qtx_common::config;
    static const std::vector<NamedMap> maps = {
        {"override", c::OVERRIDE_SETTINGS},
        {"default", c::DEFAULT_SETTINGS},
        {"override_local", c::OVERRIDE_LOCAL_SETTINGS},
        {"default_local", c::DEFAULT_LOCAL_SETTINGS},
        {"override_display", c::OVERRIDE_DISPLAY_SETTINGS},
        {"default_display", c::DEFAULT_DISPLAY_SETTINGS},
        {"builtin", c::BUILTIN_SETTINGS},
        {"preset", c::PRESET_SETTINGS},
    };
    return maps;
}

// Every non-empty map, by name, in key order.
Snapshot snapshot() {
    Snapshot out;
    for (const auto& m : all_maps()) {
        LockedMap& map = m.get();
        std::shared_lock lock(map.lock);
        if (map.map.empty()) continue;
        out[m.name] = {map.map.begin(), map.map.end()};
    }
    return out;
}

void clear_maps() {
    for (const auto& m : all_maps()) {
        LockedMap& map = m.get();
        std::unique_lock lock(map.lock);
        map.map.clear();
    }
}

class CustomConfigTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        clear_maps();
        qtx_common::config::set_app_name("Halvoran");
        bundle_ = fs::path(home_) / "App.app" / "Contents";
        executable_ = (bundle_ / "MacOS" / "service").string();
        // The kernel walks "MacOS/.." itself, so the directory has to be there.
        fs::create_directories(bundle_ / "MacOS");
        file_ = (bundle_ / "Resources" / "custom_.txt").string();
    }
    void TearDown() override {
        clear_maps();
        TempHomeTest::TearDown();
    }

    void apply_json(std::string_view json) { apply_custom_client_config(b64(json)); }

    fs::path bundle_;
    std::string executable_;
    std::string file_;
};

// ---- Decoding and parsing ------------------------------------------------------------

TEST(CustomConfigParse, RejectsTextThatIsNotStrictBase64) {
    const std::string object = b64(R"({"app-name":"X"})");
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"line break inside", object.substr(0, 4) + "\n" + object.substr(4)},
        {"space inside", object.substr(0, 4) + " " + object.substr(4)},
        {"trailing line break (cut only by the loader)", object + "\n"},
        {"padding missing", "eyJhIjoxfQ"},
        {"non-zero bits after the data", "eyJhIjoxfR=="},
        {"url-safe alphabet", "-_8="},
        {"byte-order mark before", "\xEF\xBB\xBF" + object},
    };
    ASSERT_TRUE(decode_custom_client_config("eyJhIjoxfQ==").has_value());
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_custom_client_config(c.text).has_value()) << c.what;
        EXPECT_FALSE(parse_custom_client_config(c.text).has_value()) << c.what;
    }
}

TEST(CustomConfigParse, RejectsJsonThatIsNotOneUtf8Object) {
    struct Case {
        const char* what;
        std::string json;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not JSON", "app-name=X"},
        {"array", R"([{"app-name":"X"}])"},
        {"string", R"("X")"},
        {"null", "null"},
        {"object followed by text", R"({"app-name":"X"} x)"},
        {"two objects", R"({}{})"},
        {"unclosed object", R"({"a":"b")"},
        {"trailing comma", R"({"a":"b",})"},
        {"bytes that are not UTF-8 in a string", "{\"a\":\"\xC3\x28\"}"},
        {"not UTF-8 in a name", "{\"\xFF\":\"v\"}"},
        {"lone surrogate escape", R"({"a":"\ud800"})"},
        {"number out of range in an ignored value", R"({"a":1e999})"},
        {"nesting beyond the limit",
         "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"},
        {"broken value inside a section", R"({"default-settings":{"a":tru}})"},
    };
    for (const auto& c : cases) {
        const std::string text = b64(c.json);
        ASSERT_TRUE(decode_custom_client_config(text).has_value()) << c.what;
        EXPECT_FALSE(parse_custom_client_json(c.json).has_value()) << c.what;
        EXPECT_FALSE(parse_custom_client_config(text).has_value()) << c.what;
    }
}

TEST(CustomConfigParse, ReadsMembersKeepingLastOfRepeatedNames) {
    auto parsed = parse_custom_client_config(b64(R"( {
        "app-name": "First", "app-name": "Second",
        "default-settings": {"allow-websocket": "Y"},
        "default-settings": {"theme": "dark", "theme": 1, "lang": "N", "lang": "fr",
                             "n": null, "o": {"x": "y"}, "a": ["z"], "b": true},
        "override-settings": "not an object",
        "password": "p", "password": "q", "salt": "s", "salt": 5, "port": 21116,
        "nested": {"k": "v"}
    } )"
                                                 "\n\t"));
    ASSERT_TRUE(parsed.has_value());
    CustomClientConfig expected;
    expected.app_name = "Second";
    expected.default_settings = {{"lang", "fr"}};
    expected.presets = {{"password", "q"}};
    EXPECT_EQ(*parsed, expected);
}

TEST(CustomConfigParse, AppNameOfAnotherTypeIsNoAppName) {
    struct Case {
        const char* json;
        std::optional<std::string> app_name;
    };
    const Case cases[] = {
        {R"({"app-name":"Acme Desk"})", "Acme Desk"},
        {R"({"app-name":""})", ""},
        {R"({"app-name":7})", std::nullopt},
        {R"({"app-name":null})", std::nullopt},
        {R"({"app-name":["x"]})", std::nullopt},
        {R"({"app-name":"x","app-name":false})", std::nullopt},
        {R"({"app-name":false,"app-name":"y"})", "y"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_custom_client_config(b64(c.json));
        ASSERT_TRUE(parsed.has_value()) << c.json;
        EXPECT_EQ(parsed->app_name, c.app_name) << c.json;
        EXPECT_TRUE(parsed->presets.empty()) << c.json;
    }
}

// ---- Applying ------------------------------------------------------------------------

TEST_F(CustomConfigTest, BadBase64IsLoggedAndChangesNothing) {
    apply_custom_client_config("eyJhcHAtbmFtZSI6IlgifQ");  // {"app-name":"X"} without "="
    EXPECT_EQ(error_lines(), std::vector<std::string>{"Failed to decode custom client config"});
    EXPECT_EQ(qtx_common::config::app_name(), "Halvoran");
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(CustomConfigTest, BadJsonIsLoggedAndChangesNothing) {
    for (const char* json :
         {R"([1])", R"({"app-name":"X","default-settings":{"a":"b"}} 1)", "not json"}) {
        test_support::clear_log();
        apply_json(json);
        EXPECT_EQ(error_lines(), std::vector<std::string>{"Failed to parse custom client config"})
            << json;
        EXPECT_EQ(qtx_common::config::app_name(), "Halvoran") << json;
        EXPECT_TRUE(snapshot().empty()) << json;
    }
    for (const auto& r : test_support::logged())
        EXPECT_EQ(r.target, "libhalvoran::common");
}

TEST_F(CustomConfigTest, AppNameReplacesTheNameThatSettingsPathsUse) {
    apply_json(R"({"app-name":"Acme Desk"})");
    EXPECT_EQ(qtx_common::config::app_name(), "Acme Desk");
    EXPECT_NE(qtx_common::config::config_file_path("2").find(".Acme-Desk/Acme Desk2.toml"),
              std::string::npos);

    apply_json(R"({"app-name":""})");
    EXPECT_EQ(qtx_common::config::app_name(), "");

    qtx_common::config::set_app_name("Halvoran");
    apply_json(R"({"app-name":42})");
    EXPECT_EQ(qtx_common::config::app_name(), "Halvoran");
    EXPECT_TRUE(snapshot().empty());
    EXPECT_TRUE(error_lines().empty());
}

TEST_F(CustomConfigTest, SectionEntriesGoWhereTheKeyTablesSay) {
    struct Case {
        const char* section;
        const char* key;
        Snapshot expected;
    };
    auto both = [](std::initializer_list<const char*> keys) {
        std::map<std::string, std::string> m;
        for (const char* k : keys)
            m[k] = "v";
        return m;
    };
    const Case cases[] = {
        {"default-settings", "view-only", {{"default_display", both({"view_only"})}}},
        {"override-settings",
         "show-monitors-toolbar",
         {{"override_display", both({"show_monitors_toolbar"})}}},
        // The tables match only in their "-" form.
        {"default-settings",
         "view_only",
         {{"default_display", both({"view_only", "view-only"})},
          {"default_local", both({"view_only", "view-only"})},
          {"default", both({"view_only", "view-only"})},
          {"builtin", both({"view_only", "view-only"})}}},
        // The display table comes first, so the local table never sees it.
        {"default-settings", "touch-mode", {{"default_display", both({"touch-mode"})}}},
        {"default-settings", "theme", {{"default_local", both({"theme"})}}},
        {"override-settings", "hideAbTagsPanel", {{"override_local", both({"hideAbTagsPanel"})}}},
        {"default-settings", "allow-websocket", {{"default", both({"allow-websocket"})}}},
        {"override-settings", "proxy-url", {{"override", both({"proxy-url"})}}},
        {"default-settings", "disable-unlock-pin", {{"builtin", both({"disable-unlock-pin"})}}},
        {"override-settings", "disable-unlock-pin", {{"builtin", both({"disable-unlock-pin"})}}},
        {"override-settings",
         "a-b",
         {{"override_display", both({"a_b", "a-b"})},
          {"override_local", both({"a_b", "a-b"})},
          {"override", both({"a_b", "a-b"})},
          {"builtin", both({"a_b", "a-b"})}}},
        {"default-settings",
         "x_y-z",
         {{"default_display", both({"x_y_z", "x-y-z"})},
          {"default_local", both({"x_y_z", "x-y-z"})},
          {"default", both({"x_y_z", "x-y-z"})},
          {"builtin", both({"x_y_z", "x-y-z"})}}},
        // Case counts: this is no table key.
        {"default-settings",
         "THEME",
         {{"default_display", both({"THEME"})},
          {"default_local", both({"THEME"})},
          {"default", both({"THEME"})},
          {"builtin", both({"THEME"})}}},
    };
    for (const auto& c : cases) {
        clear_maps();
        apply_json(std::string("{\"") + c.section + "\":{\"" + c.key + "\":\"v\"}}");
        EXPECT_EQ(snapshot(), c.expected) << c.section << " " << c.key;
    }
    EXPECT_TRUE(error_lines().empty());
}

TEST_F(CustomConfigTest, OnlyStringEntriesOfAnObjectSectionAreUsed) {
    apply_json(R"({
        "default-settings": {"allow-websocket": true, "enable-abr": 1, "theme": null,
                             "lang": ["fr"], "key": {"k": "v"}, "whitelist": "1.2.3.4"},
        "override-settings": "Y",
        "app-name": {"name": "X"}
    })");
    EXPECT_EQ(snapshot(), (Snapshot{{"default", {{"whitelist", "1.2.3.4"}}}}));
    EXPECT_EQ(qtx_common::config::app_name(), "Halvoran");
}

TEST_F(CustomConfigTest, LaterKeyInByteOrderWinsACollision) {
    // "a-b" and "a_b" land on the same keys; "_" sorts after "-", whatever the file order.
    apply_json(R"({"default-settings":{"a_b":"underscore","a-b":"dash"}})");
    std::map<std::string, std::string> expected = {{"a_b", "underscore"}, {"a-b", "underscore"}};
    EXPECT_EQ(snapshot(), (Snapshot{{"default_display", expected},
                                    {"default_local", expected},
                                    {"default", expected},
                                    {"builtin", expected}}));
}

TEST_F(CustomConfigTest, OverrideSectionWinsInTheSharedBuiltinMap) {
    apply_json(R"({"override-settings":{"hide-tray":"N"},"default-settings":{"hide-tray":"Y"}})");
    EXPECT_EQ(snapshot(), (Snapshot{{"builtin", {{"hide-tray", "N"}}}}));
}

TEST_F(CustomConfigTest, OtherTopLevelStringsBecomePresets) {
    apply_json(R"({"password":"secret1","salt":"abc","port":21116,"flag":true,
                   "app-name":"Acme","default-settings":{}})");
    EXPECT_EQ(snapshot(), (Snapshot{{"preset", {{"password", "secret1"}, {"salt", "abc"}}}}));
    EXPECT_EQ(qtx_common::config::app_name(), "Acme");
}

TEST_F(CustomConfigTest, AppliedMapsAreWhatOptionReadersSee) {
    apply_json(R"({"default-settings":{"allow-websocket":"Y"},
                   "override-settings":{"disable-unlock-pin":"Y"}})");
    EXPECT_EQ(qtx_common::config::get_option("allow-websocket"), "Y");
    EXPECT_TRUE(qtx_common::config::unlock_pin_disabled());
    EXPECT_FALSE(qtx_common::config::permanent_password_change_disabled());
}

// ---- Loading the file ----------------------------------------------------------------

TEST_F(CustomConfigTest, MissingFileIsSilent) {
    load_custom_client_config_for(executable_);
    // A dangling link counts as nothing there: the test follows links.
    fs::create_directories(fs::path(file_).parent_path());
    fs::create_symlink(bundle_ / "nowhere", file_);
    load_custom_client_config_for(executable_);
    load_custom_client_config_for("");
    load_custom_client_config_for("/");
    EXPECT_TRUE(test_support::logged().empty());
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(qtx_common::config::app_name(), "Halvoran");
}

TEST_F(CustomConfigTest, FileIsTrimmedOfWhiteSpaceAroundTheBase64) {
    write_file(file_, " \t" + b64(R"({"app-name":"Acme","salt":"s"})") + "\r\n\xC2\xA0\n");
    load_custom_client_config_for(executable_);
    EXPECT_TRUE(error_lines().empty());
    EXPECT_EQ(qtx_common::config::app_name(), "Acme");
    EXPECT_EQ(snapshot(), (Snapshot{{"preset", {{"salt", "s"}}}}));
}

TEST_F(CustomConfigTest, FileTextFaultsAreReportedByStep) {
    const std::string good = b64(R"({"app-name":"Acme"})");
    struct Case {
        const char* what;
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"line break inside", good.substr(0, 8) + "\n" + good.substr(8),
         "Failed to decode custom client config"},
        {"byte-order mark", "\xEF\xBB\xBF" + good, "Failed to decode custom client config"},
        {"empty file", "", "Failed to parse custom client config"},
        {"array", b64("[]"), "Failed to parse custom client config"},
        {"not UTF-8", good + "\xFF", "Failed to read custom client config"},
    };
    for (const auto& c : cases) {
        test_support::clear_log();
        write_file(file_, c.content);
        load_custom_client_config_for(executable_);
        EXPECT_EQ(error_lines(), std::vector<std::string>{c.message}) << c.what;
        EXPECT_EQ(qtx_common::config::app_name(), "Halvoran") << c.what;
        EXPECT_TRUE(snapshot().empty()) << c.what;
    }
}

TEST_F(CustomConfigTest, DirectoryAtThePathCannotBeRead) {
    fs::create_directories(file_);
    load_custom_client_config_for(executable_);
    EXPECT_EQ(error_lines(), std::vector<std::string>{"Failed to read custom client config"});
}

TEST_F(CustomConfigTest, FileWithoutReadPermissionCannotBeRead) {
    write_file(file_, b64(R"({"app-name":"Acme"})"), 0000);
    // Everyone may walk to the file; only reading it is refused.
    for (fs::path p = fs::path(file_).parent_path();; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p == fs::path(home_)) break;
    }
    auto child = test_support::run_in_child([&]() -> std::string {
        if (::geteuid() == 0) {
            uid_t uid = 61000;
            while (::getpwuid(uid) != nullptr)
                ++uid;
            if (!test_support::become_user(uid, static_cast<gid_t>(uid)))
                return std::string(test_support::kChildSkip) + "cannot drop root";
        }
        test_support::clear_log();
        load_custom_client_config_for(executable_);
        std::string out;
        for (const auto& line : error_lines())
            out += line + "\n";
        return out + "app=" + qtx_common::config::app_name();
    });
    ASSERT_TRUE(child.exited);
    if (child.output.starts_with(test_support::kChildSkip)) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, "Failed to read custom client config\napp=Halvoran");
}

TEST_F(CustomConfigTest, LoaderLooksInResourcesBesideTheExecutableDirectory) {
    write_file(file_, b64(R"({"override-settings":{"view-only":"Y"}})"));
    // Contents/MacOS/../Resources: the ".." is taken as it stands.
    load_custom_client_config_for((bundle_ / "MacOS" / "other-name").string());
    EXPECT_EQ(snapshot(), (Snapshot{{"override_display", {{"view_only", "Y"}}}}));
}

}  // namespace
