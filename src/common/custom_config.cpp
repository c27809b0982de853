#include "halvoran/common/custom_config.hpp"

#include <filesystem>
#include <mutex>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/posix/file.hpp"
#include "qtx_common/utf8.hpp"

namespace libhalvoran::common {

namespace {

constexpr std::string_view kTarget = "libhalvoran::common";

using qtx_common::config::LockedMap;

void put_all(LockedMap& map, const Insertions& entries) {
    for (const auto& [key, value] : entries)
        map.map.insert_or_assign(key, value);
}

void apply_section(const SectionEntries& entries, LockedMap& display, LockedMap& local,
                   LockedMap& settings) {
    SectionTargets targets = route_section_entries(entries);
    LockedMap& builtin = qtx_common::config::BUILTIN_SETTINGS();
    // Always this order: the section's display, local and settings maps, then the built-ins.
    std::unique_lock display_lock(display.lock);
    std::unique_lock local_lock(local.lock);
    std::unique_lock settings_lock(settings.lock);
    std::unique_lock builtin_lock(builtin.lock);
    put_all(display, targets.display);
    put_all(local, targets.local);
    put_all(settings, targets.settings);
    put_all(builtin, targets.builtin);
}

}  // namespace

void apply_custom_client_config(std::string_view text) {
    auto json = decode_custom_client_config(text);
    if (!json) {
        LOG_ERROR(kTarget, "Failed to decode custom client config");
        return;
    }
    auto parsed = parse_custom_client_json(*json);
    if (!parsed) {
        LOG_ERROR(kTarget, "Failed to parse custom client config");
        return;
    }
    if (parsed->app_name) qtx_common::config::set_app_name(std::move(*parsed->app_name));
    apply_section(parsed->default_settings, qtx_common::config::DEFAULT_DISPLAY_SETTINGS(),
                  qtx_common::config::DEFAULT_LOCAL_SETTINGS(),
                  qtx_common::config::DEFAULT_SETTINGS());
    apply_section(parsed->override_settings, qtx_common::config::OVERRIDE_DISPLAY_SETTINGS(),
                  qtx_common::config::OVERRIDE_LOCAL_SETTINGS(),
                  qtx_common::config::OVERRIDE_SETTINGS());
    LockedMap& presets = qtx_common::config::PRESET_SETTINGS();
    for (auto& [key, value] : parsed->presets) {
        std::unique_lock lock(presets.lock);
        presets.map.insert_or_assign(key, std::move(value));
    }
}

void load_custom_client_config_for(std::string_view executable_path) {
    namespace fs = std::filesystem;
    fs::path executable(executable_path);
    // The root, or nothing at all, has no parent; a bare name's parent is the empty path.
    if (executable.relative_path().empty()) return;
    fs::path path = executable.parent_path() / ".." / "Resources" / kCustomConfigFileName;
    std::error_code ec;
    // The file is optional: nothing there (or nothing that can be seen) is no fault.
    if (!fs::exists(path, ec) || ec) return;
    // Only a regular file: a FIFO or device there must not block or feed the start-up.
    const auto file = qtx_common::posix::read_regular_file(path.string(), {.non_blocking = true});
    if (!file || !qtx_common::is_valid_utf8(file.text)) {
        LOG_ERROR(kTarget, "Failed to read custom client config");
        return;
    }
    apply_custom_client_config(qtx_common::trim_white_space(file.text));
}

void load_custom_client_config() {
    auto executable = qtx_common::platform::current_executable();
    if (!executable) return;
    load_custom_client_config_for(executable.value());
}

}  // namespace libhalvoran::common
