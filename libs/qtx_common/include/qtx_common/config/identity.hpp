// The device's identity: its ID and its signing key pair, both kept in Config.
#pragma once

#include <optional>
#include <string>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config {

// The device ID; an empty one is generated and stored first (empty when none can be made).
std::string get_id();
void set_id(std::string id);
// The signing key pair, generated once and persisted from a thread of its own.
KeyPair get_key_pair();
// For opening values sealed under the device key: the cached or stored public key.
std::optional<Bytes> public_key_for_open_fallback();

}  // namespace qtx_common::config
