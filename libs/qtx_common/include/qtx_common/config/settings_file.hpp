// Settings files: atomic, durable store of one TOML file per record, and its TOML writer.
// Their lenient load is private to the settings sources (it hands out toml++ tables).
#pragma once

#include <cstdint>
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

// Builds the TOML text of a record: its plain keys in field order, then its tables.
class TomlWriter {
public:
    void text(std::string_view key, std::string_view value);
    // The pretty mode's text: one holding a line feed spans lines, as a multi-line literal
    // string, or as a multi-line basic string with escapes when it holds ''' or a control
    // character other than tab and line feed; any other text as `text` writes it.
    void pretty_text(std::string_view key, std::string_view value);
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

// Replaces the file of `suffix` with `toml_text`, atomically and durably. A failure before
// the new file is in place is logged "Failed to store {} config: {}" and leaves the old
// file; a failed sync of the directory after it is a warning "Stored {} config, but syncing
// its directory failed: {}" (the new file may not survive a power loss).
void store_settings_file(std::string_view suffix, std::string_view toml_text);

}  // namespace qtx_common::config
