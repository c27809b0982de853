#include "qtx_common/config/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/temp_home.hpp"

namespace {

using namespace qtx_common::config;
using test_support::TempHomeTest;

class PathsTest : public TempHomeTest {
protected:
    // The settings directory for the default names under home_.
    std::string settings_dir() const {
        return home_ + "/Library/Preferences/" + org_id() + ".Halvoran";
    }
};

TEST_F(PathsTest, DefaultNames) {
    EXPECT_EQ(app_name(), "Halvoran");
    EXPECT_FALSE(org_id().empty());
    EXPECT_EQ(org_id().find(' '), std::string::npos);
}

TEST_F(PathsTest, SettingsFilesOfTheDefaultName) {
    EXPECT_EQ(config_file_path(""), settings_dir() + "/Halvoran.toml");
    EXPECT_EQ(config_file_path("2"), settings_dir() + "/Halvoran2.toml");
    EXPECT_EQ(config_file_path("_local"), settings_dir() + "/Halvoran_local.toml");
    EXPECT_EQ(config_file_path("_hwcodec"), settings_dir() + "/Halvoran_hwcodec.toml");
    EXPECT_EQ(config_path("x.y"), settings_dir() + "/x.y");
    EXPECT_EQ(config_path(""), settings_dir() + "/");
    EXPECT_EQ(config_path("/elsewhere/f"), "/elsewhere/f");
    EXPECT_EQ(log_dir_path(), home_ + "/Library/Logs/Halvoran");
}

TEST_F(PathsTest, SpacesAreDashedInTheDirectoryNameOnly) {
    set_app_name("My App");
    const std::string dir = home_ + "/Library/Preferences/" + org_id() + ".My-App";
    EXPECT_EQ(config_file_path(""), dir + "/My App.toml");
    EXPECT_EQ(config_file_path("2"), dir + "/My App2.toml");
    EXPECT_EQ(log_dir_path(), home_ + "/Library/Logs/My App");
    EXPECT_EQ(ipc_dir(501, "_service"), "/tmp/My App-service");
    EXPECT_EQ(ipc_dir(501, "_x"), "/tmp/My App-501");
}

struct HomeCase {
    std::string_view home;
    std::string_view expected_dir;  // with "<org>" standing for the organisation id
};

const HomeCase kHomes[] = {
    {"/Users/ann", "/Users/ann/Library/Preferences/<org>.Halvoran"},
    {"/Users/ann/", "/Users/ann/Library/Preferences/<org>.Halvoran"},
    // Not UTF-8: the replacement is not made.
    {"/Users/\xff\xfe", "/Users/\xff\xfe/Library/Application Support/<org>.Halvoran"},
    // The home's own "Application Support" is replaced too.
    {"/srv/Application Support/ann", "/srv/Preferences/ann/Library/Preferences/<org>.Halvoran"},
    {"/a/Application SupportApplication Support",
     "/a/PreferencesPreferences/Library/Preferences/<org>.Halvoran"},
};

TEST_F(PathsTest, HomeDirectoryForms) {
    for (const auto& c : kHomes) {
        ::setenv("HOME", std::string(c.home).c_str(), 1);
        std::string expected(c.expected_dir);
        expected.replace(expected.find("<org>"), 5, org_id());
        EXPECT_EQ(home_dir(), c.home);
        EXPECT_EQ(config_path("f"), expected + "/f") << c.home;
    }
}

TEST_F(PathsTest, EmptyOrUnsetHomeFallsBackToTheUserDatabase) {
    const passwd* entry = ::getpwuid(::getuid());
    const std::string db_home = entry && entry->pw_dir ? entry->pw_dir : "";
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_dir(), db_home);
    ::unsetenv("HOME");
    EXPECT_EQ(home_dir(), db_home);
    if (!db_home.empty()) {
        EXPECT_TRUE(config_file_path("").starts_with(db_home)) << config_file_path("");
    }
}

