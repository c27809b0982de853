// The privacy mode on the platform models: a fresh model, settings and process state per
// test, both clocks virtual and moved together, and the check that no system-log message
// of the privacy mode ever reaches the product's log files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvoran/platform/privacy_blackout/privacy_blackout.hpp"
#include "mac_platform/testing.hpp"
#include "qtx_common/clock.hpp"
#include "support/settings_fixture.hpp"

namespace privacy_test {

namespace mp = mac_platform;
namespace mpt = mac_platform::testing;
using libhalvoran::platform::privacy_blackout::testing::snapshot;

// 1 January 2001 on the system clock, where the absolute time counts from.
inline constexpr std::chrono::seconds kFrom1970To2001{978307200};

class PrivacyTest : public settings_test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        if (HasFatalFailure()) return;
        mpt::reset();
        qtx_common::clock::testing::set_monotonic([this] {
            return qtx_common::clock::MonotonicTime(std::chrono::microseconds(now_us_.load()));
        });
        // Half a millisecond off the whole: a millisecond count truncated from the
        // floating-point absolute time is never a rounding away from the expected one.
        qtx_common::clock::testing::set_system([this] {
            return qtx_common::clock::SystemTime(kFrom1970To2001 + std::chrono::seconds(800000000) +
                                                 std::chrono::microseconds(500 + now_us_.load()));
        });
    }

    void TearDown() override {
        // Off whatever a test left on, and every queued piece of work run.
        MacSetPrivacyMode(false);
        drain();
        const auto logged = test_support::logged();
        for (const auto& line : mpt::system_log())
            for (const auto& record : logged)
                EXPECT_EQ(record.message.find(line), std::string::npos)
                    << "a system-log message reached the log files: " << line;
        mpt::reset();
        SettingsTest::TearDown();
    }

    // Both clocks ahead; nothing runs until the next pump.
    void advance_ms(std::int64_t ms) { now_us_ += ms * 1000; }

    static std::size_t pump() { return mpt::pump(); }
    // Calls that touch the displays, the taps, the queue or the log; asking which thread
    // runs is not one.
    static std::size_t platform_calls() {
        return mpt::total_calls() - mpt::call_count("NSThread isMainThread");
    }
    // Runs what is ready and whatever becomes due within the next bound_ms of virtual time.
    void drain(std::int64_t bound_ms = 0) {
        pump();
        for (std::int64_t t = 0; t < bound_ms && mpt::scheduled() > 0; t += 100) {
            advance_ms(100);
            pump();
        }
    }

    static std::vector<std::string> log_lines() { return mpt::system_log(); }
    static std::size_t log_count(std::string_view line) {
        const auto lines = mpt::system_log();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    static std::size_t log_count_prefix(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& line : mpt::system_log())
            if (line.starts_with(prefix)) ++n;
        return n;
    }

    // A display that was there from the start; its UUID is "UUID-<id>" unless given.
    static mpt::DisplaySpec display(mp::CGDirectDisplayID id, std::uint32_t capacity = 256) {
        mpt::DisplaySpec made;
        made.id = id;
        made.uuid = "UUID-" + std::to_string(id);
        made.capacity = capacity;
        return made;
    }

    static bool all_zero(const mpt::GammaTable& table) {
        auto zero = [](const std::vector<float>& channel) {
            return !channel.empty() &&
                   std::all_of(channel.begin(), channel.end(), [](float v) { return v == 0.0F; });
        };
        return zero(table.red) && zero(table.green) && zero(table.blue);
    }

    // The saved form of a table: red, green, blue one after another.
    static std::vector<float> flat(const mpt::GammaTable& table) {
        std::vector<float> out(table.red);
        out.insert(out.end(), table.green.begin(), table.green.end());
        out.insert(out.end(), table.blue.begin(), table.blue.end());
        return out;
    }

    // Everything the display side owns is gone or back at its start.
    static void expect_torn_down() {
        const auto state = snapshot();
        EXPECT_TRUE(state.saved_gamma.empty());
        EXPECT_EQ(state.event_tap, nullptr);
        EXPECT_FALSE(state.active);
        EXPECT_FALSE(state.shutdown_requested);
        EXPECT_FALSE(state.monitor_running);
        EXPECT_EQ(state.monitor_start, 0U);
        EXPECT_EQ(mpt::reconfiguration_callbacks(), 0U);
    }

private:
    std::atomic<std::int64_t> now_us_{0};
};

// Bounded wait on another thread's progress while the main thread keeps pumping.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        mpt::pump();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace privacy_test
