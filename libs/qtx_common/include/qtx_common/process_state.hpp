// Process-wide state: one object per global, built on first use, never destroyed.
//
// Detached threads (the key-pair store today) may still hold an object when the process
// exits or when a test resets it, so no object is ever deleted: a reset swaps in a fresh
// one at the next use and keeps the old one alive.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>

namespace qtx_common::process_state {

// Whether testing::reset_all replaces the object. State that whoever starts the process
// configures once (the log facade, the logging start-up, the application name) stays.
enum class Reset { by_tests, never };

namespace detail {

class Slot {
public:
    constexpr explicit Slot(Reset policy) : policy_(policy) {}
    virtual void reset() = 0;

    Reset policy() const { return policy_; }
    Slot* next() const { return next_; }

protected:
    // Called once, on the first build, so testing::reset_all reaches this slot.
    void enlist();

private:
    Reset policy_;
    Slot* next_ = nullptr;
};

// Keeps a replaced object reachable (and alive) for the rest of the process.
void retire(void* object);

}  // namespace detail

// Declare at namespace scope with constinit and give it an accessor named after the
// global, e.g.
//     constinit process_state::Global<KeyPairCache> g_key_pair_cache;
//     KeyPairCache& KEY_PAIR_CACHE() { return g_key_pair_cache.get(); }
// The object carries its own lock (or is an atomic); make builds its first value.
template <class T>
class Global final : public detail::Slot {
public:
    constexpr explicit Global(T (*make)() = nullptr, Reset policy = Reset::by_tests)
        : Slot(policy), make_(make) {}
    constexpr explicit Global(Reset policy) : Global(nullptr, policy) {}

    T& get() {
        if (T* object = object_.load(std::memory_order_acquire)) return *object;
        std::lock_guard guard(build_lock_);
        T* object = object_.load(std::memory_order_relaxed);
        if (!object) {
            object = make_ ? new T(make_()) : new T();
            if (!enlisted_) {
                enlisted_ = true;
                enlist();
            }
            object_.store(object, std::memory_order_release);
        }
        return *object;
    }

    // The next get builds a fresh object; whoever still holds the old one keeps using it.
    void reset() override {
        std::lock_guard guard(build_lock_);
        if (T* old = object_.exchange(nullptr)) detail::retire(old);
    }

private:
    T (*make_)();
    std::mutex build_lock_;
    std::atomic<T*> object_{nullptr};
    bool enlisted_ = false;
};

// Nothing runs at exit: a thread still using the state cannot outlive it.
static_assert(std::is_trivially_destructible_v<Global<int>>);

namespace testing {
// Every global that resets by tests starts again at its next use.
void reset_all();
}  // namespace testing

}  // namespace qtx_common::process_state
