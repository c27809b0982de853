#include "qtx_common/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace clock = qtx_common::clock;
using namespace std::chrono_literals;

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { clock::testing::reset(); }
    void TearDown() override { clock::testing::reset(); }
};

TEST_F(ClockTest, UnsetClocksAreTheRealOnes) {
    const auto steady_before = std::chrono::steady_clock::now();
    const auto system_before = std::chrono::system_clock::now();
    const auto monotonic = clock::monotonic_now();
    const auto system = clock::system_now();
    EXPECT_GE(monotonic, steady_before);
    EXPECT_LE(monotonic, std::chrono::steady_clock::now());
    // The system clock may be stepped meanwhile; a minute is far beyond that.
    EXPECT_LT(system - system_before, 1min);
    EXPECT_GT(system - system_before, -1min);
}

TEST_F(ClockTest, EachClockIsSetOnItsOwnAndResetTogether) {
    const clock::MonotonicTime monotonic(5s);
    const clock::SystemTime system(std::chrono::milliseconds(1'700'000'000'123));
    clock::testing::set_monotonic([&] { return monotonic; });
    EXPECT_EQ(clock::monotonic_now(), monotonic);
    EXPECT_LT(std::chrono::system_clock::now() - clock::system_now(), 1min);

    clock::testing::set_system([&] { return system; });
    EXPECT_EQ(clock::monotonic_now(), monotonic);
    EXPECT_EQ(clock::system_now(), system);

    clock::testing::set_monotonic({});
    EXPECT_NE(clock::monotonic_now(), monotonic);
    EXPECT_EQ(clock::system_now(), system);

    clock::testing::set_monotonic([&] { return monotonic; });
    clock::testing::reset();
    EXPECT_NE(clock::monotonic_now(), monotonic);
    EXPECT_NE(clock::system_now(), system);
}

TEST_F(ClockTest, AReaderKeepsTheFunctionItCallsWhenATestReplacesIt) {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    clock::testing::set_monotonic([&, at = clock::MonotonicTime(1s)] {
        inside = true;
        while (!release)
            std::this_thread::yield();
        return at;
    });
    clock::MonotonicTime seen{};
    std::thread reader([&] { seen = clock::monotonic_now(); });
    while (!inside)
        std::this_thread::yield();
    clock::testing::reset();
    release = true;
    reader.join();
    EXPECT_EQ(seen, clock::MonotonicTime(1s));
}

}  // namespace
