// The product's two settings records, as plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/flat_map.hpp"

namespace qtx_common::config {

using Bytes = std::vector<std::uint8_t>;
using StringMap = FlatMap<std::string, std::string>;

// Device signing key pair; a generated one has a 64-byte secret and a 32-byte public key.
struct KeyPair {
    Bytes secret_key;
    Bytes public_key;
    bool operator==(const KeyPair&) const = default;
};

// Proxy settings; an empty text means not set.
struct Socks5Server {
    std::string proxy;
    std::string username;
    std::string password;
    bool operator==(const Socks5Server&) const = default;
};

// The main settings record: identity and secrets.
struct Config {
    std::string id;
    std::string enc_id;
    std::string password;
    std::string salt;
    KeyPair key_pair;
    bool key_confirmed = false;
    FlatMap<std::string, bool> keys_confirmed;
    bool operator==(const Config&) const = default;
};

// The second settings record: network side and the stored options.
struct Config2 {
    std::string rendezvous_server;
    std::int32_t nat_type = 0;
    std::int32_t serial = 0;
    std::string unlock_pin;
    std::string trusted_devices;
    std::optional<Socks5Server> socks;
    StringMap options;
    bool operator==(const Config2&) const = default;
};

}  // namespace qtx_common::config
