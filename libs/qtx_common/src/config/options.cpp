#include "qtx_common/config/options.hpp"

#include <mutex>

namespace qtx_common::config {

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

#define HALVORAN_LOCKED_MAP(Name) \
    LockedMap& Name() {           \
        static LockedMap map;     \
        return map;               \
    }
HALVORAN_LOCKED_MAP(OVERRIDE_SETTINGS)
HALVORAN_LOCKED_MAP(DEFAULT_SETTINGS)
HALVORAN_LOCKED_MAP(OVERRIDE_LOCAL_SETTINGS)
HALVORAN_LOCKED_MAP(DEFAULT_LOCAL_SETTINGS)
HALVORAN_LOCKED_MAP(OVERRIDE_DISPLAY_SETTINGS)
HALVORAN_LOCKED_MAP(DEFAULT_DISPLAY_SETTINGS)
HALVORAN_LOCKED_MAP(BUILTIN_SETTINGS)
HALVORAN_LOCKED_MAP(PRESET_SETTINGS)
#undef HALVORAN_LOCKED_MAP

bool builtin_switch(std::string_view key) {
    return BUILTIN_SETTINGS().holds(key, "Y");
}
bool permanent_password_change_disabled() {
    return builtin_switch("disable-change-permanent-password");
}
bool unlock_pin_disabled() {
    return builtin_switch("disable-unlock-pin");
}

}  // namespace qtx_common::config
