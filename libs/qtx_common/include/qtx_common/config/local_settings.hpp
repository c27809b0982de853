// The per-user local settings record, kept in its own "_local" file, and its options.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config {

// Fields in file order; only `options` is changed here, the rest is carried as loaded.
struct LocalSettings {
    std::string remote_id;
    std::string kb_layout_type;
    std::array<std::int32_t, 4> size{};
    std::vector<std::string> fav;
    StringMap options;
    StringMap ui_shell;
    bool operator==(const LocalSettings&) const = default;
};

// The record its file holds, each field that does not fit at its default; the default
// record when the file is missing or unreadable.
LocalSettings load_local_settings();
// Writes the whole file; a failure is logged and leaves the old file.
void store_local_settings(const LocalSettings& settings);
// The file's TOML text (plain keys in field order, then the two tables), and a record read
// leniently from such a text (none when the text is not TOML).
std::string local_settings_to_toml(const LocalSettings& settings);
std::optional<LocalSettings> local_settings_from_toml(std::string_view text);

// The override map, then the stored options, then the default map; empty when none has it.
std::string get_local_option(std::string_view key);
// Stores the value unless it is overridden or equals the default; an empty value removes
// the key, except "lang" with "default", which stores "lang" empty. Writes only on a change.
void set_local_option(std::string key, std::string value);

namespace testing {
// Forget the held record, so the next use loads the file again.
void reset_local_settings();
}  // namespace testing

}  // namespace qtx_common::config
