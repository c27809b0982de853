// Endpoint texts of rendezvous and relay servers ("host", "host:port", a bare IPv6 literal or
// "[v6]:port") and the WebSocket URLs derived from them. Pure: no I/O, nothing logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qtx_common {

inline constexpr std::int32_t RENDEZVOUS_PORT = 21116;

// The address patterns, as hand-written matchers of the whole text.
// IPv4: four decimal numbers 0-255 (leading zeros allowed, at most 3 digits) joined by ".",
// optionally ":" and digits.
bool matches_ipv4_address_pattern(std::string_view text);
// IPv6 (loose): hexadecimal groups of 1-4 digits joined by one or two colons, or the same in
// brackets followed by ":" and digits.
bool matches_ipv6_address_pattern(std::string_view text);

// A port number: one or more decimal digits (after one optional "+" when allow_plus), of at
// most 65535; leading zeros are allowed.
std::optional<std::uint16_t> read_port(std::string_view text, bool allow_plus = false);

// A signed 32-bit decimal: one optional sign, then digits only, no overflow.
std::optional<std::int32_t> read_i32(std::string_view text);
// a + b as 32-bit two's complement.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b);

}  // namespace qtx_common

namespace qtx_common::socket_client {

// The endpoint with ":21116" when it has no port.
std::string with_default_port(std::string_view endpoint);
// The endpoint with its port moved by delta (32-bit wrapping sum); unchanged when it has no
// readable positive port.
std::string offset_endpoint_port(std::string_view endpoint, std::int32_t delta);
// Host (brackets kept for IPv6) and positive port, or none.
std::optional<std::pair<std::string, std::int32_t>> split_endpoint_port(std::string_view endpoint);

}  // namespace qtx_common::socket_client
