#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/settings_file_testing.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "vidrel/common/hwcodec.hpp"

namespace {

using namespace vidrel::common::hwcodec;
using qtx_common::log::Level;
namespace store_testing = qtx_common::config::testing;

constexpr std::string_view kTarget = "vidrel::common::hwcodec";

class HwCodecStoreTest : public test_support::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        qtx_common::process_state::testing::reset_all();
    }
    void TearDown() override {
        store_testing::set_store_step_hook(nullptr);
        qtx_common::process_state::testing::reset_all();
        TempHomeTest::TearDown();
    }

    static std::string file() { return qtx_common::config::config_file_path("_hwcodec"); }

    // The records of the hardware-codec target, in order.
    static std::vector<test_support::LoggedRecord> own_lines() {
        std::vector<test_support::LoggedRecord> out;
        for (auto& r : test_support::logged())
            if (r.target == kTarget) out.push_back(r);
        return out;
    }
};

HwCodecConfig sample(std::uint64_t signature, std::string name = "enc") {
    HwCodecConfig c;
    c.signature = signature;
    CodecInfo codec;
    codec.name = std::move(name);
    codec.format = CodecFormat::H265;
    codec.priority = -2;
    codec.hwdevice = AVHWDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
    c.ram_encode.push_back(codec);
    codec.format = CodecFormat::VP9;
    c.ram_decode.push_back(codec);
    return c;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

TEST_F(HwCodecStoreTest, DefaultRecordFileHoldsSixLines) {
    set_hwcodec_config("{}");
    const std::string text = test_support::read_file(file());
    EXPECT_EQ(text,
              "config = '''\n"
              "{\n"
              "  \"signature\": 0,\n"
              "  \"ram_encode\": [],\n"
              "  \"ram_decode\": []\n"
              "}'''\n");
    EXPECT_EQ(lines_of(text).size(), 6u);
    EXPECT_TRUE(file().ends_with("/Halvoran_hwcodec.toml")) << file();
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const toml::table table = toml::parse(text);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table["config"].value<std::string>(), hwcodec_config_to_pretty_json({}));
}

TEST_F(HwCodecStoreTest, FileValueReadsBackAsThePrettyText) {
    struct Case {
        std::string name;
        std::string_view first_line;
    };
    const Case cases[] = {
        {"plain", "config = '''"},
        {"it's, ''", "config = '''"},
        {"ends in a quote'", "config = '''"},
        {"ends in two''", "config = '''"},
        {"non-ASCII \xC3\xA9\xF0\x9F\x98\x80 and \"quotes\"", "config = '''"},
        // JSON escapes these, so the text holds no control character.
        {"cr\r tab\t nul", std::string_view("config = '''")},
        {"three ''' in a row", "config = \"\"\""},
        {"delete \x7F", "config = \"\"\""},
        {"both ''' and \x7F and back\\slash", "config = \"\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HwCodecConfig config = sample(77, c.name);
        set_hwcodec_config(hwcodec_config_to_json(config));
        const std::string text = test_support::read_file(file());
        EXPECT_EQ(lines_of(text).at(0), c.first_line) << text;
        EXPECT_TRUE(text.ends_with("\n")) << text;
        toml::table table;
        try {
            table = toml::parse(text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << text;
            continue;
        }
        const auto value = table["config"].value<std::string>();
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(*value, hwcodec_config_to_pretty_json(config));
        auto read = hwcodec_config_from_json(*value);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read.value(), config);
    }
}

TEST_F(HwCodecStoreTest, GetGivesNoneBeforeAnySetAndTheLastAfter) {
    EXPECT_FALSE(get_hwcodec_config());
    EXPECT_FALSE(hwcodec_config_is_set());
    set_hwcodec_config(hwcodec_config_to_json(sample(1)));
    set_hwcodec_config(hwcodec_config_to_json(sample(2, "second")));
    EXPECT_TRUE(hwcodec_config_is_set());
    EXPECT_EQ(get_hwcodec_config(), sample(2, "second"));
    auto stored = hwcodec_config_from_json(
        toml::parse(test_support::read_file(file()))["config"].value_or(std::string()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored.value(), sample(2, "second"));
}

TEST_F(HwCodecStoreTest, LogsTheSetAtInfoThenTheRecordAloneAtDebug) {
    const HwCodecConfig config = sample(5, "n\"q");
    set_hwcodec_config(hwcodec_config_to_json(config));
    const auto lines = own_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].message, "set hwcodec config");
    EXPECT_EQ(lines[1].level, Level::Debug);
    EXPECT_EQ(lines[1].message, hwcodec_config_debug_string(config));
    EXPECT_TRUE(test_support::error_lines().empty());
}

