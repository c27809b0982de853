// One abstract input event turned into a CoreGraphics event, ready to be posted.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "event_synth/key.hpp"
#include "mac_platform/events.hpp"

namespace event_synth {

struct KeyPress {
    SimKey key;
};
struct KeyRelease {
    SimKey key;
};
struct ButtonPress {
    SimButton button;
};
struct ButtonRelease {
    SimButton button;
};
struct MouseMove {
    double x = 0;  // global display coordinates
    double y = 0;
};
struct Wheel {
    std::int64_t delta_x = 0;
    std::int64_t delta_y = 0;
};
using SimEventType =
    std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

// The one error of event synthesis.
struct SimulateError {
    static constexpr std::string_view text = "Could not simulate event";
    static constexpr std::string_view debug_text = "SimulateError";
};

// A new event (the caller owns its reference), or the error.
using NativeEvent = std::variant<mac_platform::CGEventRef, SimulateError>;

// Takes over the caller's reference to the source and releases it on every path.
NativeEvent create_native_event(const SimEventType& event, mac_platform::CGEventSourceRef source);

// Clears, on a key-up event, the function, help and numeric-pad flags the platform puts on
// some keys: F-keys and the navigation block, help, the arrows; other codes stay as they are.
void mask_key_event_flags(mac_platform::CGEventRef event, std::uint16_t keycode);

}  // namespace event_synth
