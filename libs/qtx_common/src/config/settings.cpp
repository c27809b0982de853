#include "qtx_common/config/settings.hpp"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "held_records.hpp"
#include "qtx_common/config/device_id.hpp"
#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"
#include "secret_fields.hpp"

namespace qtx_common::config {

namespace ps = password_security;
using detail::carried_secret_fits;
using detail::CONFIG;
using detail::CONFIG2;
using detail::Held;
using detail::secret_fits;

namespace {

constexpr std::string_view kTarget = "qtx_common::config";

Config init_config() {
    Config record = load_config();
    auto check = ps::check_password_storage(record.password, record.salt);
    if (check.outcome != ps::StorageCheck::Outcome::Ok)
        LOG_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}",
                  check.message);
    auto id = ps::open_stored_string(record.enc_id);
    if (id.unsealed) {
        record.id = std::move(id.text);
        return record;
    }
    if (record.enc_id.empty() && !record.id.empty() &&
        !ps::open_stored_string(record.id).unsealed) {
        // An older file with the ID in plain: store it sealed.
        store_config(record);
        return record;
    }
    LOG_WARN(kTarget, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto new_id = generate_id()) {
            record.id = std::move(*new_id);
            store_config(record);
            return record;
        }
        LOG_ERROR(kTarget, "Failed to generate new id");
    }
    return record;
}

Config2 init_config2() {
    Config2 record = load_config2();
    bool should_store = false;
    if (record.socks) {
        auto opened = ps::open_stored_string(record.socks->password);
        record.socks->password = std::move(opened.text);
        should_store = opened.should_store;
    }
    auto pin = ps::open_stored_string(record.unlock_pin);
    record.unlock_pin = std::move(pin.text);
    should_store = should_store || pin.should_store;
    // A secret found in plain gets its sealed form in the file.
    if (should_store) store_config2(record);
    return record;
}

// Built by the first user, which every other first user waits for.
Held<Config> make_config() {
    return {{}, init_config()};
}
Held<Config2> make_config2() {
    return {{}, init_config2()};
}

constinit process_state::Global<Held<Config>> g_config{make_config};
constinit process_state::Global<Held<Config2>> g_config2{make_config2};

}  // namespace

Held<Config>& detail::CONFIG() {
    return g_config.get();
}
Held<Config2>& detail::CONFIG2() {
    return g_config2.get();
}

Config get_config() {
    auto& held = CONFIG();
    std::shared_lock guard(held.lock);
    return held.value;
}

Config2 get_config2() {
    auto& held = CONFIG2();
    std::shared_lock guard(held.lock);
    return held.value;
}

bool set_config(Config config) {
    auto& held = CONFIG();
    KeyPair stored;
    {
        std::unique_lock guard(held.lock);
        if (!secret_fits(config.id, "ID")) config.id = held.value.id;
        if (!ps::decode_password_hash(config.password) &&
            !carried_secret_fits(config.password, "permanent password"))
            config.password = held.value.password;
        if (held.value == config) return false;
        held.value = std::move(config);
        store_config(held.value);
        stored = held.value.key_pair;
    }
    detail::key_pair_stored(std::move(stored));
    return true;
}

bool set_config2(Config2 config) {
    auto& held = CONFIG2();
    std::unique_lock guard(held.lock);
    if (!carried_secret_fits(config.unlock_pin, "unlock PIN"))
        config.unlock_pin = held.value.unlock_pin;
    if (config.socks && !carried_secret_fits(config.socks->password, "proxy password"))
        config.socks->password = held.value.socks ? held.value.socks->password : "";
    if (held.value == config) return false;
    // A synced list replaces the cached one: later reads and removals start from it.
    if (held.value.trusted_devices != config.trusted_devices) detail::trusted_devices_replaced();
    // A synced record with a NAT type counts as a type found elsewhere.
    if (config.nat_type != 0) detail::nat_type_stored();
    held.value = std::move(config);
    store_config2(held.value);
    return true;
}

bool get_key_confirmed() {
    auto& held = CONFIG();
    std::shared_lock guard(held.lock);
    return held.value.key_confirmed;
}

void set_key_confirmed(bool confirmed) {
    auto& held = CONFIG();
    std::unique_lock guard(held.lock);
    if (held.value.key_confirmed == confirmed) return;
    held.value.key_confirmed = confirmed;
    if (!confirmed) held.value.keys_confirmed.clear();
    store_config(held.value);
}

void testing::reset_records() {
    g_config.reset();
    g_config2.reset();
    detail::reset_trusted_devices();
    detail::reset_key_pair_cache();
}

}  // namespace qtx_common::config
