// The customisation file: base64 of a JSON object that renames the application and fills
// the option maps at start, before anything names a settings file, a log or a socket.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libhalvoran::common {

// The file's name, looked for in "../Resources" beside the executable.
inline constexpr std::string_view kCustomConfigFileName = "custom_.txt";

using SectionEntries = std::map<std::string, std::string>;

// What the file says, before anything is applied. A member or entry given twice keeps its
// last value, as a map does; one whose last value is of a type that is not used is left out.
struct CustomClientConfig {
    std::optional<std::string> app_name;  // "app-name" when its value is a string
    // The string entries of "default-settings" and "override-settings", keyed as written.
    // std::map keeps them in ascending byte order, the order in which they are applied.
    SectionEntries default_settings;
    SectionEntries override_settings;
    SectionEntries presets;  // every other top-level member whose value is a string

    bool operator==(const CustomClientConfig&) const = default;
};

using Insertions = std::vector<std::pair<std::string, std::string>>;

// The insertions one section makes into each of its four maps, in the order they are made.
struct SectionTargets {
    Insertions display;
    Insertions local;
    Insertions settings;
    Insertions builtin;

    bool operator==(const SectionTargets&) const = default;
};

// Strict standard base64 of the whole text; none on any fault (white space included).
std::optional<std::string> decode_custom_client_config(std::string_view text);
// The decoded bytes as one UTF-8 JSON object, with only white space after it.
std::optional<CustomClientConfig> parse_custom_client_json(std::string_view json);
// Both steps; none when either fails. Never throws, whatever the text.
std::optional<CustomClientConfig> parse_custom_client_config(std::string_view text);

// Routes a section's entries through the four key tables: a table key matches only in its
// "-" form and goes under its canonical key into that table's map; any other key goes into
// all four maps, with "_" and with "-".
SectionTargets route_section_entries(const SectionEntries& entries);

// Decodes and parses the text (already cut of white space) and fills APP_NAME and the option
// maps; a failure is logged and changes nothing.
void apply_custom_client_config(std::string_view text);

// Finds "../Resources/custom_.txt" beside the running executable, reads it and applies it.
// A missing file is skipped without a word.
void load_custom_client_config();
// The same, with the executable's path given; for tests.
void load_custom_client_config_for(std::string_view executable_path);

}  // namespace libhalvoran::common
