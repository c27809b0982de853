#include "qtx_common/config/identity.hpp"

#include <sodium.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "held_records.hpp"
#include "qtx_common/config/device_id.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"
#include "secret_fields.hpp"

namespace qtx_common::config {

using detail::CONFIG;
using detail::secret_fits;

namespace {

constexpr std::string_view kTarget = "qtx_common::config";

// A secret key that is no longer needed does not linger in freed memory.
void wipe_secret_key(KeyPair& pair) {
    sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
}

struct KeyPairCache {
    std::mutex lock;
    std::optional<KeyPair> pair;
};

constinit process_state::Global<KeyPairCache> g_key_pair_cache;

KeyPairCache& KEY_PAIR_CACHE() {
    return g_key_pair_cache.get();
}

void persist_key_pair(KeyPair pair) {
    auto& held = CONFIG();
    std::unique_lock guard(held.lock);
    wipe_secret_key(held.value.key_pair);
    held.value.key_pair = std::move(pair);
    store_config(held.value);
}

}  // namespace

std::string get_id() {
    {
        auto& held = CONFIG();
        std::shared_lock guard(held.lock);
        if (!held.value.id.empty()) return held.value.id;
    }
    auto id = generate_id();
    if (!id) return {};
    set_id(*id);
    return *id;
}

void set_id(std::string id) {
    if (!secret_fits(id, "ID")) return;
    auto& held = CONFIG();
    std::unique_lock guard(held.lock);
    if (held.value.id == id) return;
    held.value.id = std::move(id);
    store_config(held.value);
}

KeyPair get_key_pair() {
    auto& cache = KEY_PAIR_CACHE();
    std::lock_guard guard(cache.lock);
    if (!cache.pair) {
        Config record = load_config();
        if (!record.key_pair.secret_key.empty()) {
            cache.pair = std::move(record.key_pair);
        } else {
            LOG_INFO(kTarget, "Generated new keypair for id: {}", record.id);
            crypto::ensure_sodium();
            // Made in the cache's own buffers, so no working copy of the secret key is left
            // behind: the cache, the storing thread and the caller each hold the one they need.
            KeyPair& pair = cache.pair.emplace();
            pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
            pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
            crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
            std::thread(persist_key_pair, pair).detach();
        }
    }
    return *cache.pair;
}

std::optional<Bytes> public_key_for_open_fallback() {
    auto& cache = KEY_PAIR_CACHE();
    std::lock_guard guard(cache.lock);
    if (!cache.pair) {
        Config record = load_config();
        if (record.key_pair.secret_key.empty()) return std::nullopt;
        cache.pair = std::move(record.key_pair);
    }
    return cache.pair->public_key;
}

void detail::key_pair_stored(KeyPair stored) {
    auto& cache = KEY_PAIR_CACHE();
    std::lock_guard guard(cache.lock);
    if (cache.pair && *cache.pair != stored) {
        wipe_secret_key(*cache.pair);
        cache.pair.reset();
        LOG_INFO(kTarget, "key pair cache invalidated");
    }
    wipe_secret_key(stored);  // only needed for the comparison
}

void detail::reset_key_pair_cache() {
    g_key_pair_cache.reset();
}

}  // namespace qtx_common::config
