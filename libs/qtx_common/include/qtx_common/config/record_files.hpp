// The files of the two settings records: their TOML form, load and store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config {

// The record as its file holds it (Config2's secrets still sealed); the default on failure.
Config load_config();
Config2 load_config2();
// Write the file: secrets sealed, an unchanged secret keeping its old ciphertext.
void store_config(const Config& config);
void store_config2(const Config2& config);

// The TOML text of a record in its file form, and a record read leniently from such a text
// (none when the text is not TOML or a strict field does not fit).
std::string config_to_toml(const Config& config);
std::string config2_to_toml(const Config2& config);
std::optional<Config> config_from_toml(std::string_view text);
std::optional<Config2> config2_from_toml(std::string_view text);

}  // namespace qtx_common::config
