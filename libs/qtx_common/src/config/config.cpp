#include "qtx_common/config/config.hpp"

#include <sodium.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "held_records.hpp"
#include "qtx_common/config/device_id.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/settings_file.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/log.hpp"

namespace qtx_common::config {

namespace ps = password_security;
using detail::CONFIG;
using detail::CONFIG2;
using detail::Held;
using detail::Lazy;
using detail::secret_fits;

namespace {

constexpr std::string_view kTarget = "qtx_common::config";

// ---- TOML form -----------------------------------------------------------------------

// An array of exactly two arrays of integers 0 to 255; anything else gives two empty ones.
KeyPair toml_key_pair(const toml::node* node) {
    const auto* outer = node ? node->as_array() : nullptr;
    if (!outer || outer->size() != 2) return {};
    KeyPair pair;
    Bytes* parts[] = {&pair.secret_key, &pair.public_key};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* inner = outer->get(i)->as_array();
        if (!inner) return {};
        for (const auto& element : *inner) {
            auto value = element.value_exact<std::int64_t>();
            if (!value || *value < 0 || *value > 255) return {};
            parts[i]->push_back(static_cast<std::uint8_t>(*value));
        }
    }
    return pair;
}

std::string node_text(const toml::node* node) {
    auto v = node ? node->value_exact<std::string>() : std::nullopt;
    return v ? std::move(*v) : std::string();
}

// A table of three texts, or an array of up to three in field order. A value of another
// type reads as no proxy rather than spoiling the whole record.
std::optional<Socks5Server> toml_socks(const toml::node* node) {
    if (!node) return std::nullopt;
    if (const auto* table = node->as_table())
        return Socks5Server{node_text(table->get("proxy")), node_text(table->get("username")),
                            node_text(table->get("password"))};
    if (const auto* array = node->as_array()) {
        if (array->size() > 3) return std::nullopt;
        return Socks5Server{node_text(array->get(0)), node_text(array->get(1)),
                            node_text(array->get(2))};
    }
    // Local dates and times count as much as date-times.
    if (node->is_date() || node->is_time() || node->is_date_time()) return Socks5Server{};
    return std::nullopt;
}

void read_config_toml(const toml::table& t, Config& c) {
    c.id = toml_text(t, "id");
    c.enc_id = toml_text(t, "enc_id");
    c.password = toml_text(t, "password");
    c.salt = toml_text(t, "salt");
    c.key_pair = toml_key_pair(t.get("key_pair"));
    c.key_confirmed = toml_bool(t, "key_confirmed");
    c.keys_confirmed = toml_map<bool, decltype(c.keys_confirmed)>(t, "keys_confirmed");
}

void read_config2_toml(const toml::table& t, Config2& c) {
    c.rendezvous_server = toml_text(t, "rendezvous_server");
    c.nat_type = toml_i32(t, "nat_type");
    c.serial = toml_i32(t, "serial");
    c.unlock_pin = toml_text(t, "unlock_pin");
    c.trusted_devices = toml_text(t, "trusted_devices");
    c.socks = toml_socks(t.get("socks"));
    c.options = toml_map<std::string, StringMap>(t, "options");
}

std::string config_toml(const Config& c) {
    TomlWriter w;
    if (!c.id.empty()) w.text("id", c.id);
    w.text("enc_id", c.enc_id);
    w.text("password", c.password);
    w.text("salt", c.salt);
    const Bytes parts[] = {c.key_pair.secret_key, c.key_pair.public_key};
    w.byte_arrays("key_pair", parts);
    w.boolean("key_confirmed", c.key_confirmed);
    w.table("keys_confirmed");
    for (const auto& [name, confirmed] : c.keys_confirmed)
        w.boolean(name, confirmed);
    return w.text();
}

std::string config2_toml(const Config2& c) {
    TomlWriter w;
    w.text("rendezvous_server", c.rendezvous_server);
    w.integer("nat_type", c.nat_type);
    w.integer("serial", c.serial);
    w.text("unlock_pin", c.unlock_pin);
    w.text("trusted_devices", c.trusted_devices);
    if (c.socks) {
        w.table("socks");
        w.text("proxy", c.socks->proxy);
        w.text("username", c.socks->username);
        w.text("password", c.socks->password);
    }
    w.table("options");
    for (const auto& [key, value] : c.options)
        w.text(key, value);
    return w.text();
}

std::string quoted(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// The record's debug form with its secrets masked.
std::string debug_form(const Config& c) {
    std::string confirmed;
    for (const auto& [name, value] : c.keys_confirmed)
        confirmed += fmt::format("{}{}: {}", confirmed.empty() ? "" : ", ", quoted(name), value);
    return fmt::format(
        "Config {{ id: {}, enc_id: {}, password: \"<hidden>\", salt: \"<hidden>\", key_pair: "
        "(\"<hidden>\", [{}]), key_confirmed: {}, keys_confirmed: {{{}}} }}",
        quoted(c.id), quoted(c.enc_id), fmt::join(c.key_pair.public_key, ", "), c.key_confirmed,
        confirmed);
}

}  // namespace

bool detail::secret_fits(std::string_view secret, std::string_view what) {
    std::size_t n = ps::char_count(secret);
    if (n <= ps::kFieldMaxChars) return true;
    LOG_ERROR(kTarget, "The {} is too long to be stored ({} characters, at most {})", what, n,
              ps::kFieldMaxChars);
    return false;
}

namespace {

// A value that looks sealed (one that does not open here) is carried as it is, whatever
// its length; only a plain secret has to fit.
bool carried_secret_fits(std::string_view secret, std::string_view what) {
    return ps::looks_sealed(secret) || secret_fits(secret, what);
}

// keep_or_seal_field, keeping the old sealed value for a secret too long to seal.
std::string seal_field(const std::string& secret, const std::string& old_stored,
                       std::string_view what) {
    if (carried_secret_fits(secret, what)) return ps::keep_or_seal_field(secret, old_stored);
    // Keep what the file held, but never a secret in the clear.
    return ps::looks_sealed(old_stored) ? old_stored : std::string();
}

// ---- Process-wide records ------------------------------------------------------------

Config init_config();
Config2 init_config2();

Lazy<Config> g_config(init_config);
Lazy<Config2> g_config2(init_config2);

}  // namespace

Held<Config>& detail::CONFIG() {
    return g_config.get();
}
Held<Config2>& detail::CONFIG2() {
    return g_config2.get();
}

namespace {

// A secret key that is no longer needed does not linger in freed memory.
void wipe_secret_key(KeyPair& pair) {
    sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
}

struct KeyPairCache {
    std::mutex lock;
    std::optional<KeyPair> pair;
};

KeyPairCache& KEY_PAIR_CACHE() {
    static KeyPairCache cache;
    return cache;
}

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

void persist_key_pair(KeyPair pair) {
    auto& held = CONFIG();
    std::unique_lock guard(held.lock);
    wipe_secret_key(held.value.key_pair);
    held.value.key_pair = std::move(pair);
    store_config(held.value);
}

}  // namespace

// ---- Files ---------------------------------------------------------------------------

Config load_config() {
    Config record;
    if (!load_settings_file("", [&](const toml::table& t) {
            read_config_toml(t, record);
            return true;
        }))
        record = Config{};
    LOG_TRACE(kTarget, "{}", debug_form(record));
    return record;
}

Config2 load_config2() {
    Config2 record;
    if (!load_settings_file("2", [&](const toml::table& t) {
            read_config2_toml(t, record);
            return true;
        }))
        record = Config2{};
    return record;
}

void store_config(const Config& config) {
    Config copy = config;
    auto check = ps::check_password_storage(copy.password, copy.salt);
    using Outcome = ps::StorageCheck::Outcome;
    if (check.outcome == Outcome::Invalid) {
        LOG_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}",
                  check.message);
        copy.password.clear();
        copy.salt.clear();
    } else if (check.outcome == Outcome::Ok && !copy.password.empty() &&
               !ps::decode_password_hash(copy.password)) {
        // A legacy password is sealed; current hash storage is written as it is, and
        // storage that does not open here is kept unchanged.
        copy.password = seal_field(copy.password, load_config().password, "permanent password");
    }
    auto id = ps::open_stored_string(copy.enc_id);
    if (!id.unsealed || id.text != copy.id) {
        if (secret_fits(copy.id, "ID"))
            copy.enc_id = ps::seal_stored_string(copy.id, ps::kFieldMaxChars);
    }
    copy.id.clear();
    store_settings_file("", config_toml(copy));
}

