#include "mac_platform/system_log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mac_platform/testing.hpp"

namespace {

namespace mp = mac_platform;

class SystemLogTest : public ::testing::Test {
protected:
    void SetUp() override { mp::testing::reset(); }
    void TearDown() override { mp::testing::reset(); }
};

TEST_F(SystemLogTest, FillsTheFormatAsPrintfDoes) {
    mp::NSLog("Display %u added during privacy mode, applying blackout", 4'294'967'295U);
    mp::NSLog("Privacy mode shutdown requested: %s", "Failed to get UUID for newly added display");
    mp::NSLog("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", 7U, "A-B",
              -1001);
    mp::NSLog("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", 1U, 2U);
    mp::NSLog("%s", "");
    mp::NSLog("100%% %s", "%d stays text");
    EXPECT_EQ(mp::testing::system_log(),
              (std::vector<std::string>{
                  "Display 4294967295 added during privacy mode, applying blackout",
                  "Privacy mode shutdown requested: Failed to get UUID for newly added display",
                  "Failed to restore gamma for display (ID: 7, UUID: A-B, error: -1001)",
                  "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
                  "",
                  "100% %d stays text",
              }));
    EXPECT_EQ(mp::testing::call_count("NSLog"), 6U);
}

TEST_F(SystemLogTest, KeepsEveryThreadsLinesAndTheLatestTenThousand) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                mp::NSLog("thread %d line %d", t, i);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mp::testing::system_log().size(), 400U);

    mp::testing::clear_system_log();
    for (int i = 0; i < 10'005; ++i)
        mp::NSLog("line %d", i);
    const auto lines = mp::testing::system_log();
    ASSERT_EQ(lines.size(), 10'000U);
    EXPECT_EQ(lines.front(), "line 5");
    EXPECT_EQ(lines.back(), "line 10004");

    mp::testing::reset();
    EXPECT_TRUE(mp::testing::system_log().empty());
}

}  // namespace
