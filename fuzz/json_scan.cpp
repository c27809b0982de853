// The reader's fast scans against plain byte-by-byte references on any input: the run a
// string holds as it is, a byte array's compact element, UTF-8 validation, and a member
// name matched on the text against the general reading of a member name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/utf8.hpp"

using fuzz::check;

namespace {

namespace detail = qtx_common::json::detail;

std::size_t reference_run_end(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
    }
    return i;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// 1 to 3 digits, no leading zero, at most 255, then ',' or ']'.
std::size_t reference_compact_end(std::string_view text, std::size_t at, unsigned& value) {
    std::size_t i = at;
    while (i < text.size() && is_digit(text[i]))
        ++i;
    const std::size_t digits = i - at;
    if (digits == 0 || digits > 3 || (digits > 1 && text[at] == '0')) return std::string_view::npos;
    if (i == text.size() || (text[i] != ',' && text[i] != ']')) return std::string_view::npos;
    unsigned v = 0;
    for (std::size_t k = at; k < i; ++k)
        v = v * 10 + static_cast<unsigned>(text[k] - '0');
    if (v > 255) return std::string_view::npos;
    value = v;
    return i;
}

// Well-formed UTF-8 by its table of byte ranges.
bool reference_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        const unsigned c = byte(i);
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        if (c <= 0x7F) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
            len = 3;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else {
            return false;
        }
        if (text.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned b = byte(i + k);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

// Taken only where the general reading finds that name in the compact form, and then with
// the reader at the same place; anything else leaves the reader untouched.
void check_member_name(std::string_view text, bool first, std::string_view name) {
    const std::string quoted = "\"" + std::string(name) + "\":";
    qtx_common::json::TextReader fast(text);
    qtx_common::json::Container c;
    c.first = first;
    const bool taken = fast.take_key(c, quoted);

    qtx_common::json::TextReader general(text);
    qtx_common::json::Container g;
    g.first = first;
    std::string_view key;
    bool has = false;
    const bool compact = general.next_key(g, key, has) && has && key == name &&
                         general.position() == (first ? 0 : 1) + quoted.size();
    check(taken == compact);
    if (taken)
        check(fast.position() == general.position() && !c.first);
    else
        check(fast.position() == 0 && c.first == first && !fast.failed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // From every start, as the reader resumes after each byte the run stops at.
    for (std::size_t from = 0; from <= size; ++from)
        check(detail::plain_run_end(text, from) == reference_run_end(text, from));

    for (std::size_t at = 0; at < size; ++at) {
        unsigned fast = 0, plain = 0;
        const std::size_t end = detail::compact_byte_end(text, at, fast);
        check(end == reference_compact_end(text, at, plain));
        if (end != std::string_view::npos) check(fast == plain);
    }

    check(qtx_common::is_valid_utf8(text) == reference_utf8(text));

    for (std::size_t from = 0; from < size; ++from)
        for (const bool first : {true, false})
            for (const std::string_view name : {"", "a", "name", "enc_id"})
                check_member_name(text.substr(from), first, name);
    return 0;
}