void store_config2(const Config2& config) {
    Config2 copy = config;
    Config2 old = load_config2();
    if (copy.socks)
        copy.socks->password = seal_field(copy.socks->password,
                                          old.socks ? old.socks->password : "", "proxy password");
    copy.unlock_pin = seal_field(copy.unlock_pin, old.unlock_pin, "unlock PIN");
    store_settings_file("2", config2_toml(copy));
}

std::string config_to_toml(const Config& config) {
    return config_toml(config);
}
std::string config2_to_toml(const Config2& config) {
    return config2_toml(config);
}

std::optional<Config> config_from_toml(std::string_view text) {
    return record_from_toml<Config>(text, read_config_toml);
}
std::optional<Config2> config2_from_toml(std::string_view text) {
    return record_from_toml<Config2>(text, read_config2_toml);
}

// ---- Whole records -------------------------------------------------------------------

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
    auto& cache = KEY_PAIR_CACHE();
    std::lock_guard guard(cache.lock);
    if (cache.pair && *cache.pair != stored) {
        wipe_secret_key(*cache.pair);
        cache.pair.reset();
        LOG_INFO(kTarget, "key pair cache invalidated");
    }
    wipe_secret_key(stored);  // only needed for the comparison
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

// ---- Identity ------------------------------------------------------------------------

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
            ps::ensure_sodium();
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

