/*
 * Runs the settings load and store functions, the lenient TOML readers and TomlWriter against real
 * files under a temporary home, and checks results by file bytes, modes, leftover names and
 * captured log lines. record_toml and load_record are the two halves of a round trip through a
 * small record. The tests on the steps of a store install a hook that is told of each step and may
 * return an errno for it; the hook stays in force until it is replaced by an empty one, so it must
 * be cleared before what it refers to goes away. The tests near the end use forked processes, both
 * to get the pid of a dead writer and to kill stores at random moments.
 */
#include "qtx_common/config/settings_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/settings_toml.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/settings_file_testing.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qtx_common::config;
using namespace std::string_view_literals;
using test_support::error_lines;
using test_support::read_file;
using test_support::TempHomeTest;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;
namespace seam = qtx_common::config::testing;
using seam::StoreStep;

// A small record in the way the settings records use this module.
struct Record {
    std::string name;
    std::int32_t count = 0;
    bool flag = false;
    // Memberwise equality lets one expectation compare a whole record, with Record{} as the value
    // of a load that failed or filled nothing.
    bool operator==(const Record&) const = default;
};

// The keys go out in a fixed order, so equal records give equal bytes and a test can compare the
// stored file with this text without parsing it. For {"new", 1, false} the lines are name = 'new',
// count = 1 and flag = false.
std::string record_toml(const Record& r) {
    TomlWriter w;
    w.text("name", r.name);
    w.integer("count", r.count);
    w.boolean("flag", r.flag);
    return w.text();
}

// A load that fails hands out the default record, so a test can tell a refused file from one whose
// fields merely fell back to defaults by looking at ok.
struct Loaded {
    bool ok = false;
    Record record;
};

// "strict" stands for a field whose record fails the load when it does not fit.
Loaded load_record(std::string_view suffix) {
    Loaded out;
    // Filled apart from the result, because the callback sets fields before it may refuse the
    // table. With name = 'x' and strict = 'no' the name has been read by then, yet the caller
    // still gets an empty record.
    Record read;
    out.ok = load_settings_file(suffix, [&](const toml::table& t) {
        read.name = toml_text(t, "name");
        read.count = toml_i32(t, "count");
        read.flag = toml_bool(t, "flag");
        // An absent key gives a null pointer and passes; a present one must be an integer.
        // Returning false makes the load fail with the same "Bad TOML data" line as a syntax
        // error.
        if (const auto* strict = t.get("strict"); strict && !strict->is_integer()) return false;
        return true;
    });
    if (out.ok) out.record = read;
    return out;
}

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask keeps the
// setuid, setgid and sticky bits, so a comparison with 0600 also shows that these are clear. A
// missing entry gives 0, the same as mode 0000.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

mode_t current_umask() {
    // The umask can be read only by setting it, so it is 0 for a moment and then put back. Call
    // this while no other thread creates files, as their modes would not be masked in between.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Names in dir that have the form of a temporary file of the store.
std::vector<std::string> temporaries(const std::string& dir) {
    // Matches the whole name: a stem, a dot, the pid, the thread number in parentheses and a last
    // number. "x.12_ThreadId(1)_5" fits, while "x.toml" and "x.toml.bad" do not. The pid may be
    // that of any process.
    static const std::regex pattern(R"(.*\.\d+_ThreadId\(\d+\)_\d+)");
    std::vector<std::string> out;
    // With an error code passed in, a directory that does not exist gives an empty range, and so
    // an empty list, where the other constructor would throw.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (std::regex_match(name, pattern)) out.push_back(name);
    }
    return out;
}

// The path goes in byte for byte, so a test whose path is not valid UTF-8 must pass the form shown
// in the log, not the one on disk.
std::string load_line(const std::string& path, std::string_view message) {
    return "Failed to load config '" + path + "': " + std::string(message);
}

// lstat does not follow links, so a link counts as existing even when it is dangling or points to
// itself.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The paths are worked out again on each call and not kept in members, since a test may change the
// app name, and with it the path, after the fixture is set up.
class SettingsFileTest : public TempHomeTest {
protected:
    std::string file() const { return config_file_path(""); }
    std::string dir() const { return fs::path(file()).parent_path().string(); }
};

// ---- Load ------------------------------------------------------------------------------

struct LoadCase {
    std::string_view what;
    std::string_view content;
    bool ok;
    // Compared for failed loads too, where it has to be the default record.
    Record record;
    std::string_view error;  // the message of the one error line, or empty for none
};

// The error text tells the stage that failed: bytes that are not UTF-8 count as a failed read,
// while valid UTF-8 that does not parse, or that the callback refuses, is bad TOML. One byte order
// mark at the very start is skipped; a second one, or one after a space, is left for the parser to
// reject. In the range case 2147483648 is one above the 32-bit maximum, so count becomes 0 and the
// load still succeeds.
const LoadCase kLoads[] = {
    {"empty file", "", true, {}, ""},
    {"only a byte order mark", "\xEF\xBB\xBF", true, {}, ""},
    {"mark then record", "\xEF\xBB\xBFname = 'n'\ncount = 3\n", true, {"n", 3, false}, ""},
    {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBFname = 'n'\n", false, {}, "Bad TOML data"},
    {"mark not at the start", " \xEF\xBB\xBFname = 'n'\n", false, {}, "Bad TOML data"},
    {"not UTF-8", "name = '\xff'\n", false, {}, "Failed to read configuration file"},
    {"overlong UTF-8", "name = '\xC0\xAF'\n", false, {}, "Failed to read configuration file"},
    {"key given twice", "count = 1\ncount = 2\n", false, {}, "Bad TOML data"},
    {"syntax error", "name = \n", false, {}, "Bad TOML data"},
    {"wrong type leaves one field at its default",
     "name = 5\ncount = 7\nflag = true\n",
     true,
     {"", 7, true},
     ""},
    {"out of range integer", "count = 2147483648\nname = 'x'\n", true, {"x", 0, false}, ""},
    {"unknown key is skipped", "other = [1, 2]\nname = 'x'\n", true, {"x", 0, false}, ""},
    {"strict field that does not fit", "name = 'x'\nstrict = 'no'\n", false, {}, "Bad TOML data"},
    {"strict field that fits", "name = 'x'\nstrict = 1\n", true, {"x", 0, false}, ""},
};

TEST_F(SettingsFileTest, LoadCases) {
    for (const auto& c : kLoads) {
        SCOPED_TRACE(c.what);
        // Without this, the line of an earlier failing case would still be in the log and break
        // the exact match for the next one.
        test_support::clear_log();
        write_file(file(), c.content);
        Loaded got = load_record("");
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.record, c.record);
        if (c.error.empty())
            EXPECT_THAT(error_lines(), IsEmpty());
        else
            EXPECT_THAT(error_lines(), ElementsAre(load_line(file(), c.error)));
    }
}

