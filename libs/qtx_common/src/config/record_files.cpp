#include "qtx_common/config/record_files.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>

#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/settings_file.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/log.hpp"
#include "secret_fields.hpp"
#include "settings_toml.hpp"

namespace qtx_common::config {

namespace ps = password_security;
using detail::carried_secret_fits;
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

// keep_or_seal_field, keeping the old sealed value for a secret too long to seal.
std::string seal_field(const std::string& secret, const std::string& old_stored,
                       std::string_view what) {
    if (carried_secret_fits(secret, what)) return ps::keep_or_seal_field(secret, old_stored);
    // Keep what the file held, but never a secret in the clear.
    return ps::looks_sealed(old_stored) ? old_stored : std::string();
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

}  // namespace qtx_common::config
