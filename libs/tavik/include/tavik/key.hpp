// The keys of keyboard simulation, by index and by name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

// The 82 keys in index order; the last two carry a payload.
// clang-format off
#define TAVIK_KEYS(X)                                                                       \
    X(Alt) X(Backspace) X(CapsLock) X(Command) X(Control) X(Delete) X(DownArrow) X(End)    \
    X(Escape) X(F1) X(F10) X(F11) X(F12) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9)   \
    X(Home) X(LeftArrow) X(Meta) X(Option) X(PageDown) X(PageUp) X(Return) X(RightArrow)   \
    X(Shift) X(Space) X(Super) X(Tab) X(UpArrow) X(Windows) X(Numpad0) X(Numpad1)          \
    X(Numpad2) X(Numpad3) X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) X(Numpad8)          \
    X(Numpad9) X(Cancel) X(Clear) X(Pause) X(Kana) X(Hangul) X(Junja) X(Final) X(Hanja)    \
    X(Kanji) X(Convert) X(Select) X(Print) X(Execute) X(Snapshot) X(Insert) X(Help)        \
    X(Sleep) X(Separator) X(VolumeUp) X(VolumeDown) X(Mute) X(Scroll) X(NumLock) X(RWin)   \
    X(Apps) X(Multiply) X(Add) X(Subtract) X(Decimal) X(Divide) X(Equals) X(NumpadEnter)   \
    X(RightShift) X(RightControl) X(RightAlt) X(Layout) X(Raw)
// clang-format on

#define TAVIK_KEY_NAME(Name) #Name,
// Key names by index, as they stand in the JSON; the one table of writer and readers.
inline constexpr std::array<std::string_view, 82> kTavikKeyNames = {TAVIK_KEYS(TAVIK_KEY_NAME)};
#undef TAVIK_KEY_NAME

// One key: a named key, a character on the current layout (Layout) or a raw key code (Raw).
class TavikKey {
public:
#define TAVIK_KEY_ENUMERATOR(Name) Name,
    enum class Kind : std::uint8_t { TAVIK_KEYS(TAVIK_KEY_ENUMERATOR) };
#undef TAVIK_KEY_ENUMERATOR
    using enum Kind;

    // Layout and Raw made this way carry U+0000 and the code 0.
    constexpr TavikKey(Kind kind = Kind::Alt) noexcept : kind_(kind) {}
    // None for a value that is no Unicode scalar value (a surrogate, or above U+10FFFF).
    static constexpr std::optional<TavikKey> layout(char32_t c) noexcept {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        TavikKey k(Kind::Layout);
        k.value_ = c;
        return k;
    }
    static constexpr TavikKey raw(std::uint16_t code) noexcept {
        TavikKey k(Kind::Raw);
        k.value_ = code;
        return k;
    }

    constexpr Kind kind() const noexcept {
        return kind_;
    }
    constexpr std::size_t index() const noexcept {
        return static_cast<std::size_t>(kind_);
    }
    constexpr std::string_view name() const noexcept {
        return kTavikKeyNames[index()];
    }
    // Layout: the character; any other key: 0.
    constexpr char32_t character() const noexcept {
        return kind_ == Kind::Layout ? static_cast<char32_t>(value_) : 0;
    }
    // Raw: the key code; any other key: 0.
    constexpr std::uint16_t code() const noexcept {
        return kind_ == Kind::Raw ? static_cast<std::uint16_t>(value_) : 0;
    }

    bool operator==(const TavikKey&) const = default;

private:
    Kind kind_;
    std::uint32_t value_ = 0;  // only Layout and Raw set it
};
#undef TAVIK_KEYS

// The key's debug text: its name, for Layout and Raw with the payload in parentheses
// ("Alt", "Layout('a')", "Raw(127)").
std::string debug_text(const TavikKey& key);

static_assert(TavikKey(TavikKey::F10).index() == 10 && TavikKey(TavikKey::RightAlt).index() == 79);
static_assert(TavikKey::raw(0).index() == 81 && TavikKey::raw(0).name() == "Raw");

}  // namespace tavik