// Looks at the whole log record, as error_lines gives the message text without its target. A lone
// "=" is not valid TOML and is the short way these tests make a load fail.
TEST_F(SettingsFileTest, LoadLineHasTheTargetOfTheModule) {
    write_file(file(), "=");
    load_record("");
    auto records = test_support::logged();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qtx_common::log::Level::Error);
    EXPECT_EQ(records[0].target, "qtx_common::config");
    EXPECT_EQ(records[0].message, load_line(file(), "Bad TOML data"));
}

// A missing file returns false just as a broken one does; what sets it apart is the silence. The
// check uses logged() so that a warning or a lower level would count as well.
TEST_F(SettingsFileTest, MissingFileIsSilent) {
    Loaded got = load_record("");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.record, Record{});
    EXPECT_THAT(test_support::logged(), IsEmpty());
    EXPECT_FALSE(exists(dir()));  // a load creates nothing
}

// An entry that exists but cannot be opened has a message of its own, unlike one that opens and
// then cannot be read.
TEST_F(SettingsFileTest, FileThatCannotBeOpened) {
    if (::geteuid() != 0) {
        // Mode 0000 denies reading even to the owner, so the open itself fails for an ordinary
        // user.
        write_file(file(), "name = 'x'\n", 0000);
    } else {
        // Root reads any mode, so the entry is made unopenable another way: a symbolic
        // link to itself.
        fs::create_directories(dir());
        // Resolving a link to itself never reaches a file, so the open gives up with ELOOP
        // whatever the user's rights.
        ASSERT_EQ(::symlink(file().c_str(), file().c_str()), 0);
    }
    EXPECT_FALSE(load_record("").ok);
    EXPECT_THAT(error_lines(), ElementsAre(load_line(file(), "Failed to load configuration file")));
}

// A directory can be opened for reading, and the failure comes after that, so the message is the
// one for a failed read.
TEST_F(SettingsFileTest, DirectoryInPlaceOfTheFile) {
    fs::create_directories(file());
    EXPECT_FALSE(load_record("").ok);
    EXPECT_THAT(error_lines(), ElementsAre(load_line(file(), "Failed to read configuration file")));
}

// Opening a FIFO for reading normally blocks until a writer opens the other end. None ever does
// here, so a load that waited would hang the test instead of failing it.
TEST_F(SettingsFileTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    fs::create_directories(dir());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_FALSE(load_record("").ok);
    EXPECT_THAT(error_lines(), ElementsAre(load_line(file(), "Failed to read configuration file")));
}

TEST_F(SettingsFileTest, LoadLineShowsBadBytesOfThePathAsReplacementCharacters) {
    // The byte 0xFF cannot occur in UTF-8. It stays as it is in the name on disk, while the log
    // line shows U+FFFD, the bytes EF BF BD, in its place. The name must be set before file() is
    // first called, because the path is built from it.
    set_app_name("Bad\xff");
    write_file(file(), "=");
    load_record("");
    const std::string shown = home_ + "/Library/Application Support/" + org_id() +
                              ".Bad\xEF\xBF\xBD/Bad\xEF\xBF\xBD.toml";
    EXPECT_THAT(error_lines(), ElementsAre(load_line(shown, "Bad TOML data")));
}

// ---- Lenient readers -------------------------------------------------------------------

TEST(TomlReaders, TypeMismatchesAndMissingKeysGiveDefaults) {
    // One table holds a value of each kind the readers may meet, so each reader is tried on its
    // own type and on foreign ones. The value of big fits the 64 bits of a TOML integer but not
    // the 32 that toml_i32 returns.
    toml::table t = toml::parse(
        "s = 'text'\ni = -12\nbig = 9999999999\nf = 1.5\nb = true\narr = [1]\n"
        "[sub]\ns = 'x'\n");
    EXPECT_EQ(toml_text(t, "s"), "text");
    EXPECT_EQ(toml_text(t, "i"), "");
    EXPECT_EQ(toml_text(t, "sub"), "");
    EXPECT_EQ(toml_text(t, "absent"), "");
    EXPECT_EQ(toml_i32(t, "i"), -12);
    EXPECT_EQ(toml_i32(t, "big"), 0);
    // There is no conversion between kinds: 1.5 is not cut to 1, a true does not count as 1, and a
    // nonzero integer is not true.
    EXPECT_EQ(toml_i32(t, "f"), 0);
    EXPECT_EQ(toml_i32(t, "s"), 0);
    EXPECT_EQ(toml_i32(t, "b"), 0);
    EXPECT_TRUE(toml_bool(t, "b"));
    EXPECT_FALSE(toml_bool(t, "i"));
    EXPECT_FALSE(toml_bool(t, "arr"));
    EXPECT_FALSE(toml_bool(t, "absent"));
}

