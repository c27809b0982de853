#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qtx_common {

// The UTF-8 form of a code point below 0x110000 (a surrogate gets its 3-byte form); returns
// its length, 1 to 4.
inline std::size_t encode_utf8(char32_t c, char (&buf)[4]) {
    auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
    if (c < 0x80) {
        buf[0] = byte(c);
        return 1;
    }
    if (c < 0x800) {
        buf[0] = byte(0xC0 | (c >> 6));
        buf[1] = byte(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        buf[0] = byte(0xE0 | (c >> 12));
        buf[1] = byte(0x80 | ((c >> 6) & 0x3F));
        buf[2] = byte(0x80 | (c & 0x3F));
        return 3;
    }
    buf[0] = byte(0xF0 | (c >> 18));
    buf[1] = byte(0x80 | ((c >> 12) & 0x3F));
    buf[2] = byte(0x80 | ((c >> 6) & 0x3F));
    buf[3] = byte(0x80 | (c & 0x3F));
    return 4;
}

inline void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    out.append(buf, encode_utf8(c, buf));
}

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Unicode White_Space cut from both ends of valid UTF-8; other text comes back as it is.
std::string_view trim_white_space(std::string_view text);

}  // namespace qtx_common
