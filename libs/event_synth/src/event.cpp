#include "event_synth/event.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace event_synth {

using namespace mac_platform;

namespace {

// Releases the caller's source when the event is built, whatever the outcome.
class SourceRef {
public:
    explicit SourceRef(CGEventSourceRef source) : source_(source) {}
    SourceRef(const SourceRef&) = delete;
    SourceRef& operator=(const SourceRef&) = delete;
    ~SourceRef() {
        if (source_) CFRelease(source_);
    }
    CGEventSourceRef get() const { return source_; }

private:
    CGEventSourceRef source_;
};

std::optional<std::uint16_t> resolve(const SimKey& key) {
    if (key.kind() == SimKey::Raw) {
        const RawKey raw = key.raw_key();
        if (raw.kind != kMacVirtualKeyKind) return std::nullopt;
        return raw.code;
    }
    return mac_keycode_for_key(key);
}

// The pointer position as the HID system state reports it.
std::optional<CGPoint> pointer_location() {
    SourceRef hid(CGEventSourceCreate(kCGEventSourceStateHIDSystemState));
    if (!hid.get()) return std::nullopt;
    CGEventRef probe = CGEventCreate(hid.get());
    if (!probe) return std::nullopt;
    const CGPoint location = CGEventGetLocation(probe);
    CFRelease(probe);
    return location;
}

NativeEvent made(CGEventRef event) {
    if (!event) return SimulateError{};
    return event;
}

NativeEvent button_event(CGEventSourceRef source, SimButton button, bool down) {
    CGEventType type;
    switch (button) {
        case SimButton::Left:
            type = down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp;
            break;
        case SimButton::Right:
            type = down ? kCGEventRightMouseDown : kCGEventRightMouseUp;
            break;
        default:
            return SimulateError{};
    }
    const auto location = pointer_location();
    if (!location) return SimulateError{};
    return made(CGEventCreateMouseEvent(source, type, *location, kCGMouseButtonLeft));
}

bool fits_i32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

void mask_key_event_flags(CGEventRef event, std::uint16_t keycode) {
    // The keys whose key-up events carry flags of the key itself: the function keys F1 to
    // F20, keypad clear and the navigation block.
    static constexpr std::array<std::uint16_t, 30> kFunctionKeys = {
        64,  71,  79,  80,  96,  97,  98,  99,  100, 101, 103, 105, 106, 107, 109,
        111, 113, 115, 116, 117, 118, 119, 120, 121, 122, 129, 130, 131, 144, 145};
    CGEventFlags mask;
    if (keycode == 114) {
        mask = 0x3F0100;  // help: the help and the secondary-function flags go
    } else if (keycode >= 123 && keycode <= 126) {
        mask = 0x5F0100;  // arrows: the numeric-pad and the secondary-function flags go
    } else if (std::find(kFunctionKeys.begin(), kFunctionKeys.end(), keycode) !=
               kFunctionKeys.end()) {
        mask = 0x7F0100;  // the secondary-function flag goes
    } else {
        return;
    }
    CGEventSetFlags(event, CGEventGetFlags(event) & mask);
}

NativeEvent create_native_event(const SimEventType& event, CGEventSourceRef source) {
    SourceRef owned(source);
    struct Visitor {
        CGEventSourceRef source;
        NativeEvent operator()(const KeyPress& e) const {
            const auto code = resolve(e.key);
            if (!code) return SimulateError{};
            return made(CGEventCreateKeyboardEvent(source, *code, true));
        }
        NativeEvent operator()(const KeyRelease& e) const {
            const auto code = resolve(e.key);
            if (!code) return SimulateError{};
            CGEventRef up = CGEventCreateKeyboardEvent(source, *code, false);
            if (!up) return SimulateError{};
            mask_key_event_flags(up, *code);
            return up;
        }
        NativeEvent operator()(const ButtonPress& e) const {
            return button_event(source, e.button, true);
        }
        NativeEvent operator()(const ButtonRelease& e) const {
            return button_event(source, e.button, false);
        }
        NativeEvent operator()(const MouseMove& e) const {
            return made(CGEventCreateMouseEvent(source, kCGEventMouseMoved, CGPoint{e.x, e.y},
                                                kCGMouseButtonLeft));
        }
        NativeEvent operator()(const Wheel& e) const {
            if (!fits_i32(e.delta_x) || !fits_i32(e.delta_y)) return SimulateError{};
            return made(CGEventCreateScrollWheelEvent2(source, kCGScrollEventUnitPixel, 2,
                                                       static_cast<std::int32_t>(e.delta_y),
                                                       static_cast<std::int32_t>(e.delta_x), 0));
        }
    };
    return std::visit(Visitor{owned.get()}, event);
}

}  // namespace event_synth
