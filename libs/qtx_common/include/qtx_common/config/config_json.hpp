// JSON form of the settings records as they travel in IPC messages, in memory form.
#pragma once

#include <optional>
#include <string>

#include "qtx_common/config/records.hpp"
#include "qtx_common/json.hpp"

namespace qtx_common::config {

void write_config_json(std::string& out, const Config& config);
void write_config2_json(std::string& out, const Config2& config);
void write_optional_socks5_server(std::string& out, const std::optional<Socks5Server>& socks);

// Readers for both paths (Reader is json::TextReader or json::ContentReader). Records are
// read leniently field by field: a value that does not read leaves that field's default.
template <class Reader>
bool read_config(Reader& r, Config& out);
template <class Reader>
bool read_config2(Reader& r, Config2& out);
// null gives none; an object or an array of up to three texts gives the record.
template <class Reader>
bool read_optional_socks5_server(Reader& r, std::optional<Socks5Server>& out);

}  // namespace qtx_common::config
