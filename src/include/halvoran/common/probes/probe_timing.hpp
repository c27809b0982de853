// The probes' time-out and the NAT probe's pause between attempts, both replaceable by tests,
// and the text form of a measured duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace libhalvoran::common {

// Every connect and every read of the probes.
inline constexpr std::uint64_t kProbeTimeoutMs = 18000;

// kProbeTimeoutMs, or what a test set.
std::uint64_t probe_timeout_ms();
// Blocks the calling thread for the pause (an interrupted sleep goes on for the rest).
void sleep_before_retry(std::chrono::seconds pause);

// A duration as a decimal number with its unit, to the nanosecond and without trailing
// zeros: "0ns", "999ns", "1.5µs", "12.5ms", "1.000000001s".
std::string duration_text(std::chrono::nanoseconds elapsed);

namespace testing {
// Process-wide; none gives kProbeTimeoutMs back.
void set_probe_timeout_ms(std::optional<std::uint64_t> ms);
// Called instead of sleeping; an empty function sleeps for real again.
void set_retry_sleeper(std::function<void(std::chrono::seconds)> sleeper);
}  // namespace testing

}  // namespace libhalvoran::common
