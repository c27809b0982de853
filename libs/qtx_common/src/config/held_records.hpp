// The process-wide settings records, shared by the files that serve typed settings.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config::detail {

template <class T>
struct Held {
    std::shared_mutex lock;
    T value;
};

// Built on first use by init, which every other first user waits for; tests may drop it.
template <class T>
class Lazy {
public:
    explicit Lazy(T (*init)()) : init_(init) {}
    Held<T>& get() {
        if (auto* held = ptr_.load(std::memory_order_acquire)) return *held;
        std::lock_guard guard(init_lock_);
        if (!ptr_.load(std::memory_order_relaxed))
            ptr_.store(new Held<T>{{}, init_()}, std::memory_order_release);
        return *ptr_.load(std::memory_order_relaxed);
    }
    void reset() {
        std::lock_guard guard(init_lock_);
        delete ptr_.exchange(nullptr);
    }

private:
    T (*init_)();
    std::mutex init_lock_;
    std::atomic<Held<T>*> ptr_{nullptr};
};

Held<Config>& CONFIG();
Held<Config2>& CONFIG2();

// The stored trusted-device list was replaced as part of Config2: the cache goes back to
// not loaded. The caller holds CONFIG2's write lock (CONFIG2 before the cache).
void trusted_devices_replaced();
// Tests: the cache not loaded and the real clocks again.
void reset_trusted_devices();

// Config's key pair was stored as `stored`: a cached pair that differs is dropped. The
// caller holds no CONFIG lock; `stored` is wiped.
void key_pair_stored(KeyPair stored);
// Tests: the key-pair cache empty.
void reset_key_pair_cache();

}  // namespace qtx_common::config::detail
