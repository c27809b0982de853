#include "keycodes.hpp"

#include <array>

namespace tavik::macos::macos_impl {

namespace {

constexpr std::uint16_t X = kNoKeyCode;

// By key index, 0 (Alt) to 79 (RightAlt).
// clang-format off
constexpr std::array<std::uint16_t, 80> kNamedKeyCodes = {
    58, 51, 57, 55, 59, 117, 125, 119, 53, 122,  // 0: Alt .. F1
    109, 103, 111, 120, 99, 118, 96, 97, 98, 100,  // 10: F10 .. F8
    101, 115, 123, 55, 58, 121, 116, 36, 124, 56,  // 20: F9 .. Shift
    49, 55, 48, 126, 55, 82, 83, 84, 85, 86,  // 30: Space .. Numpad4
    87, 88, 89, 91, 92, X, 71, X, X, X,  // 40: Numpad5 .. Hangul
    X, X, X, X, X, X, X, X, 105, X,  // 50: Junja .. Insert
    114, X, X, 72, 73, 74, X, 71, 54, X,  // 60: Help .. Apps
    67, 69, 78, 65, 75, 81, 76, 60, 62, 61,  // 70: Multiply .. RightAlt
};
// clang-format on

// The US-ANSI keys of the characters 39 ('\'') to 122 ('z').
constexpr std::array<std::uint16_t, 84> kUsAnsi = [] {
    std::array<std::uint16_t, 84> t{};
    t.fill(X);
    auto set = [&t](char c, std::uint16_t code) { t[static_cast<std::size_t>(c - 39)] = code; };
    set('\'', 39);
    set(',', 43);
    set('-', 27);
    set('.', 47);
    set('/', 44);
    constexpr std::array<std::uint16_t, 10> digits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (std::size_t i = 0; i < digits.size(); ++i)
        set(static_cast<char>('0' + i), digits[i]);
    set(';', 41);
    set('=', 24);
    set('[', 33);
    set('\\', 42);
    set(']', 30);
    set('`', 50);
    constexpr std::array<std::uint16_t, 26> letters = {0,  11, 8,  2,  14, 3,  5,  4,  34,
                                                       38, 40, 37, 46, 45, 31, 35, 12, 15,
                                                       1,  17, 32, 9,  13, 7,  16, 6};
    for (std::size_t i = 0; i < letters.size(); ++i)
        set(static_cast<char>('a' + i), letters[i]);
    return t;
}();

}  // namespace

std::uint16_t named_keycode(std::size_t index) {
    return index < kNamedKeyCodes.size() ? kNamedKeyCodes[index] : kNoKeyCode;
}

std::uint16_t us_ansi_keycode(char32_t c) {
    if (c < 39 || c > 122) return kNoKeyCode;
    return kUsAnsi[c - 39];
}

bool is_layout_independent(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'/' || c == U'=';
}

}  // namespace tavik::macos::macos_impl