// ---- Stored options ------------------------------------------------------------------

std::optional<std::string> lookup_option(const LockedMap& first, const StringMap& record_options,
                                         const LockedMap& last, std::string_view key) {
    std::shared_lock first_guard(first.lock);
    auto a = first.map.find(std::string(key));
    auto b = record_options.find(key);
    std::shared_lock last_guard(last.lock);
    auto c = last.map.find(std::string(key));
    if (a != first.map.end()) return a->second;
    if (b != record_options.end()) return b->second;
    if (c != last.map.end()) return c->second;
    return std::nullopt;
}

bool should_store_option(const LockedMap& override_map, std::string_view key,
                         const LockedMap& default_map, std::string_view value) {
    return !override_map.find(key) && !default_map.holds(key, value);
}

std::string get_option(std::string_view key) {
    auto& held = CONFIG2();
    std::shared_lock guard(held.lock);
    return lookup_option(OVERRIDE_SETTINGS(), held.value.options, DEFAULT_SETTINGS(), key)
        .value_or(std::string());
}

StringMap get_options() {
    StringMap result;
    auto merge = [&](const auto& map) {
        for (const auto& [key, value] : map)
            result.insert_or_assign(key, value);
    };
    {
        std::shared_lock guard(DEFAULT_SETTINGS().lock);
        merge(DEFAULT_SETTINGS().map);
    }
    {
        auto& held = CONFIG2();
        std::shared_lock guard(held.lock);
        merge(held.value.options);
    }
    std::shared_lock guard(OVERRIDE_SETTINGS().lock);
    merge(OVERRIDE_SETTINGS().map);
    return result;
}

