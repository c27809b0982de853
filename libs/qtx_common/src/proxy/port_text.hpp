// Port numbers written as text, shared by the proxy address readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qtx_common::proxy {

// One or more decimal digits (after one optional "+" when allow_plus) of at most 65535.
inline std::optional<std::uint16_t> read_port(std::string_view text, bool allow_plus) {
    if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace qtx_common::proxy
