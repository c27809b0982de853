#include "qtx_common/debug_text.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "qtx_common/utf8.hpp"

namespace qtx_common {

namespace {

void append_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\0':
            out += "\\0";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
        append_utf8(out, c);
    }
}

// The code point that starts valid UTF-8 at text[i], and its length.
std::pair<char32_t, std::size_t> decode_valid(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    if (lead < 0xF0)
        return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)),
                3};
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    std::string lossy;
    if (!is_valid_utf8(text)) {
        lossy = utf8_lossy(text);
        text = lossy;
    }
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = decode_valid(text, i);
        append_escaped(out, c, '"');
        i += length;
    }
    out += '"';
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

std::string debug_quoted(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out += '\'';
    return out;
}

}  // namespace qtx_common
