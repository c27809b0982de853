#include "halvoran/server/connection/uuid.hpp"

#include <sodium.h>

#include <cstddef>

#include "qtx_common/crypto.hpp"

namespace libhalvoran::server::connection {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Where the hyphens of the 36-character form stand.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 32 hex digits, with or without the four hyphens of the 36-character form.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    Uuid out{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated &&
            (i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3])) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return out;
}

}  // namespace

Uuid new_uuid_v4() {
    qtx_common::crypto::ensure_sodium();
    Uuid out;
    randombytes_buf(out.data(), out.size());
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
    return out;
}

std::string uuid_text(const Uuid& uuid) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHexDigits[uuid[i] >> 4]);
        out.push_back(kHexDigits[uuid[i] & 0xf]);
    }
    return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!text.starts_with(kUrn)) return std::nullopt;
            return parse_digits(text.substr(kUrn.size()), true);
        default:
            return std::nullopt;
    }
}

}  // namespace libhalvoran::server::connection
