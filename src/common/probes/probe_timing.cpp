#include "halvoran/common/probes/probe_timing.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace libhalvoran::common {

namespace {

constinit std::atomic<std::uint64_t> g_timeout_ms{kProbeTimeoutMs};

struct Sleeper {
    std::mutex lock;
    std::function<void(std::chrono::seconds)> sleep;
};

Sleeper& sleeper() {
    static Sleeper s;
    return s;
}

// The whole part, then the fraction of `scale` without its trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale,
                    const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        out += '.';
        for (std::uint64_t digit = scale / 10; digit > 0 && fraction != 0; digit /= 10) {
            out += static_cast<char>('0' + fraction / digit);
            fraction %= digit;
        }
    }
    return out + unit;
}

}  // namespace

std::uint64_t probe_timeout_ms() {
    return g_timeout_ms.load(std::memory_order_relaxed);
}

void sleep_before_retry(std::chrono::seconds pause) {
    std::function<void(std::chrono::seconds)> replaced;
    {
        std::lock_guard guard(sleeper().lock);
        replaced = sleeper().sleep;
    }
    if (replaced) return replaced(pause);
    // sleep_for resumes after a signal until the whole pause has passed.
    std::this_thread::sleep_for(pause);
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
    const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    constexpr std::uint64_t kMicro = 1000;
    constexpr std::uint64_t kMilli = 1000 * kMicro;
    constexpr std::uint64_t kSecond = 1000 * kMilli;
    if (ns >= kSecond) return decimal(ns / kSecond, ns % kSecond, kSecond, "s");
    if (ns >= kMilli) return decimal(ns / kMilli, ns % kMilli, kMilli, "ms");
    if (ns >= kMicro) return decimal(ns / kMicro, ns % kMicro, kMicro, "\u00b5s");
    return std::to_string(ns) + "ns";
}

void testing::set_probe_timeout_ms(std::optional<std::uint64_t> ms) {
    g_timeout_ms.store(ms.value_or(kProbeTimeoutMs), std::memory_order_relaxed);
}

void testing::set_retry_sleeper(std::function<void(std::chrono::seconds)> sleep) {
    std::lock_guard guard(sleeper().lock);
    sleeper().sleep = std::move(sleep);
}

}  // namespace libhalvoran::common
