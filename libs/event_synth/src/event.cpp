#include "event_synth/event.hpp"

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
    CGEventFlags mask;
    switch (keycode) {
        case 64:
        case 71:
        case 79:
        case 80:
        case 96:
        case 97:
        case 98:
        case 99:
        case 100:
        case 101:
        case 103:
        case 105:
        case 106:
        case 107:
        case 109:
        case 111:
        case 113:
        case 115:
        case 116:
        case 117:
        case 118:
        case 119:
        case 120:
        case 121:
        case 122:
        case 129:
        case 130:
        case 131:
        case 144:
        case 145:
            mask = 0x7F0100;  // the secondary-function flag goes
            break;
        case 114:
            mask = 0x3F0100;
            break;  // help: the help flag too
        case 123:
        case 124:
        case 125:
        case 126:
            mask = 0x5F0100;  // arrows: the numeric-pad flag too
            break;
        default:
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
