#include "qtx_common/clock.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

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

// Never destroyed: threads that outlive main may still read the time.
Override<std::chrono::steady_clock>& monotonic_override() {
    static auto& instance = *new Override<std::chrono::steady_clock>;
    return instance;
}

Override<std::chrono::system_clock>& system_override() {
    static auto& instance = *new Override<std::chrono::system_clock>;
    return instance;
}

}  // namespace

MonotonicTime monotonic_now() {
    return monotonic_override().now();
}

SystemTime system_now() {
    return system_override().now();
}

namespace testing {

void set_monotonic(std::function<MonotonicTime()> now) {
    monotonic_override().set(std::move(now));
}

void set_system(std::function<SystemTime()> now) {
    system_override().set(std::move(now));
}

void reset() {
    set_monotonic({});
    set_system({});
}

}  // namespace testing

}  // namespace qtx_common::clock
