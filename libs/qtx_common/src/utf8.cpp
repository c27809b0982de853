#include "qtx_common/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace qtx_common {

namespace {

// Length of the valid sequence at s[i], or 0 with bad = the length of its maximal invalid
// subpart (at least 1).
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i,
                            std::size_t& bad) {
    unsigned char c = s[i];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) {
            bad = k;
            return 0;
        }
        unsigned char b = s[i + k];
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return len;
}

// One code point of valid UTF-8 starting at i, with its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    std::uint8_t lead = b(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {(lead & 0x1Fu) << 6 | (b(1) & 0x3Fu), 2};
    if (lead < 0xF0) return {(lead & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu), 3};
    return {(lead & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu), 4};
}

// The White_Space property of Unicode.
bool is_unicode_whitespace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Whether 16 * kBlocks bytes at s are all below 0x80, in the vector unit.
template <std::size_t kBlocks>
bool all_ascii(const unsigned char* s) {
    using Block = std::uint64_t __attribute__((vector_size(16)));
    Block any{};
    for (std::size_t k = 0; k < kBlocks; ++k) {
        Block b;
        std::memcpy(&b, s + 16 * k, 16);
        any |= b;
    }
    return ((any[0] | any[1]) & 0x8080808080808080ull) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        // ASCII runs 64 bytes at a time, then sixteen; the end of the text as its last sixteen
        // bytes, overlapping bytes already checked; the rest of a run up to its next
        // sequence byte by byte.
        while (i + 64 <= n && all_ascii<4>(s + i))
            i += 64;
        while (i + 16 <= n && all_ascii<1>(s + i))
            i += 16;
        if (n - i < 16 && n >= 16 && all_ascii<1>(s + n - 16)) break;
        while (i < n && s[i] < 0x80)
            ++i;
        if (i >= n) break;
        std::size_t bad = 0;
        std::size_t len = sequence_length(s, n, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    std::string out;
    out.reserve(n + 8);
    while (i < n) {
        std::size_t bad = 0;
        std::size_t len = sequence_length(s, n, i, bad);
        if (len) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    if (!is_valid_utf8(text)) return text;
    while (!text.empty()) {
        auto [cp, len] = decode_at(text, 0);
        if (!is_unicode_whitespace(cp)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Back to the lead byte of the last code point.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        auto [cp, len] = decode_at(text, start);
        if (!is_unicode_whitespace(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

}  // namespace qtx_common
