// The fixed key-code tables of the keyboard simulator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavik/macos/macos_impl.hpp"

namespace tavik::macos::macos_impl {

// The virtual key code of a key without payload (indices 0 to 79); kNoKeyCode for the keys
// without one and for any other index.
std::uint16_t named_keycode(std::size_t index);
// The US-ANSI key that types c; kNoKeyCode outside 39 ('\'') .. 122 ('z') and for the
// characters of that range the table lacks.
std::uint16_t us_ansi_keycode(char32_t c);
// The characters answered from the US-ANSI table without asking the layout.
bool is_layout_independent(char32_t c);

}  // namespace tavik::macos::macos_impl