TEST_F(HwCodecStoreTest, FailedStoreStillMakesTheRecordCurrent) {
    using store_testing::StoreStep;
    for (StoreStep failing :
         {StoreStep::CreateTemporary, StoreStep::WriteTemporary, StoreStep::Rename}) {
        SCOPED_TRACE(static_cast<int>(failing));
        qtx_common::process_state::testing::reset_all();
        store_testing::set_store_step_hook(nullptr);
        set_hwcodec_config(hwcodec_config_to_json(sample(1)));
        const std::string before = test_support::read_file(file());
        ASSERT_FALSE(before.empty());
        test_support::clear_log();

        store_testing::set_store_step_hook(
            [failing](StoreStep step, std::string_view) { return step == failing ? EACCES : 0; });
        set_hwcodec_config(hwcodec_config_to_json(sample(2)));
        const auto errors = test_support::error_lines();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Failed to store _hwcodec config: ")) << errors[0];
        EXPECT_EQ(test_support::read_file(file()), before);
        EXPECT_EQ(get_hwcodec_config(), sample(2));
    }
}

TEST_F(HwCodecStoreTest, UnreadableTextKeepsRecordFileAndFlag) {
    // Nothing set yet: an unreadable text leaves no configuration behind.
    set_hwcodec_config("not json");
    EXPECT_FALSE(hwcodec_config_is_set());
    EXPECT_FALSE(get_hwcodec_config());
    struct stat st {};
    EXPECT_NE(::stat(file().c_str(), &st), 0);

    set_hwcodec_config(hwcodec_config_to_json(sample(3)));
    const std::string before = test_support::read_file(file());
    struct stat before_st {};
    ASSERT_EQ(::stat(file().c_str(), &before_st), 0);
    test_support::clear_log();

    const std::string secret_text = R"({"signature":"sec-ret-1234"})";
    // Not UTF-8: toml++ would refuse the file it made.
    const std::string not_utf8 = R"({"ram_encode":[["x)"
                                 "\xFF"
                                 R"(","H264",0,"AV_HWDEVICE_TYPE_NONE"]]})";
    for (const std::string& bad :
         {std::string("{"), std::string("[1,[],[],[]]"), secret_text, not_utf8}) {
        set_hwcodec_config(bad);
        EXPECT_EQ(get_hwcodec_config(), sample(3)) << bad;
    }
    const auto lines = own_lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, Level::Warn);
        EXPECT_EQ(line.message, "Ignored a hardware codec configuration that cannot be read");
    }
    for (const auto& r : test_support::logged())
        EXPECT_EQ(r.message.find("sec-ret"), std::string::npos) << r.message;
    struct stat after_st {};
    ASSERT_EQ(::stat(file().c_str(), &after_st), 0);
    EXPECT_EQ(after_st.st_ino, before_st.st_ino);
    EXPECT_EQ(test_support::read_file(file()), before);
    EXPECT_TRUE(hwcodec_config_is_set());
}

TEST_F(HwCodecStoreTest, OverlappingSetsAndGetsSeeWholeRecords) {
    constexpr int kWriters = 4;
    constexpr int kSets = 15;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (auto c = get_hwcodec_config(); c && *c != sample(c->signature)) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kSets; ++i)
                set_hwcodec_config(
                    hwcodec_config_to_json(sample(static_cast<std::uint64_t>(w * 100 + i))));
        });
    for (auto& t : writers)
        t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const auto current = get_hwcodec_config();
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, sample(current->signature));
    // The file holds one whole record, whichever rename came last.
    auto stored = hwcodec_config_from_json(
        toml::parse(test_support::read_file(file()))["config"].value_or(std::string()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored.value(), sample(stored->signature));
    EXPECT_TRUE(test_support::error_lines().empty());
}

}  // namespace