// Both ends of the 32-bit range are accepted. One below the minimum has to give the default 0; a
// plain cast would wrap -2147483649 round to 2147483647.
TEST(TomlReaders, Int32Limits) {
    toml::table t = toml::parse("lo = -2147483648\nhi = 2147483647\nbelow = -2147483649\n");
    EXPECT_EQ(toml_i32(t, "lo"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(toml_i32(t, "hi"), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(toml_i32(t, "below"), 0);
}

// ---- Writer ----------------------------------------------------------------------------

const std::string_view kAwkward[] = {
    ""sv,
    "plain"sv,
    "it's"sv,
    "'"sv,
    "''''"sv,
    "\"quoted\""sv,
    "back\\slash"sv,
    "\\"sv,
    "trailing\\"sv,
    "line\nbreak"sv,
    "crlf\r\n"sv,
    "tab\there"sv,
    "nul\0inside"sv,
    "\x01\x02\x1F\x7F"sv,
    "\b\f"sv,
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv,
    "\xEF\xBB\xBF"sv,
    "'''literal'''"sv,
    "\"\"\"basic\"\"\""sv,
    "# not a comment"sv,
    "[not.a.table]"sv,
    "a = 'b'"sv,
    " spaced "sv,
    "\\u0041"sv,
};

// Stores the awkward texts as values under the plain keys k0, k1 and so on. The sv suffix on the
// texts keeps their full length, so the one with a NUL in it is not cut off after three bytes.
TEST(TomlWriterTest, StringsReadBackUnchanged) {
    TomlWriter w;
    for (std::size_t i = 0; i < std::size(kAwkward); ++i)
        w.text("k" + std::to_string(i), kAwkward[i]);
    toml::table t = toml::parse(w.text());
    // Counted before the values are looked at, since a string that ended too early could spill
    // over and add or swallow keys. On failure the whole written text is printed.
    ASSERT_EQ(t.size(), std::size(kAwkward)) << w.text();
    for (std::size_t i = 0; i < std::size(kAwkward); ++i) {
        const auto* value = t.get("k" + std::to_string(i));
        ASSERT_TRUE(value && value->is_string()) << i;
        EXPECT_EQ(value->as_string()->get(), kAwkward[i]) << i;
    }
}

// The same texts now serve as keys, among them the empty one, which TOML allows when it is quoted.
// The value is the index, so two keys that changed places would show.
TEST(TomlWriterTest, KeysReadBackUnchanged) {
    TomlWriter w;
    for (std::size_t i = 0; i < std::size(kAwkward); ++i)
        w.integer(kAwkward[i], static_cast<std::int64_t>(i));
    // A bare a.b would be read as key b inside a table a, so it must come out quoted. The values
    // start at 100, beyond the indexes of the awkward texts, so a mix-up between the two lists is
    // visible.
    const std::string_view more_keys[] = {"a.b", "a-b_C9", "with space", "1234", "-", "[x]"};
    for (std::size_t i = 0; i < std::size(more_keys); ++i)
        w.integer(more_keys[i], 100 + static_cast<std::int64_t>(i));
    toml::table t = toml::parse(w.text());
    // The sum holds only while no key is in both lists. TOML forbids giving a key twice, so a
    // repeated one would already make the parse throw.
    ASSERT_EQ(t.size(), std::size(kAwkward) + std::size(more_keys)) << w.text();
    for (std::size_t i = 0; i < std::size(kAwkward); ++i)
        EXPECT_EQ(t[kAwkward[i]].value<std::int64_t>(), static_cast<std::int64_t>(i)) << i;
    for (std::size_t i = 0; i < std::size(more_keys); ++i)
        EXPECT_EQ(t[more_keys[i]].value<std::int64_t>(), 100 + static_cast<std::int64_t>(i))
            << more_keys[i];
}

// Pins the exact bytes. A value goes into single quotes, where nothing is escaped, unless it holds
// a quote, a line feed or a tab; then it takes double quotes with escapes. A key with a space in
// it is quoted too.
TEST(TomlWriterTest, LayoutOfScalars) {
    TomlWriter w;
    w.text("plain", "a b");
    w.text("quote", "it's");
    w.text("newline", "a\nb");
    w.text("tab", "a\tb");
    w.text("odd key", "x");
    w.integer("n", -42);
    w.boolean("yes", true);
    w.boolean("no", false);
    EXPECT_EQ(w.text(),
              "plain = 'a b'\n"
              "quote = \"it's\"\n"
              "newline = \"a\\nb\"\n"
              "tab = \"a\\tb\"\n"
              "\"odd key\" = 'x'\n"
              "n = -42\n"
              "yes = true\n"
              "no = false\n");
}

TEST(TomlWriterTest, IntegersAndBooleansReadBack) {
    // The 64-bit minimum has no positive counterpart, so a writer that printed a minus sign and
    // then the negated value would break on it.
    const std::int64_t values[] = {0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
    TomlWriter w;
    for (std::size_t i = 0; i < std::size(values); ++i)
        w.integer("i" + std::to_string(i), values[i]);
    w.boolean("t", true);
    w.boolean("f", false);
    toml::table t = toml::parse(w.text());
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(t["i" + std::to_string(i)].value<std::int64_t>(), values[i]);
    EXPECT_EQ(t["t"].value<bool>(), true);
    EXPECT_EQ(t["f"].value<bool>(), false);
}

// Pins the layout of nested lists: four more spaces for each level, one element to a line and a
// comma after the last one too, while an empty list stays [] on one line at either level.
TEST(TomlWriterTest, ByteArraysInThePrettyForm) {
    const std::vector<std::vector<std::uint8_t>> arrays = {{0, 255}, {}, {7}};
    TomlWriter w;
    w.byte_arrays("key_pair", arrays);
    w.byte_arrays("none", {});
    EXPECT_EQ(w.text(),
              "key_pair = [\n"
              "    [\n"
              "        0,\n"
              "        255,\n"
              "    ],\n"
              "    [],\n"
              "    [\n"
              "        7,\n"
              "    ],\n"
              "]\n"
              "none = []\n");

    // The layout above is fixed as text; this part shows that the text is also valid TOML,
    // trailing commas included, and gives the same bytes back.
    toml::table t = toml::parse(w.text());
    const toml::array* outer = t["key_pair"].as_array();
    // Must be an ASSERT, as the pointer is dereferenced right after and is null when the key is
    // missing or holds something other than an array.
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->size(), arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const toml::array* inner = outer->get(i)->as_array();
        ASSERT_NE(inner, nullptr);
        std::vector<std::uint8_t> got;
        for (const auto& element : *inner)
            got.push_back(static_cast<std::uint8_t>(element.value<std::int64_t>().value_or(-1)));
        EXPECT_EQ(got, arrays[i]);
    }
    ASSERT_NE(t["none"].as_array(), nullptr);
    EXPECT_TRUE(t["none"].as_array()->empty());
}

TEST(TomlWriterTest, PrettyTextForms) {
    struct Case {
        std::string_view value;
        std::string_view line;  // as written, after "k = "
    };
    // TOML drops a line feed that directly follows the opening triple quotes, so the writer puts
    // one there that is not part of the value. For "\nfirst" two line feeds follow the quotes and
    // one survives. The literal form may end in a quote of its own, which gives four in a row, but
    // it cannot hold three in the middle, nor control characters such as DEL or a carriage return;
    // those cases move to the basic form.
    const Case cases[] = {
        // Without a line feed, the single-line forms.
        {"a b", "'a b'\n"},
        {"it's", "\"it's\"\n"},
        {"cr\r", "\"cr\\r\"\n"},
        // With one, the multi-line literal form where it can hold the text.
        {"a\nb", "'''\na\nb'''\n"},
        {"\nfirst", "'''\n\nfirst'''\n"},
        {"tab\t\"q\" \\ '' \xC3\xA9\n", "'''\ntab\t\"q\" \\ '' \xC3\xA9\n'''\n"},
        {"end'\n'", "'''\nend'\n''''\n"},
        // Else the multi-line basic form, every quote and backslash escaped.
        {"a'''b\n", "\"\"\"\na'''b\n\"\"\"\n"},
        {"del\x7F\n\"\"\"\\", "\"\"\"\ndel\\u007F\n\\\"\\\"\\\"\\\\\"\"\"\n"},
        {"crlf\r\n\x01\b", "\"\"\"\ncrlf\\r\n\\u0001\\b\"\"\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        TomlWriter w;
        w.pretty_text("k", c.value);
        EXPECT_EQ(w.text(), "k = " + std::string(c.line));
        // Reading back guards the table of cases itself: an expected line that matched the writer
        // but was not right as TOML would fail here.
        toml::table t = toml::parse(w.text());
        EXPECT_EQ(t["k"].value<std::string>(), std::string(c.value)) << w.text();
    }
}

TEST(TomlWriterTest, PrettyTextReadsBackUnchanged) {
    TomlWriter w;
    // Each text is doubled around a line feed, so it stands at the end of one line, at the start
    // of the next and right before the closing quotes. A lone backslash becomes backslash, line
    // feed, backslash; left unescaped in the basic form, the first would swallow the line break.
    std::vector<std::string> values;
    for (auto v : kAwkward)
        values.push_back(std::string(v) + "\n" + std::string(v));
    for (std::size_t i = 0; i < values.size(); ++i)
        w.pretty_text("k" + std::to_string(i), values[i]);
    w.pretty_text("odd key", "x\ny");
    toml::table t = toml::parse(w.text());
    // The one extra entry is "odd key", which shows that keys are quoted in this form as well.
    ASSERT_EQ(t.size(), values.size() + 1) << w.text();
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(t["k" + std::to_string(i)].value<std::string>(), values[i]) << i;
    EXPECT_EQ(t["odd key"].value<std::string>(), "x\ny");
}

// In TOML a header claims the keys after it until the next header, so top-level keys have to be
// written before the first call of table(). Each header is set off by a blank line.
TEST(TomlWriterTest, TablesHoldTheKeysWrittenAfterThem) {
    TomlWriter w;
    w.text("top", "1");
    w.table("keys_confirmed");
    w.boolean("rs-a.example", true);
    w.table("odd name.x");
    w.text("k", "v");
    EXPECT_EQ(w.text(),
              "top = '1'\n"
              "\n[keys_confirmed]\n"
              "\"rs-a.example\" = true\n"
              "\n[\"odd name.x\"]\n"
              "k = 'v'\n");
    toml::table t = toml::parse(w.text());
    EXPECT_EQ(t["top"].value<std::string>(), "1");
    EXPECT_EQ(t["keys_confirmed"]["rs-a.example"].value<bool>(), true);
    // Found under one key that contains the dot, which shows that the header was quoted as a
    // whole. Bare dots would have made nested tables.
    EXPECT_EQ(t["odd name.x"]["k"].value<std::string>(), "v");
    // The three are top and the two tables; the keys inside the tables do not count at this level.
    EXPECT_EQ(t.size(), 3u);
}

// ---- Store -----------------------------------------------------------------------------

TEST_F(SettingsFileTest, StoreCreatesDirectoriesAndLoadReadsItBack) {
    // No settings directory exists yet, so the store has to make the whole chain of parents. The
    // quote and the line feed in the name send it through the escaped form on the way out and
    // back.
    const Record r{"name with 'quote'\nand line", -5, true};
    store_settings_file("", record_toml(r));
    EXPECT_THAT(error_lines(), IsEmpty());
    Loaded got = load_record("");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.record, r);
    EXPECT_EQ(mode_of(file()), 0600);
    // New directories follow the umask, for instance 0777 & ~022 = 0755, whereas the file is
    // expected at exactly 0600.
    const mode_t dir_mode = 0777 & ~current_umask();
    EXPECT_EQ(mode_of(dir()), dir_mode);
    EXPECT_EQ(mode_of(home_ + "/Library/Preferences"), dir_mode);
    EXPECT_EQ(mode_of(home_ + "/Library"), dir_mode);
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

// The new file does not take over the mode of the old one. Modes 0400 and 0000 do not stop the
// store either, since replacing a file by rename needs write permission on the directory and not
// on the file.
TEST_F(SettingsFileTest, StoredFileIsPrivateWhateverTheOldMode) {
    for (mode_t old_mode : {0644, 0666, 0400, 0000}) {
        write_file(file(), "name = 'old'\n", old_mode);
        store_settings_file("", record_toml({"new", 1, false}));
        EXPECT_EQ(mode_of(file()), 0600) << old_mode;
        EXPECT_EQ(read_file(file()), record_toml({"new", 1, false}));
    }
    EXPECT_THAT(error_lines(), IsEmpty());
}

TEST_F(SettingsFileTest, StoreFailureLineNamesTheSuffixAsGiven) {
    // The settings directory cannot be made: its parent is a regular file.
    write_file(home_ + "/Library/Preferences", "not a directory");
    // The suffix is put between "store " and " config" as given, so an empty one leaves two spaces
    // in a row in the expected line.
    store_settings_file("", record_toml({}));
    store_settings_file("2", record_toml({}));
    EXPECT_THAT(error_lines(), ElementsAre("Failed to store  config: Failed to create directory",
                                           "Failed to store 2 config: Failed to create directory"));
    // The file that stands in the way must survive, not be removed to make room for the directory.
    EXPECT_EQ(read_file(home_ + "/Library/Preferences"), "not a directory");
}

TEST_F(SettingsFileTest, NoHomeLoadsSilentlyAndStoreReportsTheBadDirectory) {
    // Runs in a child so that whatever lose_home changes in the process ends with it.
    auto child = test_support::run_in_child([] {
        // A non-empty answer is the reason why the home could not be taken away. It travels back
        // behind the skip marker because the skip has to be declared in the parent, where the test
        // runs.
        if (std::string why = test_support::lose_home(); !why.empty())
            return std::string(test_support::kChildSkip) + why;
        Loaded got = load_record("");
        std::string out = got.ok ? "loaded;" : "default;";
        store_settings_file("", "name = 'x'\n");
        // Gathers every log record in order. A line from the load would therefore stand before the
        // store's line and break the comparison.
        for (const auto& r : test_support::logged())
            out += r.message + ";";
        return out;
    });
    ASSERT_TRUE(child.exited);
    if (child.output.starts_with(test_support::kChildSkip)) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output,
              "default;Failed to store  config: Bad configuration directory: \"\" is a root or "
              "prefix;");
}

// The text is checked before it can replace anything. Otherwise the store could write a file that
// the next load would refuse, and a good record would be lost.
TEST_F(SettingsFileTest, TextThatIsNotUtf8IsNotStored) {
    store_settings_file("", record_toml({"old", 0, false}));
    store_settings_file("", "name = '\xff'\n");
    EXPECT_THAT(error_lines(),
                ElementsAre("Failed to store  config: Failed to serialize configuration data into "
                            "TOML"));
    EXPECT_EQ(read_file(file()), record_toml({"old", 0, false}));
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

// The temporary file is made in the same directory as the target, so a directory without write
// permission stops the store at its first step, while the old file stays readable.
TEST_F(SettingsFileTest, ReadOnlyDirectoryKeepsTheOldFile) {
    const std::string old_text = record_toml({"old", 1, false});
    store_settings_file("", old_text);
    ASSERT_THAT(error_lines(), IsEmpty());
    const std::string expected = "Failed to store  config: Failed to open configuration file";

    if (::geteuid() != 0) {
        // 0500 still allows listing and entering the directory, but not creating an entry in it.
        ASSERT_EQ(::chmod(dir().c_str(), 0500), 0);
        store_settings_file("", record_toml({"new", 2, true}));
        EXPECT_THAT(error_lines(), ElementsAre(expected));
    } else {
        // Root writes into any directory, so the store runs in a child that has dropped to
        // the unprivileged uid 65534, for which the root-owned directory is read-only.
        for (const std::string& d : {home_, home_ + "/Library", home_ + "/Library/Preferences"})
            ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
        // 0555 here, with 0755 on the directories above, lets the other uid reach and read the
        // directory but not create files in it.
        ASSERT_EQ(::chmod(dir().c_str(), 0555), 0);
        auto child = test_support::run_in_child([] {
            test_support::clear_log();
            // The change of user has to come before the store, as root would succeed. If it fails,
            // the parent gets the skip marker instead of a misleading result.
            if (!test_support::become_user(65534, 65534))
                return std::string(test_support::kChildSkip) + "cannot drop root";
            store_settings_file("", record_toml({"new", 2, true}));
            std::string out;
            for (const auto& line : error_lines())
                out += line + ";";
            return out;
        });
        ASSERT_TRUE(child.exited);
        if (child.output.starts_with(test_support::kChildSkip)) GTEST_SKIP() << child.output;
        EXPECT_EQ(child.output, expected + ";");
    }
    EXPECT_EQ(read_file(file()), old_text);
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

// Here the failure comes late, at the rename, when the temporary file is already complete, so the
// store has to clean up after itself.
TEST_F(SettingsFileTest, FailedRenameRemovesTheTemporaryFile) {
    // A directory with an entry in it cannot be replaced by the new file.
    write_file(file() + "/keep", "kept");
    store_settings_file("", record_toml({"new", 1, false}));
    EXPECT_THAT(error_lines(),
                ElementsAre("Failed to store  config: Failed to write configuration file"));
    EXPECT_EQ(read_file(file() + "/keep"), "kept");
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

// ---- Steps of a store ------------------------------------------------------------------

const StoreStep kAllSteps[] = {StoreStep::CreateTemporary, StoreStep::WriteTemporary,
                               StoreStep::SyncTemporary, StoreStep::Rename,
                               StoreStep::SyncDirectory};

// Records every step the store takes and fails the one chosen.
class StoreStepsTest : public SettingsFileTest {
protected:
    // The hook holds a pointer to this fixture and has to go before the fixture does; a store in a
    // later test would otherwise write into vectors that no longer exist.
    void TearDown() override {
        seam::set_store_step_hook({});
        SettingsFileTest::TearDown();
    }

    // Returning 0 lets a step go ahead, and returning an errno makes the store treat the step as
    // failed with it. Names and steps are appended, never cleared here, so a test that stores more
    // than once must empty steps_ itself.
    void record_steps(std::optional<StoreStep> failing = std::nullopt, int error = EIO) {
        seam::set_store_step_hook([this, failing, error](StoreStep step, std::string_view temp) {
            steps_.push_back(step);
            temporaries_.emplace_back(temp);
            // An empty optional compares unequal to every step, so by default nothing fails.
            return step == failing ? error : 0;
        });
    }

    std::vector<StoreStep> steps_;
    // Runs parallel to steps_: the entry at an index is the temporary name reported for the step
    // at that index.
    std::vector<std::string> temporaries_;
};

// The order is what makes a store survive a crash. The data is synced before the rename, so the
// settings name does not come to point at contents still unwritten, and the directory is synced
// last so that the rename itself lasts.
TEST_F(StoreStepsTest, WritesSyncsRenamesThenSyncsTheDirectory) {
    record_steps();
    store_settings_file("", record_toml({"new", 1, false}));
    EXPECT_THAT(test_support::logged(), IsEmpty());
    EXPECT_THAT(steps_,
                ElementsAre(StoreStep::CreateTemporary, StoreStep::WriteTemporary,
                            StoreStep::SyncTemporary, StoreStep::Rename, StoreStep::SyncDirectory));
    // One temporary file, beside the target, named after its stem and this process.
    ASSERT_FALSE(temporaries_.empty());
    // A store that had to give up its first name for another would show two different names here.
    EXPECT_THAT(temporaries_, ::testing::Each(temporaries_.front()));
    EXPECT_TRUE(
        temporaries_.front().starts_with("Halvoran." + std::to_string(::getpid()) + "_ThreadId("))
        << temporaries_.front();
    EXPECT_EQ(read_file(file()), record_toml({"new", 1, false}));
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

// Pairs a step with the errno it fails with and the full log line expected from that.
struct StepFailureCase {
    StoreStep failing;
    int error;
    std::string_view error_line;
};

// Failing to create the temporary file has its own message, while the three later steps share one.
// SyncDirectory is absent because its failure comes after the rename and is no error; it has a
// test of its own.
const StepFailureCase kStepFailures[] = {
    {StoreStep::CreateTemporary, EACCES,
     "Failed to store  config: Failed to open configuration file"},
    {StoreStep::WriteTemporary, ENOSPC,
     "Failed to store  config: Failed to write configuration file"},
    {StoreStep::SyncTemporary, EIO, "Failed to store  config: Failed to write configuration file"},
    {StoreStep::Rename, EIO, "Failed to store  config: Failed to write configuration file"},
};

TEST_F(StoreStepsTest, FailedStepStopsTheStoreAndKeepsTheOldFile) {
    const std::string old_text = record_toml({"old", 0, false});
    for (const auto& c : kStepFailures) {
        SCOPED_TRACE(static_cast<int>(c.failing));
        // Runs with no hook set, so each round starts from the same old file whatever the round
        // before did.
        store_settings_file("", old_text);
        steps_.clear();
        test_support::clear_log();
        record_steps(c.failing, c.error);

        store_settings_file("", record_toml({"new", 1, true}));
        // Taken out at once, or the store of the old text in the next round would fail as well.
        seam::set_store_step_hook({});

        EXPECT_THAT(error_lines(), ElementsAre(std::string(c.error_line)));
        // error_lines leaves out other levels, so this count shows that no warning came along with
        // the error.
        EXPECT_EQ(test_support::logged().size(), 1u);
        // Nothing runs after the failed step.
        const auto* end = std::find(std::begin(kAllSteps), std::end(kAllSteps), c.failing) + 1;
        // The end pointer lies one past the failing step. For SyncTemporary the expected list is
        // create, write and sync, with no rename after them.
        EXPECT_EQ(steps_, std::vector<StoreStep>(std::begin(kAllSteps), end));
        EXPECT_EQ(read_file(file()), old_text);
        EXPECT_THAT(temporaries(dir()), IsEmpty());
    }
}

// Once the rename is done the new file is in place, so the store counts as made and the log says
// so at a lower level. The suffix "2" shows that the line names the file it belongs to.
TEST_F(StoreStepsTest, FailedDirectorySyncIsAWarningWithTheNewFileInPlace) {
    store_settings_file("2", record_toml({"old", 0, false}));
    test_support::clear_log();
    record_steps(StoreStep::SyncDirectory, EIO);
    store_settings_file("2", record_toml({"new", 1, true}));

    // The failing step is the last one, so the full list of steps is expected here.
    EXPECT_EQ(steps_, std::vector<StoreStep>(std::begin(kAllSteps), std::end(kAllSteps)));
    auto records = test_support::logged();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qtx_common::log::Level::Warn);
    EXPECT_EQ(records[0].target, "qtx_common::config");
    EXPECT_EQ(records[0].message,
              "Stored 2 config, but syncing its directory failed: Input/output error");
    EXPECT_EQ(read_file(config_file_path("2")), record_toml({"new", 1, true}));
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

TEST_F(StoreStepsTest, InterruptedCallsAreMadeAgain) {
    for (StoreStep interrupted : {StoreStep::CreateTemporary, StoreStep::WriteTemporary,
                                  StoreStep::SyncTemporary, StoreStep::SyncDirectory}) {
        SCOPED_TRACE(static_cast<int>(interrupted));
        std::vector<StoreStep> steps;
        seam::set_store_step_hook([&](StoreStep step, std::string_view) {
            steps.push_back(step);
            // The step is added to the list before it is counted, so the count is 1 on the first
            // try, which gets EINTR, and 2 on the second, which goes ahead.
            return step == interrupted && std::count(steps.begin(), steps.end(), step) == 1 ? EINTR
                                                                                            : 0;
        });
        // The step number goes into the record, so the contents differ from round to round and a
        // file left from the round before cannot pass.
        store_settings_file("", record_toml({"new", static_cast<int>(interrupted), false}));
        seam::set_store_step_hook({});

        EXPECT_THAT(test_support::logged(), IsEmpty());
        std::vector<StoreStep> expected(std::begin(kAllSteps), std::end(kAllSteps));
        // Puts a second copy next to the first. For WriteTemporary the list becomes create, write,
        // write, sync, rename, sync directory: the one call is made again, not the whole store.
        expected.insert(std::find(expected.begin(), expected.end(), interrupted), interrupted);
        EXPECT_EQ(steps, expected);
        EXPECT_EQ(read_file(file()), record_toml({"new", static_cast<int>(interrupted), false}));
        EXPECT_THAT(temporaries(dir()), IsEmpty());
    }
}

TEST_F(StoreStepsTest, FileAtTheTemporaryNameIsLeftAndTheStoreMovesOn) {
    const std::string planted_text = "someone else's";
    std::vector<std::string> tried;
    // The hook refers to local variables of this test. No store runs after the one below, and
    // TearDown removes the hook.
    seam::set_store_step_hook([&](StoreStep step, std::string_view temp) {
        if (step != StoreStep::CreateTemporary) return 0;
        tried.emplace_back(temp);
        // Another writer takes the first name just before this store creates it.
        if (tried.size() == 1) write_file(dir() + "/" + tried.back(), planted_text, 0640);
        return 0;
    });
    store_settings_file("", record_toml({"new", 1, false}));

    EXPECT_THAT(test_support::logged(), IsEmpty());
    // Two attempts, the first on the taken name and the second on a fresh one. Creation must
    // refuse a name that exists; opening it anyway would overwrite the other writer's data.
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_NE(tried[0], tried[1]);
    EXPECT_EQ(read_file(dir() + "/" + tried[0]), planted_text);
    EXPECT_EQ(mode_of(dir() + "/" + tried[0]), 0640);
    EXPECT_EQ(read_file(file()), record_toml({"new", 1, false}));
    // The planted file remains since its name carries the pid of this process, which is alive, so
    // it is not taken for a leftover.
    EXPECT_THAT(temporaries(dir()), ElementsAre(tried[0]));
}

// ---- Keeping a file that could not be read ---------------------------------------------

ino_t inode_of(const std::string& path) {
    struct stat st {};
    // Gives 0 for a missing entry, which then fails the comparison with the inode of an existing
    // file.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A failed load marks the file, and the next store keeps it under the name with .bad added before
// putting the new one in place. That way a user's broken file can still be repaired by hand after
// the program has written defaults.
TEST_F(SettingsFileTest, UnreadableFileIsSetAsideBeforeTheFirstStore) {
    const std::string bad = file() + ".bad";
    write_file(file(), "id = 'precious'\nbroken =\n", 0640);
    // Taken before the load and the store, to tell the original file from a copy with equal bytes.
    const ino_t old_inode = inode_of(file());
    EXPECT_FALSE(load_record("").ok);

    store_settings_file("", record_toml({"first", 1, false}));
    EXPECT_EQ(read_file(bad), "id = 'precious'\nbroken =\n");
    EXPECT_EQ(inode_of(bad), old_inode);  // the old file itself, linked
    EXPECT_EQ(read_file(file()), record_toml({"first", 1, false}));

    // Once set aside, later stores leave the kept copy alone.
    store_settings_file("", record_toml({"second", 2, false}));
    EXPECT_EQ(read_file(bad), "id = 'precious'\nbroken =\n");
    EXPECT_EQ(read_file(file()), record_toml({"second", 2, false}));

    // A newer bad file replaces the older kept one.
    write_file(file(), "\xff\xfe", 0600);
    // The load has to fail again before the store, as the earlier mark was used up by the first
    // store. These bytes are not UTF-8, so a failed read leads to setting aside just as a syntax
    // error does.
    EXPECT_FALSE(load_record("").ok);
    store_settings_file("", record_toml({"third", 3, false}));
    EXPECT_EQ(read_file(bad), "\xff\xfe");
    EXPECT_EQ(read_file(file()), record_toml({"third", 3, false}));

    EXPECT_EQ(error_lines().size(), 2u);  // the two loads; the stores succeeded
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

TEST_F(SettingsFileTest, NothingIsSetAsideAfterAGoodOrMissingLoad) {
    const std::string bad = file() + ".bad";
    // A missing file also makes the load return false, but there is nothing to keep and so no mark
    // is left.
    load_record("");  // missing
    store_settings_file("", record_toml({"a", 1, false}));
    EXPECT_FALSE(exists(bad));

    write_file(file(), "=", 0600);
    EXPECT_FALSE(load_record("").ok);
    write_file(file(), "name = 'fixed'\n", 0600);  // repaired before the next store
    // The good load withdraws the mark of the failed one. Without that, the next store would put
    // the repaired file aside and overwrite an older kept copy.
    EXPECT_TRUE(load_record("").ok);
    store_settings_file("", record_toml({"b", 2, false}));
    EXPECT_FALSE(exists(bad));
}

TEST_F(SettingsFileTest, FileReplacedSinceTheFailedLoadIsNotSetAside) {
    const std::string bad = file() + ".bad";
    // Serves as a witness: if the store set anything aside, these bytes would be replaced.
    write_file(bad, "kept from before", 0600);
    write_file(file(), "=", 0600);
    EXPECT_FALSE(load_record("").ok);
    // Another process stores a good file in its place before this one stores.
    write_file(file() + ".other", record_toml({"other", 9, false}), 0600);
    // Moved in by rename, as a store does, so the name now leads to another inode than the one
    // whose load failed.
    fs::rename(file() + ".other", file());
    store_settings_file("", record_toml({"mine", 1, false}));
    EXPECT_EQ(read_file(bad), "kept from before");
    EXPECT_EQ(read_file(file()), record_toml({"mine", 1, false}));
}

// The mark belongs to one suffix. A store under the empty suffix neither acts on the failed load
// of "2" nor clears it, so the later store of "2" still finds it.
TEST_F(SettingsFileTest, SetAsideIsPerFile) {
    write_file(config_file_path("2"), "=", 0600);
    EXPECT_FALSE(load_record("2").ok);
    store_settings_file("", record_toml({"one", 1, false}));
    EXPECT_FALSE(exists(file() + ".bad"));
    store_settings_file("2", record_toml({"two", 2, false}));
    EXPECT_EQ(read_file(config_file_path("2") + ".bad"), "=");
}

// ---- Leftovers of killed stores --------------------------------------------------------

pid_t dead_pid() {
    pid_t pid = ::fork();
    // _exit leaves without running exit handlers or flushing the buffers copied from the parent,
    // which would otherwise print test output twice.
    if (pid == 0) ::_exit(0);
    // The child has to be reaped before its pid is handed out, because a zombie still holds its
    // pid and would look like a live process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Sets the modification time of the entry itself (not of a link's target) to `seconds`
// before now.
void age(const std::string& path, long seconds) {
    // File times follow the wall clock, hence CLOCK_REALTIME and not a monotonic clock.
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    // Sets access and modification time alike. A negative number of seconds puts both in the
    // future.
    const timespec times[2] = {{now.tv_sec - seconds, now.tv_nsec},
                               {now.tv_sec - seconds, now.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Goes by the form of the name alone, so it ages the temporaries of live and dead processes alike.
void age_temporaries(const std::string& dir, long seconds) {
    for (const auto& name : temporaries(dir))
        age(dir + "/" + name, seconds);
}

TEST_F(SettingsFileTest, StoreRemovesTemporariesOfDeadProcessesOnly) {
    store_settings_file("", record_toml({"old", 0, false}));
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(::getpid());
    const std::string d = dir() + "/";
    const std::string outside = home_ + "/outside";
    write_file(outside, "outside");

    // A leftover goes when its stem is that of the stored file, its pid belongs to no process, the
    // rest of the name has the full form, and it is a regular file of some age. The names below
    // each miss one of these or meet them all.
    const std::string stale_a = "Halvoran." + dead + "_ThreadId(1)_1700000000000000000";
    const std::string stale_b = "Halvoran." + dead + "_ThreadId(12)_5";
    const std::string live_one = "Halvoran." + live + "_ThreadId(1)_1700000000000000000";
    // Starts with the same letters but has another stem, so it belongs to a different settings
    // file, whose stores must deal with it.
    const std::string other_stem = "Halvoran2." + dead + "_ThreadId(1)_1";
    // Near misses in the form of the name, which have to be left alone: an empty number, a letter
    // after the last one, another word, or no tail at all. Pid 0 names no single process, since
    // kill takes it for the caller's group, and 99999999999 does not fit in 32 bits.
    const std::string not_ours[] = {
        "Halvoran." + dead + "_ThreadId(1)_",
        "Halvoran." + dead + "_ThreadId()_1",
        "Halvoran." + dead + "_ThreadId(1)_1x",
        "Halvoran." + dead + "_Thread(1)_1",
        "Halvoran.0_ThreadId(1)_1",
        "Halvoran.x" + dead + "_ThreadId(1)_1",
        "Halvoran.99999999999_ThreadId(1)_1",
        "Halvoran." + dead,
    };
    for (const auto& name : {stale_a, stale_b, live_one, other_stem})
        write_file(d + name, "partial");
    for (const auto& name : not_ours)
        write_file(d + name, "other");
    // The name qualifies in full, but a link is not something a store creates, so both it and its
    // target have to stay.
    const std::string link_name = "Halvoran." + dead + "_ThreadId(2)_1";
    ASSERT_EQ(::symlink(outside.c_str(), (d + link_name).c_str()), 0);
    // Likewise a directory under a fitting name: it stays, and the store must not log an error
    // about it.
    const std::string dir_name = "Halvoran." + dead + "_ThreadId(3)_1";
    fs::create_directories(d + dir_name);
    // Old enough that only the owner and the kind of entry decide.
    for (const auto& name : {stale_a, stale_b, live_one, other_stem, link_name, dir_name})
        age(d + name, 3600);
    for (const auto& name : not_ours)
        age(d + name, 3600);

    store_settings_file("", record_toml({"new", 1, false}));
    EXPECT_THAT(error_lines(), IsEmpty());

    EXPECT_FALSE(exists(d + stale_a));
    EXPECT_FALSE(exists(d + stale_b));
    EXPECT_TRUE(exists(d + live_one));
    EXPECT_TRUE(exists(d + other_stem));
    for (const auto& name : not_ours)
        EXPECT_TRUE(exists(d + name)) << name;
    EXPECT_TRUE(exists(d + link_name));
    EXPECT_TRUE(exists(d + dir_name));
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_EQ(read_file(file()), record_toml({"new", 1, false}));
}

// A dead pid is not enough on its own; the file must also be more than a minute old.
TEST_F(SettingsFileTest, TemporaryOfADeadProcessStaysForAMinute) {
    // A writer in another pid namespace looks dead here; its file is kept until no store
    // could still be writing it.
    struct AgeCase {
        long seconds;  // before now; negative: in the future
        bool removed;
    };
    // 55 and 65 lie five seconds to either side of the limit, which leaves room for the time the
    // test takes. A time in the future counts as young, so a clock that was set back does not
    // cause a removal.
    const AgeCase cases[] = {
        {0, false}, {55, false}, {-3600, false}, {65, true}, {365L * 24 * 3600, true}};
    store_settings_file("", record_toml({"old", 0, false}));
    const std::string dead = std::to_string(dead_pid());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The thread number tells the files apart, while all share one dead pid, so age alone
        // decides.
        const std::string path =
            dir() + "/Halvoran." + dead + "_ThreadId(" + std::to_string(i + 1) + ")_1";
        write_file(path, "partial");
        age(path, cases[i].seconds);
    }

    store_settings_file("", record_toml({"new", 1, false}));
    EXPECT_THAT(error_lines(), IsEmpty());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path =
            dir() + "/Halvoran." + dead + "_ThreadId(" + std::to_string(i + 1) + ")_1";
        EXPECT_EQ(exists(path), !cases[i].removed) << cases[i].seconds << " s old";
    }
}

// ---- Concurrency and crashes -----------------------------------------------------------

TEST_F(SettingsFileTest, StoresFromManyThreadsLeaveOneWholeRecord) {
    constexpr int kThreads = 4, kStores = 25;
    // Each thread has a text of its own, 500 copies of one letter, so a file mixed from two stores
    // would equal none of them.
    std::vector<std::string> texts;
    for (int t = 0; t < kThreads; ++t)
        texts.push_back(record_toml({std::string(500, static_cast<char>('a' + t)), t, t % 2 == 0}));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kStores; ++i)
                store_settings_file("", texts[static_cast<std::size_t>(t)]);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_THAT(error_lines(), IsEmpty());
    // Which thread comes last is left to chance; the file has to equal one of the texts in full.
    EXPECT_THAT(texts, ::testing::Contains(read_file(file())));
    EXPECT_THAT(temporaries(dir()), IsEmpty());
}

// Four runs of 4000 letters make a file of over 16000 bytes, so that writing it takes some time.
// From 'a' the letters are a to d and from 'n' they are n to q; the two records share none of
// them, so a mixed or shortened file matches neither.
std::string long_record(char fill) {
    TomlWriter w;
    for (int k = 0; k < 4; ++k)
        w.text("field" + std::to_string(k), std::string(4000, static_cast<char>(fill + k)));
    w.integer("which", fill);
    return w.text();
}

TEST_F(SettingsFileTest, KilledStoreLeavesTheOldOrTheNewFileWhole) {
    const std::string a = long_record('a');
    const std::string b = long_record('n');
    store_settings_file("", a);
    ASSERT_EQ(read_file(file()), a);

    // Chosen afresh for each run and shown on failure, so that the same series of delays can be
    // used again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> delay_ns(0, 5'000'000);

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The child sends one byte through this pipe once it is running, so the random delay is
        // counted from there and not from the fork.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            char started = 's';
            if (::write(ready[1], &started, 1) != 1) ::_exit(1);
            // The child must not fall through into the rest of the test, so it loops until the
            // signal ends it.
            for (;;) {
                store_settings_file("", a);
                store_settings_file("", b);
            }
        }
        ::close(ready[1]);
        char started = 0;
        // The parent has closed its own write end by now, so if the child dies before sending, the
        // read returns 0 and the assertion fails instead of waiting for ever.
        ASSERT_EQ(::read(ready[0], &started, 1), 1);
        ::close(ready[0]);
        // Up to five milliseconds, so the kill lands at varying points of the two alternating
        // stores.
        timespec pause{0, delay_ns(rng)};
        ::nanosleep(&pause, nullptr);
        ::kill(pid, SIGKILL);
        int status = 0;
        // Reaping the child also frees its pid, so that the next store can see that the owner of
        // the leftover is gone.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Confirms that the signal ended the child. An ordinary exit would mean that the loop
        // never ran, and the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status));

        // The killed store's leftover, as if a minute had passed.
        age_temporaries(dir(), 120);

        const std::string now = read_file(file());
        // Either record will do, as the kill may come before or after a rename, but nothing
        // shorter or mixed.
        ASSERT_TRUE(now == a || now == b) << "file of " << now.size() << " bytes";
        EXPECT_NO_THROW((void)toml::parse(now));
        EXPECT_EQ(mode_of(file()), 0600);
        // Each store first clears the aged leftovers of earlier killed stores, so at most the one
        // just killed can have left a file.
        ASSERT_LE(temporaries(dir()).size(), 1u);
        // True in rounds 19, 39, 59 and so on. This process then stores once itself, a in round 19
        // and b in round 39, and that store has to clear the aged leftover of the child just
        // killed.
        if (round % 20 == 19) {
            store_settings_file("", round % 40 == 19 ? a : b);
            ASSERT_THAT(temporaries(dir()), IsEmpty());
        }
    }
    EXPECT_THAT(error_lines(), IsEmpty());
}

}  // namespace
