#include "qtx_common/config/config_json.hpp"

#include <array>
#include <cstdint>

namespace qtx_common::config {

using json::Container;
using json::Type;

namespace {

// Reads a field; a data fault leaves the field at its default and reading goes on.
template <class Reader, class T, class Read>
bool lenient(Reader& r, T& field, Read&& read) {
    if (read()) return true;
    if (!r.drop_data_error()) return false;
    field = T{};
    return true;
}

template <std::size_t N>
std::size_t field_index(const std::array<std::string_view, N>& names, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == key) return i;
    return N;
}

// A record as an object of named members or as an array of its field values in order.
template <class Reader, std::size_t N, class ReadField>
bool read_record(Reader& r, std::string_view expected, const std::array<std::string_view, N>& names,
                 ReadField&& read_field) {
    Container c;
    Type t = r.peek();
    if (t == Type::Object) {
        if (!r.begin_object(c, expected)) return false;
        std::uint32_t seen = 0;
        for (;;) {
            std::string_view key;
            bool has;
            if (!r.next_key(c, key, has)) break;
            if (!has) return r.end_object(c);
            std::size_t i = field_index(names, key);
            if (i == N) {
                if (!r.skip_value()) break;
                continue;
            }
            if (seen & (1u << i)) {
                json::fail_duplicate_field(r, names[i]);
                break;
            }
            seen |= 1u << i;
            if (!read_field(i)) break;
        }
        r.abandon(c, '}');
        return false;
    }
    if (t == Type::Array) {
        if (!r.begin_array(c, expected)) return false;
        for (std::size_t i = 0; i < N; ++i) {
            bool has;
            if (!r.next_element(c, has) || (has && !read_field(i))) {
                r.abandon(c, ']');
                return false;
            }
            if (!has) break;
        }
        return r.end_array(c);
    }
    return r.fail_invalid_type(expected);
}

template <class Reader>
bool read_key_pair(Reader& r, KeyPair& out) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    Container c;
    if (!r.begin_array(c, kExpected)) return false;
    if (!json::tuple_element(r, c, 0, kExpected) || !json::read_bytes(r, out.secret_key) ||
        !json::tuple_element(r, c, 1, kExpected) || !json::read_bytes(r, out.public_key)) {
        r.abandon(c, ']');
        return false;
    }
    return r.end_array(c);
}

template <class Reader>
bool read_text(Reader& r, std::string& field) {
    return lenient(r, field, [&] { return r.read_string(field, "a string"); });
}

template <class Reader>
bool read_i32(Reader& r, std::int32_t& field) {
    return lenient(r, field, [&] { return r.read_int(field, "i32"); });
}

constexpr std::array<std::string_view, 3> kSocksFields = {"proxy", "username", "password"};
constexpr std::array<std::string_view, 7> kConfigFields = {
    "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::array<std::string_view, 7> kConfig2Fields = {
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "socks", "options"};

}  // namespace

template <class Reader>
bool read_optional_socks5_server(Reader& r, std::optional<Socks5Server>& out) {
    if (r.take_null()) {
        out.reset();
        return true;
    }
    Socks5Server s;
    std::string* fields[] = {&s.proxy, &s.username, &s.password};
    if (!read_record(r, "struct Socks5Server", kSocksFields,
                     [&](std::size_t i) { return read_text(r, *fields[i]); }))
        return false;
    out = std::move(s);
    return true;
}

template <class Reader>
bool read_config(Reader& r, Config& out) {
    out = {};
    return read_record(r, "struct Config", kConfigFields, [&](std::size_t i) {
        switch (i) {
            case 0:
                return read_text(r, out.id);
            case 1:
                return read_text(r, out.enc_id);
            case 2:
                return read_text(r, out.password);
            case 3:
                return read_text(r, out.salt);
            case 4:
                return lenient(r, out.key_pair, [&] { return read_key_pair(r, out.key_pair); });
            case 5:
                return lenient(r, out.key_confirmed,
                               [&] { return r.read_bool(out.key_confirmed, "a boolean"); });
            default:
                return lenient(r, out.keys_confirmed, [&] {
                    return json::read_map(r, out.keys_confirmed,
                                          [&](bool& v) { return r.read_bool(v, "a boolean"); });
                });
        }
    });
}

template <class Reader>
bool read_config2(Reader& r, Config2& out) {
    out = {};
    return read_record(r, "struct Config2", kConfig2Fields, [&](std::size_t i) {
        switch (i) {
            case 0:
                return read_text(r, out.rendezvous_server);
            case 1:
                return read_i32(r, out.nat_type);
            case 2:
                return read_i32(r, out.serial);
            case 3:
                return read_text(r, out.unlock_pin);
            case 4:
                return read_text(r, out.trusted_devices);
            // Unlike the other members, a proxy that does not read fails the record.
            case 5:
                return read_optional_socks5_server(r, out.socks);
            default:
                return lenient(r, out.options, [&] {
                    return json::read_map(r, out.options, [&](std::string& v) {
                        return r.read_string(v, "a string");
                    });
                });
        }
    });
}

template bool read_optional_socks5_server(json::TextReader&, std::optional<Socks5Server>&);
template bool read_optional_socks5_server(json::ContentReader&, std::optional<Socks5Server>&);
template bool read_config(json::TextReader&, Config&);
template bool read_config(json::ContentReader&, Config&);
template bool read_config2(json::TextReader&, Config2&);
template bool read_config2(json::ContentReader&, Config2&);

void write_optional_socks5_server(std::string& out, const std::optional<Socks5Server>& socks) {
    if (!socks) {
        out.append("null");
        return;
    }
    out.append("{\"proxy\":");
    json::write_string(out, socks->proxy);
    out.append(",\"username\":");
    json::write_string(out, socks->username);
    out.append(",\"password\":");
    json::write_string(out, socks->password);
    out.push_back('}');
}

void write_config_json(std::string& out, const Config& c) {
    out.push_back('{');
    if (!c.id.empty()) {
        out.append("\"id\":");
        json::write_string(out, c.id);
        out.push_back(',');
    }
    out.append("\"enc_id\":");
    json::write_string(out, c.enc_id);
    out.append(",\"password\":");
    json::write_string(out, c.password);
    out.append(",\"salt\":");
    json::write_string(out, c.salt);
    out.append(",\"key_pair\":[");
    json::write_bytes(out, c.key_pair.secret_key);
    out.push_back(',');
    json::write_bytes(out, c.key_pair.public_key);
    out.append("],\"key_confirmed\":");
    json::write_bool(out, c.key_confirmed);
    out.append(",\"keys_confirmed\":");
    json::write_map(out, c.keys_confirmed, [&](bool v) { json::write_bool(out, v); });
    out.push_back('}');
}

void write_config2_json(std::string& out, const Config2& c) {
    out.append("{\"rendezvous_server\":");
    json::write_string(out, c.rendezvous_server);
    out.append(",\"nat_type\":");
    json::write_int(out, c.nat_type);
    out.append(",\"serial\":");
    json::write_int(out, c.serial);
    out.append(",\"unlock_pin\":");
    json::write_string(out, c.unlock_pin);
    out.append(",\"trusted_devices\":");
    json::write_string(out, c.trusted_devices);
    out.append(",\"socks\":");
    write_optional_socks5_server(out, c.socks);
    out.append(",\"options\":");
    json::write_map(out, c.options, [&](const std::string& v) { json::write_string(out, v); });
    out.push_back('}');
}

}  // namespace qtx_common::config
