// Settings files, the reading side: lenient load of one TOML file per record and readers of
// its keys. Private, so that toml++ stays out of the public headers.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qtx_common::config {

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

// Reads the file of `suffix` (config_file_path) and hands its top-level table to `read`,
// which fills the caller's record and returns false when a strict field does not fit.
// Returns whether a record was read: a missing file gives false silently, any other
// failure gives false after the line "Failed to load config '{}': {}".
bool load_settings_file(std::string_view suffix,
                        const std::function<bool(const toml::table&)>& read);

}  // namespace qtx_common::config
