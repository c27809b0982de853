// The process's clocks. Code that counts time reads them here, so that a test can set the
// time; they are the real clocks until a test does.
#pragma once

#include <chrono>
#include <functional>

namespace qtx_common::clock {

using MonotonicTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// std::chrono::steady_clock::now(), or the time a test set.
MonotonicTime monotonic_now();
// std::chrono::system_clock::now(), or the time a test set.
SystemTime system_now();

namespace testing {
// Process-wide, for tests only; an empty function gives the real clock back.
void set_monotonic(std::function<MonotonicTime()> now);
void set_system(std::function<SystemTime()> now);
// Both clocks real again.
void reset();
}  // namespace testing

}  // namespace qtx_common::clock
