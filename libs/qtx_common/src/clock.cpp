#include "qtx_common/clock.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "qtx_common/process_state.hpp"

namespace qtx_common::clock {

namespace {

// A clock a test has set in place of Real. Readers take their own reference to the function,
// so a test that sets another one never destroys one still running on another thread.
template <class Real>
class Override {
public:
    using Time = typename Real::time_point;

    Time now() {
        // No lock while no test has set the clock.
        if (!set_.load(std::memory_order_acquire)) return Real::now();
        std::shared_ptr<const std::function<Time()>> fn;
        {
            std::lock_guard guard(lock_);
            fn = fn_;
        }
        return fn ? (*fn)() : Real::now();
    }

    void set(std::function<Time()> fn) {
        std::lock_guard guard(lock_);
        fn_ = fn ? std::make_shared<const std::function<Time()>>(std::move(fn)) : nullptr;
        set_.store(fn_ != nullptr, std::memory_order_release);
    }

private:
    std::atomic<bool> set_{false};
    std::mutex lock_;
    std::shared_ptr<const std::function<Time()>> fn_;
};

constinit process_state::Global<Override<std::chrono::steady_clock>> g_monotonic_override;
constinit process_state::Global<Override<std::chrono::system_clock>> g_system_override;

Override<std::chrono::steady_clock>& MONOTONIC_OVERRIDE() {
    return g_monotonic_override.get();
}

Override<std::chrono::system_clock>& SYSTEM_OVERRIDE() {
    return g_system_override.get();
}

}  // namespace

MonotonicTime monotonic_now() {
    return MONOTONIC_OVERRIDE().now();
}

SystemTime system_now() {
    return SYSTEM_OVERRIDE().now();
}

namespace testing {

void set_monotonic(std::function<MonotonicTime()> now) {
    MONOTONIC_OVERRIDE().set(std::move(now));
}

void set_system(std::function<SystemTime()> now) {
    SYSTEM_OVERRIDE().set(std::move(now));
}

void reset() {
    set_monotonic({});
    set_system({});
}

}  // namespace testing

}  // namespace qtx_common::clock
