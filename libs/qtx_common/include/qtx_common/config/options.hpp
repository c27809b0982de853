// Options: named text settings seen through three layers (override, stored, default),
// and the other maps the customisation file fills at start.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config {

// A process-wide map behind its own reader/writer lock.
struct LockedMap {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, std::string> map;

    std::optional<std::string> find(std::string_view key) const;
    bool holds(std::string_view key, std::string_view value) const;
};

LockedMap& OVERRIDE_SETTINGS();
LockedMap& DEFAULT_SETTINGS();
LockedMap& OVERRIDE_LOCAL_SETTINGS();
LockedMap& DEFAULT_LOCAL_SETTINGS();
LockedMap& OVERRIDE_DISPLAY_SETTINGS();
LockedMap& DEFAULT_DISPLAY_SETTINGS();
LockedMap& BUILTIN_SETTINGS();
LockedMap& PRESET_SETTINGS();

// First hit of first, then the record's own map (its lock held by the caller), then last.
std::optional<std::string> lookup_option(const LockedMap& first, const StringMap& record_options,
                                         const LockedMap& last, std::string_view key);
bool should_store_option(const LockedMap& override_map, std::string_view key,
                         const LockedMap& default_map, std::string_view value);
// The stored-options rule: the key goes when it is not worth storing or the value is empty,
// else it takes the value; whether the map changed.
bool update_stored_option(StringMap& options, std::string key, std::string value, bool worth);

std::string get_option(std::string_view key);
StringMap get_options();
void set_option(std::string key, std::string value);
void set_options(StringMap options);

// Built-in switches: on only when exactly "Y".
bool builtin_switch(std::string_view key);
bool permanent_password_change_disabled();
bool unlock_pin_disabled();

}  // namespace qtx_common::config
