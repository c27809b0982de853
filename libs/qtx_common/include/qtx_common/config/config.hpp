// The product's settings records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtx_common::config {

using Bytes = std::vector<std::uint8_t>;
using StringMap = std::map<std::string, std::string, std::less<>>;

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
    std::map<std::string, bool, std::less<>> keys_confirmed;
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

// ---- Files ---------------------------------------------------------------------------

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

// ---- The process-wide records (loaded from their files at first use) ------------------

Config get_config();
Config2 get_config2();
// Replace the held record and store its file when it differs; whether it did.
bool set_config(Config config);
bool set_config2(Config2 config);
bool get_key_confirmed();
void set_key_confirmed(bool confirmed);

// ---- Identity -------------------------------------------------------------------------

// The device ID; an empty one is generated and stored first (empty when none can be made).
std::string get_id();
void set_id(std::string id);
// The signing key pair, generated once and persisted from a thread of its own.
KeyPair get_key_pair();
// For opening values sealed under the device key: the cached or stored public key.
std::optional<Bytes> public_key_for_open_fallback();

// ---- Proxy and unlock PIN -------------------------------------------------------------

// The override proxy, else the stored one, else the default one.
std::optional<Socks5Server> get_socks();
// Ignored while the override settings fix the proxy; none clears the stored proxy.
void set_socks(std::optional<Socks5Server> socks);
std::string get_unlock_pin();
void set_unlock_pin(std::string pin);

// ---- Rendezvous server, NAT type and serial -------------------------------------------

// The server to use: the custom server, else the one chosen by latency, else the first
// known one; ":21116" is added when the text holds no colon at all.
std::string get_rendezvous_server();
// The known servers, never empty and without ports added: the custom server alone, else
// the probe's list once its serial is above 3, else the built-in default list.
std::vector<std::string> get_rendezvous_servers();
// Forget every measured latency.
void reset_server_latency();
// Record a latency in microseconds (only positive ones are measurements); the fastest
// server recorded since the last reset becomes the stored rendezvous server.
void record_server_latency(std::string_view server, std::int64_t latency);
// The NAT type found by the probe (0 unknown, 1 asymmetric, 2 symmetric).
void set_nat_type(std::int32_t nat_type);
std::int32_t get_nat_type();
// The serial of the probe's server list; it reads as 3 while the stored one is below 4.
void set_serial(std::int32_t serial);
std::int32_t get_serial();

namespace testing {
// Forget the held records and the key-pair cache, so the next use loads the files again.
void reset_records();
}  // namespace testing

}  // namespace qtx_common::config
