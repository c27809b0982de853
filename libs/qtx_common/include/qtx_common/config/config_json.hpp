// JSON form of the settings records as they travel in IPC messages, in memory form.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qtx_common/config/records.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/json_struct.hpp"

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

namespace qtx_common::json {

// The records: an object or an array of up to one value per field; a missing field keeps
// its default and a value that does not read is dropped.
inline constexpr Policy kRecordPolicy = {
    .fields_required = false, .array = ArrayForm::UpTo, .faults = Faults::Lenient};

template <>
struct StructInfo<config::Socks5Server> {
    static constexpr std::string_view expected = "struct Socks5Server";
    static constexpr Policy policy = kRecordPolicy;
    static std::span<const Field<config::Socks5Server>> fields();
};
template <>
struct StructInfo<config::Config> {
    static constexpr std::string_view expected = "struct Config";
    static constexpr Policy policy = kRecordPolicy;
    static std::span<const Field<config::Config>> fields();
};
template <>
struct StructInfo<config::Config2> {
    static constexpr std::string_view expected = "struct Config2";
    static constexpr Policy policy = kRecordPolicy;
    static std::span<const Field<config::Config2>> fields();
};

}  // namespace qtx_common::json
