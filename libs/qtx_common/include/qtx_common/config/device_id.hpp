// New device IDs: from the MAC address, or from the host name when the customisation says so.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qtx_common::config {

// The 29-bit number of a MAC address, as the ID text.
std::string id_from_mac_bytes(const std::array<std::uint8_t, 6>& mac);
std::optional<std::string> id_from_mac();
// Stores nothing; none when neither source gives an ID.
std::optional<std::string> generate_id();

}  // namespace qtx_common::config
