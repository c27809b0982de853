// The hardware-codec cases through a real IPC server on the empty postfix: the check starts
// its child once, and the configuration is stored and read back as compact JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/ipc_case_server.hpp"
#include "vidrel/common/hwcodec.hpp"
#include "vidrel/common/hwcodec_testing.hpp"

namespace {

using namespace ipc_settings_test;
using namespace std::chrono_literals;
namespace hwcodec = vidrel::common::hwcodec;

using HwcodecCasesTest = IpcCaseServerTest;

TEST_F(HwcodecCasesTest, CheckStartsItsChildOnce) {
    std::mutex lock;
    std::condition_variable changed;
    int lookups = 0;
    int ended = 0;
    hwcodec::testing::CheckSeams seams;
    seams.step = 20ms;
    // A real child: a small program of the tests, which exits at once.
    seams.executable = [&] {
        std::lock_guard guard(lock);
        ++lookups;
        return qtx_common::Result<std::string>(std::string(COMMAND_LINE_FLAGS_TOOL));
    };
    seams.on_end = [&] {
        std::lock_guard guard(lock);
        ++ended;
        changed.notify_all();
    };
    hwcodec::testing::set_check_seams(std::move(seams));

    tell(data::CheckHwcodec{});
    tell(data::CheckHwcodec{});
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return ended > 0; }));
    }
    tell(data::CheckHwcodec{});
    std::this_thread::sleep_for(100ms);
    std::lock_guard guard(lock);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(count_lines(Level::Info, "vidrel::common::hwcodec",
                          "Check hwcodec config, exit with: exit status: 0"),
              1u)
        << "the child ran and ended";
}

TEST_F(HwcodecCasesTest, ConfigurationIsStoredAndReadBackCompact) {
    auto reply = ask(data::HwCodecConfig{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, std::nullopt) << "none before any is set";

    const std::string compact =
        R"({"signature":42,"ram_encode":[{"name":"h264_vaapi","format":"H264","priority":0,)"
        R"("hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}],"ram_decode":[{"name":"hevc","format":"H265",)"
        R"("priority":-1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})";
    const std::string spaced =
        "{ \"signature\": 42,\n \"ram_encode\": [ { \"name\": \"h264_vaapi\", \"format\": "
        "\"H264\", \"priority\": 0, \"hwdevice\": \"AV_HWDEVICE_TYPE_VAAPI\" } ],\n"
        " \"ram_decode\": [ { \"name\": \"hevc\", \"format\": \"H265\", \"priority\": -1, "
        "\"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\" } ] }";
    tell(data::HwCodecConfig{spaced});
    ASSERT_TRUE(hwcodec::get_hwcodec_config());
    EXPECT_EQ(hwcodec::get_hwcodec_config()->signature, 42u);

    reply = ask(data::HwCodecConfig{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, compact);

    // With a configuration in hand, the check does not start.
    int lookups = 0;
    hwcodec::testing::CheckSeams seams;
    seams.executable = [&lookups] {
        ++lookups;
        return qtx_common::Result<std::string>(qtx_common::make_error("not to be started"));
    };
    hwcodec::testing::set_check_seams(std::move(seams));
    tell(data::CheckHwcodec{});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lookups, 0);
}

}  // namespace
