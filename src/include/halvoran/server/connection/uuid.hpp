// The identifiers of the switch-sides handshake: random version-4 UUIDs and their texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libhalvoran::server::connection {

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 UUID (variant bits 10).
Uuid new_uuid_v4();
// The hyphenated lower-case text, 8-4-4-4-12 digits.
std::string uuid_text(const Uuid& uuid);
// The hyphenated form, the 32 digits alone, the hyphenated form in braces, or "urn:uuid:"
// then the hyphenated form; hex digits of either case. Any version and variant parse.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace libhalvoran::server::connection
