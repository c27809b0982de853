#include "qtx_common/config/proxy_settings.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "held_records.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/record_files.hpp"
#include "secret_fields.hpp"

namespace qtx_common::config {

using detail::CONFIG2;
using detail::secret_fits;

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

}  // namespace qtx_common::config