bool update_stored_option(StringMap& options, std::string key, std::string value, bool worth) {
    if (!worth || value.empty()) return options.erase(key) > 0;
    auto it = options.find(key);
    if (it != options.end() && it->second == value) return false;
    options.insert_or_assign(std::move(key), std::move(value));
    return true;
}

void set_option(std::string key, std::string value) {
    bool worth = should_store_option(OVERRIDE_SETTINGS(), key, DEFAULT_SETTINGS(), value);
    auto& held = CONFIG2();
    std::unique_lock guard(held.lock);
    if (update_stored_option(held.value.options, std::move(key), std::move(value), worth))
        store_config2(held.value);
}

void set_options(StringMap options) {
    std::erase_if(options, [](const auto& entry) {
        return !should_store_option(OVERRIDE_SETTINGS(), entry.first, DEFAULT_SETTINGS(),
                                    entry.second);
    });
    auto& held = CONFIG2();
    std::unique_lock guard(held.lock);
    if (held.value.options == options) return;
    held.value.options = std::move(options);
    store_config2(held.value);
}

// ---- Proxy and unlock PIN -----------------------------------------------------------

namespace {
std::optional<Socks5Server> socks_from_settings(const LockedMap& settings) {
    // Only "proxy-url" makes a proxy; the caller holds the map's lock.
    auto url = settings.map.find("proxy-url");
    if (url == settings.map.end()) return std::nullopt;
    auto text = [&](const char* key) {
        auto it = settings.map.find(key);
        return it == settings.map.end() ? std::string() : it->second;
    };
    return Socks5Server{url->second, text("proxy-username"), text("proxy-password")};
}
}  // namespace

std::optional<Socks5Server> get_socks() {
    // CONFIG2 before OVERRIDE_SETTINGS before DEFAULT_SETTINGS, as everywhere.
    auto& held = CONFIG2();
    std::shared_lock record_guard(held.lock);
    std::shared_lock override_guard(OVERRIDE_SETTINGS().lock);
    if (auto fixed = socks_from_settings(OVERRIDE_SETTINGS())) return fixed;
    if (held.value.socks) return held.value.socks;
    std::shared_lock default_guard(DEFAULT_SETTINGS().lock);
    return socks_from_settings(DEFAULT_SETTINGS());
}

void set_socks(std::optional<Socks5Server> socks) {
    if (OVERRIDE_SETTINGS().find("proxy-url")) return;
    if (socks && !secret_fits(socks->password, "proxy password")) return;
    auto& held = CONFIG2();
    std::unique_lock guard(held.lock);
    auto& stored = held.value.socks;
    if (stored) {
        if (socks == stored) return;
    } else {
        if (!socks) return;
        // While nothing is stored, the default proxy applies without being stored.
        auto& defaults = DEFAULT_SETTINGS();
        if (defaults.find("proxy-url") && defaults.holds("proxy-url", socks->proxy) &&
            defaults.holds("proxy-username", socks->username) &&
            defaults.holds("proxy-password", socks->password))
            return;
    }
    stored = std::move(socks);
    store_config2(held.value);
}

std::string get_unlock_pin() {
    if (unlock_pin_disabled()) return {};
    auto& held = CONFIG2();
    std::shared_lock guard(held.lock);
    return held.value.unlock_pin;
}

void set_unlock_pin(std::string pin) {
    if (unlock_pin_disabled() || !secret_fits(pin, "unlock PIN")) return;
    auto& held = CONFIG2();
    std::unique_lock guard(held.lock);
    if (held.value.unlock_pin == pin) return;
    held.value.unlock_pin = std::move(pin);
    store_config2(held.value);
}

void testing::reset_records() {
    g_config.reset();
    g_config2.reset();
    detail::reset_trusted_devices();
    auto& cache = KEY_PAIR_CACHE();
    std::lock_guard guard(cache.lock);
    cache.pair.reset();
}

}  // namespace qtx_common::config