TEST_F(PathsTest, NoHomeAtAllGivesEmptyPaths) {
    auto child = test_support::run_in_child([] {
        if (std::string why = test_support::lose_home(); !why.empty())
            return std::string(test_support::kChildSkip) + why;
        return "home=[" + home_dir() + "] path=[" + config_path("x") + "] file=[" +
               config_file_path("") + "] log=[" + log_dir_path() + "]";
    });
    ASSERT_TRUE(child.exited);
    if (child.output.starts_with(test_support::kChildSkip)) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, "home=[] path=[] file=[] log=[]");
}

struct PostfixCase {
    std::string_view postfix;
    bool is_protected;
};

const PostfixCase kPostfixes[] = {
    {"_service", true}, {"_uinput_", true},   {"_uinput_0", true},  {"_uinput_kbd", true},
    {"_uinput", false}, {"_service2", false}, {"_servic", false},   {"_uinputX", false},
    {"", false},        {"_SERVICE", false},  {"x_service", false}, {"_uinput_\xff", true},
};

TEST_F(PathsTest, IpcDirectoryByPostfix) {
    for (const auto& c : kPostfixes) {
        EXPECT_EQ(is_protected_postfix(c.postfix), c.is_protected) << c.postfix;
        EXPECT_EQ(ipc_dir(4294967295u, c.postfix),
                  c.is_protected ? "/tmp/Halvoran-service" : "/tmp/Halvoran-4294967295")
            << c.postfix;
    }
}

TEST_F(PathsTest, IpcPathUsesTheEffectiveUser) {
    EXPECT_EQ(ipc_path("_service"), "/tmp/Halvoran-service/ipc_service");
    EXPECT_EQ(ipc_path("_uinput_1"), "/tmp/Halvoran-service/ipc_uinput_1");
    EXPECT_EQ(ipc_path(""), "/tmp/Halvoran-" + std::to_string(::geteuid()) + "/ipc");
    EXPECT_EQ(ipc_path("_cm"), "/tmp/Halvoran-" + std::to_string(::geteuid()) + "/ipc_cm");
}

struct ExtensionCase {
    std::string_view path;
    std::string_view expected;
};

const ExtensionCase kExtensions[] = {
    {"", ""},
    {"/", "/"},
    {"//", "//"},
    {".", "."},
    {"./", "./"},
    {"/.", "/."},
    {"..", ".."},
    {"a/..", "a/.."},
    {"a/../", "a/../"},
    {"a", "a.toml"},
    {"a.b", "a.b.toml"},
    {"a.toml", "a.toml.toml"},
    {".x", ".x.toml"},
    {"a.", "a..toml"},
    {"...", "....toml"},
    {"/d/a", "/d/a.toml"},
    {"/d/a/", "/d/a.toml"},
    {"/d/a//", "/d/a.toml"},
    {"/d/a/.", "/d/a.toml"},
    {"/d/a/./", "/d/a.toml"},
    {"/d/a/./.", "/d/a.toml"},
    {"d/./a", "d/./a.toml"},
    {"/d/My App", "/d/My App.toml"},
};

TEST(SetTomlExtension, Cases) {
    for (const auto& c : kExtensions)
        EXPECT_EQ(set_toml_extension(c.path), c.expected) << "path: " << c.path;
}

TEST_F(PathsTest, EmptyApplicationName) {
    set_app_name("");
    const std::string prefs = home_ + "/Library/Preferences/";
    EXPECT_EQ(config_path("f"), prefs + org_id() + "/f");
    // The file name is empty, so the directory's own name takes the extension.
    EXPECT_EQ(config_file_path(""), prefs + org_id() + ".toml");
    EXPECT_EQ(config_file_path("2"), prefs + org_id() + "/2.toml");
    EXPECT_EQ(ipc_dir(0, "_service"), "/tmp/-service");
    EXPECT_EQ(ipc_dir(7, "_cm"), "/tmp/-7");
    EXPECT_EQ(log_dir_path(), home_ + "/Library/Logs/");
}

TEST_F(PathsTest, PathsFollowARenamedApplication) {
    const std::string before = config_file_path("");
    set_app_name("Other");
    EXPECT_EQ(config_file_path(""),
              home_ + "/Library/Preferences/" + org_id() + ".Other/Other.toml");
    set_app_name("Halvoran");
    EXPECT_EQ(config_file_path(""), before);
}

}  // namespace
