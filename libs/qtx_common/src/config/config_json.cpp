#include "qtx_common/config/config_json.hpp"

#include <utility>

namespace qtx_common::config {

namespace {

// [<secret key>,<public key>]
struct KeyPairCodec {
    template <class Reader>
    static bool read(Reader& r, KeyPair& out) {
        json::ValueReader<Reader> v{r};
        return v.tuple(
            "a tuple of size 2", "a tuple of size 2", [&] { return v.read(out.secret_key); },
            [&] { return v.read(out.public_key); });
    }
    static void write(std::string& out, const KeyPair& pair) {
        out.push_back('[');
        json::write_bytes(out, pair.secret_key);
        out.push_back(',');
        json::write_bytes(out, pair.public_key);
        out.push_back(']');
    }
};

using json::field;

const json::Field<Socks5Server> kSocksFields[] = {
    field<&Socks5Server::proxy>("proxy"),
    field<&Socks5Server::username>("username"),
    field<&Socks5Server::password>("password"),
};
const json::Field<Config> kConfigFields[] = {
    field<&Config::id>("id", {.omit = [](const Config& c) { return c.id.empty(); }}),
    field<&Config::enc_id>("enc_id"),
    field<&Config::password>("password"),
    field<&Config::salt>("salt"),
    field<&Config::key_pair, KeyPairCodec>("key_pair"),
    field<&Config::key_confirmed>("key_confirmed"),
    field<&Config::keys_confirmed>("keys_confirmed"),
};
const json::Field<Config2> kConfig2Fields[] = {
    field<&Config2::rendezvous_server>("rendezvous_server"),
    field<&Config2::nat_type>("nat_type"),
    field<&Config2::serial>("serial"),
    field<&Config2::unlock_pin>("unlock_pin"),
    field<&Config2::trusted_devices>("trusted_devices"),
    // Unlike the other members, a proxy that does not read fails the record.
    field<&Config2::socks>("socks", {.faults = json::Faults::Strict}),
    field<&Config2::options>("options"),
};

}  // namespace

template <class Reader>
bool read_optional_socks5_server(Reader& r, std::optional<Socks5Server>& out) {
    std::optional<Socks5Server> socks;
    if (!json::read_value(r, socks)) return false;
    out = std::move(socks);
    return true;
}

template <class Reader>
bool read_config(Reader& r, Config& out) {
    out = {};
    return json::read_struct(r, out);
}

template <class Reader>
bool read_config2(Reader& r, Config2& out) {
    out = {};
    return json::read_struct(r, out);
}

template bool read_optional_socks5_server(json::TextReader&, std::optional<Socks5Server>&);
template bool read_optional_socks5_server(json::ContentReader&, std::optional<Socks5Server>&);
template bool read_config(json::TextReader&, Config&);
template bool read_config(json::ContentReader&, Config&);
template bool read_config2(json::TextReader&, Config2&);
template bool read_config2(json::ContentReader&, Config2&);

void write_optional_socks5_server(std::string& out, const std::optional<Socks5Server>& socks) {
    json::write_value(out, socks);
}

void write_config_json(std::string& out, const Config& c) {
    json::write_struct(out, c);
}

void write_config2_json(std::string& out, const Config2& c) {
    json::write_struct(out, c);
}

}  // namespace qtx_common::config

namespace qtx_common::json {

std::span<const Field<config::Socks5Server>> StructInfo<config::Socks5Server>::fields() {
    return config::kSocksFields;
}
std::span<const Field<config::Config>> StructInfo<config::Config>::fields() {
    return config::kConfigFields;
}
std::span<const Field<config::Config2>> StructInfo<config::Config2>::fields() {
    return config::kConfig2Fields;
}

}  // namespace qtx_common::json
