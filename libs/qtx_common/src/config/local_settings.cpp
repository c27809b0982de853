#include "qtx_common/config/local_settings.hpp"

#include <toml++/toml.h>

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "held_records.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/settings_file.hpp"
#include "qtx_common/process_state.hpp"
#include "settings_toml.hpp"

namespace qtx_common::config {

namespace {

constexpr std::string_view kSuffix = "_local";

// ---- TOML form -----------------------------------------------------------------------

// Exactly four integers in the 32-bit range; anything else gives all zeros.
std::array<std::int32_t, 4> toml_size(const toml::table& table) {
    const auto* array = table.get_as<toml::array>("size");
    if (!array || array->size() != 4) return {};
    std::array<std::int32_t, 4> size{};
    for (std::size_t i = 0; i < size.size(); ++i) {
        auto value = array->get(i)->value_exact<std::int64_t>();
        if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
            *value > std::numeric_limits<std::int32_t>::max())
            return {};
        size[i] = static_cast<std::int32_t>(*value);
    }
    return size;
}

// All strings, or the empty list.
std::vector<std::string> toml_texts(const toml::table& table, std::string_view key) {
    const auto* array = table.get_as<toml::array>(key);
    if (!array) return {};
    std::vector<std::string> texts;
    for (const auto& element : *array) {
        auto value = element.value_exact<std::string>();
        if (!value) return {};
        texts.push_back(std::move(*value));
    }
    return texts;
}

// A text value quoted as the settings writer quotes it, without its key.
std::string toml_value(std::string_view text) {
    TomlWriter w;
    w.text("v", text);
    const std::string& line = w.text();  // "v = <value>\n"
    return line.substr(4, line.size() - 5);
}

// An array written one element per line, as the other settings files write theirs.
void append_array(std::string& out, std::string_view key, const std::vector<std::string>& items) {
    out += key;
    if (items.empty()) {
        out += " = []\n";
        return;
    }
    out += " = [\n";
    for (const auto& item : items) {
        out += "    ";
        out += item;
        out += ",\n";
    }
    out += "]\n";
}

// Each field on its own: a value of another type gives that field its default.
void read_local_settings_toml(const toml::table& t, LocalSettings& record) {
    record.remote_id = toml_text(t, "remote_id");
    record.kb_layout_type = toml_text(t, "kb_layout_type");
    record.size = toml_size(t);
    record.fav = toml_texts(t, "fav");
    record.options = toml_map<std::string, StringMap>(t, "options");
    record.ui_shell = toml_map<std::string, StringMap>(t, "ui_shell");
}

// ---- The process-wide record ---------------------------------------------------------

detail::Held<LocalSettings> make_local_settings() {
    return {{}, load_local_settings()};
}

constinit process_state::Global<detail::Held<LocalSettings>> g_local_settings{make_local_settings};

}  // namespace

std::string local_settings_to_toml(const LocalSettings& s) {
    TomlWriter plain;
    plain.text("remote_id", s.remote_id);
    plain.text("kb_layout_type", s.kb_layout_type);
    std::string out = plain.text();

    std::vector<std::string> items;
    for (std::int32_t n : s.size)
        items.push_back(std::to_string(n));
    append_array(out, "size", items);
    items.clear();
    for (const auto& text : s.fav)
        items.push_back(toml_value(text));
    append_array(out, "fav", items);

    TomlWriter tables;
    tables.table("options");
    for (const auto& [key, value] : s.options)
        tables.text(key, value);
    tables.table("ui_shell");
    for (const auto& [key, value] : s.ui_shell)
        tables.text(key, value);
    return out + tables.text();
}

LocalSettings load_local_settings() {
    LocalSettings record;
    if (!load_settings_file(kSuffix, [&](const toml::table& t) {
            read_local_settings_toml(t, record);
            return true;
        }))
        record = LocalSettings{};
    return record;
}

void store_local_settings(const LocalSettings& settings) {
    store_settings_file(kSuffix, local_settings_to_toml(settings));
}

std::optional<LocalSettings> local_settings_from_toml(std::string_view text) {
    return record_from_toml<LocalSettings>(text, read_local_settings_toml);
}

std::string get_local_option(std::string_view key) {
    auto& held = g_local_settings.get();
    std::shared_lock guard(held.lock);
    return lookup_option(OVERRIDE_LOCAL_SETTINGS(), held.value.options, DEFAULT_LOCAL_SETTINGS(),
                         key)
        .value_or(std::string());
}

void set_local_option(std::string key, std::string value) {
    // Asked before the record's lock: LOCAL_SETTINGS is never held while waiting for a map.
    const bool worth =
        should_store_option(OVERRIDE_LOCAL_SETTINGS(), key, DEFAULT_LOCAL_SETTINGS(), value);
    auto& held = g_local_settings.get();
    std::unique_lock guard(held.lock);
    auto& options = held.value.options;
    bool changed;
    if (worth && key == "lang" && value == "default") {
        // The one stored empty value: it hides a default language; always written.
        options.insert_or_assign(std::move(key), std::string());
        changed = true;
    } else {
        changed = update_stored_option(options, std::move(key), std::move(value), worth);
    }
    if (changed) store_local_settings(held.value);
}

void testing::reset_local_settings() {
    g_local_settings.reset();
}

}  // namespace qtx_common::config
