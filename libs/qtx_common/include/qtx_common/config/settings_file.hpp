// Settings files: lenient load and atomic, durable store of one TOML file per record.
#pragma once

#include <toml++/toml.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qtx_common::config {

enum class ConfigFileError : std::uint8_t {
    BadTomlData,
    DirectoryCreationFailed,
    GeneralLoadError,
    BadConfigDirectory,
    SerializeTomlError,
    WriteConfigurationFileError,
    ReadConfigurationFileError,
    OpenConfigurationFileError,
    SetPermissionsFileError,
};
std::string_view error_message(ConfigFileError error);  // "Bad TOML data", ...

// Lenient readers of one key of a parsed table: a missing key or a value of another type
// leaves the default (empty text, 0, false, an empty map).
std::string toml_text(const toml::table& table, std::string_view key);
std::int32_t toml_i32(const toml::table& table, std::string_view key);
bool toml_bool(const toml::table& table, std::string_view key);
// A record read by read(table, record) from TOML text; none when the text is not TOML.
template <class Record, class Read>
std::optional<Record> record_from_toml(std::string_view text, Read&& read) {
    try {
        toml::table table = toml::parse(text);
        Record record;
        read(table, record);
        return record;
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}
// A table whose values are all of type T; one value of another type empties the whole map.
template <class T, class Map>
Map toml_map(const toml::table& table, std::string_view key) {
    Map map;
    const auto* inner = table.get_as<toml::table>(key);
    if (!inner) return map;
    for (const auto& [name, value] : *inner) {
        auto v = value.template value_exact<T>();
        if (!v) return {};
        map.emplace(std::string(name.str()), std::move(*v));
    }
    return map;
}

// Builds the TOML text of a record: its plain keys in field order, then its tables.
class TomlWriter {
public:
    void text(std::string_view key, std::string_view value);
    void integer(std::string_view key, std::int64_t value);
    void boolean(std::string_view key, bool value);
    // An array of arrays of integers 0 to 255, for example a key pair.
    void byte_arrays(std::string_view key, std::span<const std::vector<std::uint8_t>> arrays);
    // Starts the table [name]; the keys written after it belong to it.
    void table(std::string_view name);
    const std::string& text() const { return out_; }

private:
    std::string out_;
};

// Reads the file of `suffix` (config_file_path) and hands its top-level table to `read`,
// which fills the caller's record and returns false when a strict field does not fit.
// Returns whether a record was read: a missing file gives false silently, any other
// failure gives false after the line "Failed to load config '{}': {}".
bool load_settings_file(std::string_view suffix,
                        const std::function<bool(const toml::table&)>& read);

// Replaces the file of `suffix` with `toml_text`, atomically and durably. A failure before
// the new file is in place is logged "Failed to store {} config: {}" and leaves the old
// file; a failed sync of the directory after it is a warning "Stored {} config, but syncing
// its directory failed: {}" (the new file may not survive a power loss).
void store_settings_file(std::string_view suffix, std::string_view toml_text);

}  // namespace qtx_common::config
