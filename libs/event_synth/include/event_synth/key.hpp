// The abstract keys and buttons of event synthesis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace event_synth {

// A key as the input hardware reports it: a kind (4 = a macOS virtual key code) and a code.
struct RawKey {
    std::uint16_t kind = 0;
    std::uint16_t code = 0;
    bool operator==(const RawKey&) const = default;
};

// The raw-key kind that is a macOS virtual key code; no other kind is synthesised here.
inline constexpr std::uint16_t kMacVirtualKeyKind = 4;

// 147 keys: 145 named keys (indices 0 to 144), Other carrying a key code (145) and RawKey
// (146).
// clang-format off
#define EVENT_SYNTH_KEYS(X)                                                                  \
    X(Alt) X(AltGr) X(Backspace) X(CapsLock) X(ControlLeft) X(ControlRight) X(Delete)       \
    X(DownArrow) X(End) X(Escape) X(F1) X(F10) X(F11) X(F12) X(F13) X(F14) X(F15) X(F16)    \
    X(F17) X(F18) X(F19) X(F20) X(F21) X(F22) X(F23) X(F24) X(F2) X(F3) X(F4) X(F5) X(F6)   \
    X(F7) X(F8) X(F9) X(Home) X(LeftArrow) X(MetaLeft) X(MetaRight) X(PageDown) X(PageUp)   \
    X(Return) X(RightArrow) X(ShiftLeft) X(ShiftRight) X(Space) X(Tab) X(UpArrow)           \
    X(PrintScreen) X(ScrollLock) X(Pause) X(NumLock) X(BackQuote) X(Num1) X(Num2) X(Num3)   \
    X(Num4) X(Num5) X(Num6) X(Num7) X(Num8) X(Num9) X(Num0) X(Minus) X(Equal) X(KeyQ)       \
    X(KeyW) X(KeyE) X(KeyR) X(KeyT) X(KeyY) X(KeyU) X(KeyI) X(KeyO) X(KeyP) X(LeftBracket)  \
    X(RightBracket) X(KeyA) X(KeyS) X(KeyD) X(KeyF) X(KeyG) X(KeyH) X(KeyJ) X(KeyK) X(KeyL) \
    X(SemiColon) X(Quote) X(BackSlash) X(IntlBackslash) X(IntlRo) X(IntlYen) X(KanaMode)    \
    X(KeyZ) X(KeyX) X(KeyC) X(KeyV) X(KeyB) X(KeyN) X(KeyM) X(Comma) X(Dot) X(Slash)        \
    X(Insert) X(KpReturn) X(KpMinus) X(KpPlus) X(KpMultiply) X(KpDivide) X(KpDecimal)       \
    X(KpEqual) X(KpComma) X(Kp0) X(Kp1) X(Kp2) X(Kp3) X(Kp4) X(Kp5) X(Kp6) X(Kp7) X(Kp8)    \
    X(Kp9) X(VolumeUp) X(VolumeDown) X(VolumeMute) X(Lang1) X(Lang2) X(Lang3) X(Lang4)      \
    X(Lang5) X(Function) X(Apps) X(Cancel) X(Clear) X(Kana) X(Hangul) X(Junja) X(Final)     \
    X(Hanja) X(Hanji) X(Print) X(Select) X(Execute) X(Help) X(Sleep) X(Separator) X(Other)  \
    X(Raw)
// clang-format on

class SimKey {
public:
#define EVENT_SYNTH_KEY_ENUMERATOR(Name) Name,
    enum class Kind : std::uint8_t { EVENT_SYNTH_KEYS(EVENT_SYNTH_KEY_ENUMERATOR) };
#undef EVENT_SYNTH_KEY_ENUMERATOR
    using enum Kind;

    // Other and Raw made this way carry 0.
    constexpr SimKey(Kind kind = Kind::Alt) noexcept : kind_(kind) {}
    static constexpr SimKey other(std::uint32_t code) noexcept {
        SimKey k(Kind::Other);
        k.value_ = code;
        return k;
    }
    static constexpr SimKey raw(RawKey key) noexcept {
        SimKey k(Kind::Raw);
        k.value_ = (std::uint32_t{key.kind} << 16) | key.code;
        return k;
    }

    constexpr Kind kind() const noexcept {
        return kind_;
    }
    constexpr std::size_t index() const noexcept {
        return static_cast<std::size_t>(kind_);
    }
    // Other: its code; any other key: 0.
    constexpr std::uint32_t other_code() const noexcept {
        return kind_ == Kind::Other ? value_ : 0;
    }
    // Raw: its raw key; any other key: kind and code 0.
    constexpr RawKey raw_key() const noexcept {
        if (kind_ != Kind::Raw) return {};
        return {static_cast<std::uint16_t>(value_ >> 16), static_cast<std::uint16_t>(value_)};
    }

    bool operator==(const SimKey&) const = default;

private:
    Kind kind_;
    std::uint32_t value_ = 0;  // only Other and Raw set it
};
#undef EVENT_SYNTH_KEYS

inline constexpr std::size_t kSimKeyCount = 147;
static_assert(SimKey(SimKey::Other).index() == 145 && SimKey(SimKey::Raw).index() == 146);
static_assert(SimKey(SimKey::F24).index() == 25 && SimKey(SimKey::Separator).index() == 144);

// Mouse buttons; any other value cannot be synthesised.
enum class SimButton : std::uint8_t { Left = 0, Right = 1 };

// The macOS virtual key code of a key: none for the keys without one and for Raw (which
// the event builder resolves by its kind).
std::optional<std::uint16_t> mac_keycode_for_key(const SimKey& key);

}  // namespace event_synth

template <>
struct std::hash<event_synth::RawKey> {
    std::size_t operator()(const event_synth::RawKey& key) const noexcept {
        return std::hash<std::uint32_t>{}((std::uint32_t{key.kind} << 16) | key.code);
    }
};
