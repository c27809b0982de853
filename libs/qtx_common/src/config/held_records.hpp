// The process-wide settings records, shared by the files that serve typed settings.
#pragma once

#include <shared_mutex>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config::detail {

template <class T>
struct Held {
    std::shared_mutex lock;
    T value;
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

// A NAT type was stored (nat_type_store_count); the caller holds CONFIG2's write lock.
void nat_type_stored();

}  // namespace qtx_common::config::detail
