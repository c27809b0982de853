#include "qtx_common/config/options.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "held_records.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/process_state.hpp"

namespace qtx_common::config {

using detail::CONFIG2;

std::optional<std::string> LockedMap::find(std::string_view key) const {
    std::shared_lock guard(lock);
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

bool LockedMap::holds(std::string_view key, std::string_view value) const {
    std::shared_lock guard(lock);
    auto it = map.find(std::string(key));
    return it != map.end() && it->second == value;
}

namespace {
constinit process_state::Global<LockedMap> g_override_settings;
constinit process_state::Global<LockedMap> g_default_settings;
constinit process_state::Global<LockedMap> g_override_local_settings;
constinit process_state::Global<LockedMap> g_default_local_settings;
constinit process_state::Global<LockedMap> g_override_display_settings;
constinit process_state::Global<LockedMap> g_default_display_settings;
constinit process_state::Global<LockedMap> g_builtin_settings;
constinit process_state::Global<LockedMap> g_preset_settings;
}  // namespace

LockedMap& OVERRIDE_SETTINGS() {
    return g_override_settings.get();
}
LockedMap& DEFAULT_SETTINGS() {
    return g_default_settings.get();
}
LockedMap& OVERRIDE_LOCAL_SETTINGS() {
    return g_override_local_settings.get();
}
LockedMap& DEFAULT_LOCAL_SETTINGS() {
    return g_default_local_settings.get();
}
LockedMap& OVERRIDE_DISPLAY_SETTINGS() {
    return g_override_display_settings.get();
}
LockedMap& DEFAULT_DISPLAY_SETTINGS() {
    return g_default_display_settings.get();
}
LockedMap& BUILTIN_SETTINGS() {
    return g_builtin_settings.get();
}
LockedMap& PRESET_SETTINGS() {
    return g_preset_settings.get();
}

bool builtin_switch(std::string_view key) {
    return BUILTIN_SETTINGS().holds(key, "Y");
}
bool permanent_password_change_disabled() {
    return builtin_switch("disable-change-permanent-password");
}
bool unlock_pin_disabled() {
    return builtin_switch("disable-unlock-pin");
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
    erase_if(options, [](const auto& entry) {
        return !should_store_option(OVERRIDE_SETTINGS(), entry.first, DEFAULT_SETTINGS(),
                                    entry.second);
    });
    auto& held = CONFIG2();
    std::unique_lock guard(held.lock);
    if (held.value.options == options) return;
    held.value.options = std::move(options);
    store_config2(held.value);
}

}  // namespace qtx_common::config
