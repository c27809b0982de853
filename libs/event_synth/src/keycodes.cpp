#include <array>

#include "event_synth/key.hpp"

namespace event_synth {

namespace {

// Virtual key codes of the named keys by index; -1: the key has none.
// clang-format off
constexpr std::array<int, 145> kNamedKeyCodes = {
    58, 61, 51, 57, 59, 62, 117, 125, 119, 53,       // 0: Alt .. Escape
    122, 109, 103, 111, 105, 107, 113, 106, 64, 79,  // 10: F1, F10 .. F18
    80, 90, -1, -1, -1, -1, 120, 99, 118, 96,        // 20: F19 .. F24, F2 .. F5
    97, 98, 100, 101, 115, 123, 55, 54, 121, 116,    // 30: F6 .. F9, Home .. PageUp
    36, 124, 56, 60, 49, 48, 126, -1, -1, -1,        // 40: Return .. Pause
    71, 50, 18, 19, 20, 21, 23, 22, 26, 28,          // 50: NumLock, BackQuote, Num1 .. Num8
    25, 29, 27, 24, 12, 13, 14, 15, 17, 16,          // 60: Num9 .. KeyY
    32, 34, 31, 35, 33, 30, 0, 1, 2, 3,              // 70: KeyU .. KeyF
    5, 4, 38, 40, 37, 41, 39, 42, 10, 94,            // 80: KeyG .. IntlRo
    93, -1, 6, 7, 8, 9, 11, 45, 46, 43,              // 90: IntlYen .. Comma
    47, 44, 114, 76, 78, 69, 67, 75, 65, 81,         // 100: Dot .. KpEqual
    95, 82, 83, 84, 85, 86, 87, 88, 89, 91,          // 110: KpComma, Kp0 .. Kp8
    92, 72, 73, 74, 104, 102, -1, -1, -1, 63,        // 120: Kp9 .. Function
    110, -1, -1, -1, -1, -1, -1, -1, -1, -1,         // 130: Apps .. Print
    -1, -1, -1, -1, -1,                              // 140: Select .. Separator
};
// clang-format on

}  // namespace

std::optional<std::uint16_t> mac_keycode_for_key(const SimKey& key) {
    if (key.kind() == SimKey::Other) return static_cast<std::uint16_t>(key.other_code());
    if (key.index() >= kNamedKeyCodes.size()) return std::nullopt;  // Raw
    const int code = kNamedKeyCodes[key.index()];
    if (code < 0) return std::nullopt;
    return static_cast<std::uint16_t>(code);
}

}  // namespace event_synth
