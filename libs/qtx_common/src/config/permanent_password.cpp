#include "qtx_common/config/permanent_password.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "held_records.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/config/trusted_devices.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/log.hpp"

namespace qtx_common::config {

namespace ps = password_security;
using detail::CONFIG;

namespace {

constexpr std::string_view kTarget = "qtx_common::config";
constexpr std::string_view kClassifyTarget = "qtx_common::config::permanent_password";

// "00" + strict base64 of exactly 32 bytes: a hash in its unsealed text form.
std::optional<ps::PasswordHash> hash_from_text(std::string_view text) {
    if (text.size() < 2 || !text.starts_with("00")) return std::nullopt;
    auto bytes = crypto::base64_decode(text.substr(2));
    if (!bytes || bytes->size() != std::tuple_size_v<ps::PasswordHash>) return std::nullopt;
    ps::PasswordHash hash;
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    return hash;
}

bool matches_preset(std::string_view password, const PasswordAndSalt& preset) {
    if (preset.salt.empty()) return password == preset.password;
    auto expected = hash_from_text(preset.password);
    if (!expected) return false;
    ps::PasswordHash hash = ps::hash_password(password, preset.salt);
    bool same = sodium_memcmp(hash.data(), expected->data(), hash.size()) == 0;
    sodium_memzero(hash.data(), hash.size());
    return same;
}

// Whether the stored salt belongs to a hash: then changing it would lock the password out.
bool depends_on_salt(std::string_view password) {
    if (ps::decode_password_hash(password)) return true;
    if (password.size() == 1) return false;
    if (password.starts_with("01")) return true;
    auto opened = ps::open_stored_string(password);
    return !opened.unsealed && !opened.should_store;
}

// The caller holds CONFIG's write lock.
void set_salt_locked(Config& record, std::string salt) {
    if (salt == record.salt) return;
    if (!record.password.empty() && depends_on_salt(record.password)) {
        if (!record.salt.empty()) {
            LOG_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
            return;
        }
        LOG_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    record.salt = std::move(salt);
    store_config(record);
}

}  // namespace

bool permanent_password::classify_password_storage(std::string_view password,
                                                   std::string_view salt) {
    if (password.empty()) return false;
    if (ps::decode_password_hash(password)) return !salt.empty();
    // Hash storage that opens without a hash, or that does not open here at all, is
    // damaged: never taken for a plain password equal to its own text.
    if (password.size() >= 2 && password.starts_with("01") &&
        (ps::open_password_hash_storage(password).opened ||
         ps::is_unopenable_hash_storage(password))) {
        LOG_ERROR(kClassifyTarget,
                  "Permanent password storage looks current but cannot be decoded as a hash");
        return false;
    }
    auto opened = ps::open_stored_string(password);
    if (password.size() == 1 || opened.unsealed || opened.should_store ||
        !password.starts_with("00"))
        return true;
    LOG_ERROR(kClassifyTarget,
              "Permanent password storage looks encrypted but cannot be decrypted");
    return false;
}

PasswordAndSalt get_preset_password() {
    auto& preset = PRESET_SETTINGS();
    std::shared_lock guard(preset.lock);
    auto text = [&](const char* key) {
        auto it = preset.map.find(key);
        return it == preset.map.end() ? std::string() : it->second;
    };
    return {text("password"), text("salt")};
}

PasswordAndSalt get_permanent_password_storage() {
    auto& held = CONFIG();
    std::shared_lock guard(held.lock);
    return {held.value.password, held.value.salt};
}

bool has_permanent_password() {
    PasswordAndSalt stored = get_permanent_password_storage();
    if (!stored.password.empty()) return classify_password_storage(stored.password, stored.salt);
    return preset_password_usable();
}

bool preset_password_usable() {
    PasswordAndSalt preset = get_preset_password();
    if (preset.password.empty()) return false;
    if (preset.salt.empty()) return true;
    return hash_from_text(preset.password).has_value();
}

bool preset_password_in_use() {
    return get_permanent_password_storage().password.empty() && preset_password_usable();
}

bool set_permanent_password(std::string_view password) {
    if (permanent_password_change_disabled()) return false;
    auto& held = CONFIG();
    PasswordAndSalt preset = get_preset_password();
    if (!password.empty() && !preset.password.empty() && matches_preset(password, preset)) {
        std::shared_lock guard(held.lock);
        // The preset is already in use: nothing to store.
        if (held.value.password.empty()) return true;
    }
    std::unique_lock guard(held.lock);
    std::string storage;
    if (!password.empty()) {
        // A salt made here stays, also when the password is cleared later.
        if (held.value.salt.empty())
            held.value.salt = crypto::random_string(kSaltLength, kSaltAlphabet);
        storage = ps::make_password_hash_storage(password, held.value.salt);
    }
    if (storage == held.value.password) return true;
    held.value.password = std::move(storage);
    store_config(held.value);
    // Devices trusted under the old password have to be trusted again.
    set_trusted_devices({});
    return true;
}

std::string get_salt() {
    auto& held = CONFIG();
    {
        std::shared_lock guard(held.lock);
        if (!held.value.salt.empty()) return held.value.salt;
    }
    // Made and set under one write lock, so that concurrent first calls agree on the salt.
    std::unique_lock guard(held.lock);
    if (held.value.salt.empty())
        set_salt_locked(held.value, crypto::random_string(kSaltLength, kSaltAlphabet));
    return held.value.salt;
}

void set_salt(std::string salt) {
    auto& held = CONFIG();
    std::unique_lock guard(held.lock);
    set_salt_locked(held.value, std::move(salt));
}

}  // namespace qtx_common::config
