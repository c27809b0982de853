// Keyboard, mouse and control messages carried by Data::Keyboard, KeyboardResponse,
// Mouse and Control.
//
// Each payload enum is a std::variant whose alternative index is the variant's index in
// the JSON ("t"), so DataMouse{mouse::Refresh{}}.index() == 7.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tavik/key.hpp"

namespace libhalvoran::ipc {

// ---- Buttons -------------------------------------------------------------------------

enum class PointerButton : std::uint8_t {
    Left,
    Middle,
    Right,
    Back,
    Forward,
    ScrollUp,
    ScrollDown,
    ScrollLeft,
    ScrollRight,
};
inline constexpr std::array<std::string_view, 9> kPointerButtonNames = {
    "Left",     "Middle",     "Right",      "Back",        "Forward",
    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};

// ---- Payload enums -------------------------------------------------------------------

namespace keyboard {
struct Sequence {
    std::string text;
    bool operator==(const Sequence&) const = default;
};
struct KeyDown {
    tavik::TavikKey key;
    bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
    tavik::TavikKey key;
    bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
    tavik::TavikKey key;
    bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
    tavik::TavikKey key;
    bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard
using DataKeyboard = std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp,
                                  keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
// The reply to keyboard::GetKeyState.
struct GetKeyState {
    bool pressed = false;
    bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

namespace mouse {
struct MoveTo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MoveRelative&) const = default;
};
struct Down {
    PointerButton button = PointerButton::Left;
    bool operator==(const Down&) const = default;
};
struct Up {
    PointerButton button = PointerButton::Left;
    bool operator==(const Up&) const = default;
};
struct Click {
    PointerButton button = PointerButton::Left;
    bool operator==(const Click&) const = default;
};
struct ScrollX {
    std::int32_t delta = 0;
    bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
    std::int32_t delta = 0;
    bool operator==(const ScrollY&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up,
                               mouse::Click, mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

namespace control {
struct Resolution {
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    bool operator==(const Resolution&) const = default;
};
}  // namespace control
using DataControl = std::variant<control::Resolution>;

namespace data {
struct Keyboard {
    DataKeyboard value;
    bool operator==(const Keyboard&) const = default;
};
struct KeyboardResponse {
    DataKeyboardResponse value;
    bool operator==(const KeyboardResponse&) const = default;
};
struct Mouse {
    DataMouse value;
    bool operator==(const Mouse&) const = default;
};
struct Control {
    DataControl value;
    bool operator==(const Control&) const = default;
};
}  // namespace data

}  // namespace libhalvoran::ipc
