// Input events, event sources, event taps and posting. Events enter at a tap location (a
// test's hardware events and CGEventPost at kCGHIDEventTap reach every tap) and wait on the
// main queue; the pump passes each through the taps that hear it, then records it as
// delivered or swallowed (testing.hpp).
#pragma once

#include <cstdint>

#include "mac_platform/core_foundation.hpp"

namespace mac_platform {

struct CGEvent : CFObject {};
struct CGEventSource : CFObject {};
using CGEventRef = CGEvent*;
using CGEventSourceRef = CGEventSource*;

struct CGPoint {
    double x = 0;
    double y = 0;
    bool operator==(const CGPoint&) const = default;
};

using CGEventType = std::uint32_t;
inline constexpr CGEventType kCGEventNull = 0;
inline constexpr CGEventType kCGEventLeftMouseDown = 1;
inline constexpr CGEventType kCGEventLeftMouseUp = 2;
inline constexpr CGEventType kCGEventRightMouseDown = 3;
inline constexpr CGEventType kCGEventRightMouseUp = 4;
inline constexpr CGEventType kCGEventMouseMoved = 5;
inline constexpr CGEventType kCGEventLeftMouseDragged = 6;
inline constexpr CGEventType kCGEventRightMouseDragged = 7;
inline constexpr CGEventType kCGEventKeyDown = 10;
inline constexpr CGEventType kCGEventKeyUp = 11;
inline constexpr CGEventType kCGEventFlagsChanged = 12;
inline constexpr CGEventType kCGEventScrollWheel = 22;
inline constexpr CGEventType kCGEventOtherMouseDown = 25;
inline constexpr CGEventType kCGEventOtherMouseUp = 26;
inline constexpr CGEventType kCGEventOtherMouseDragged = 27;
// Notices to a tap's callback, never events of a mask.
inline constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFF;

using CGEventMask = std::uint64_t;
constexpr CGEventMask CGEventMaskBit(CGEventType type) {
    return type < 64 ? CGEventMask{1} << type : 0;
}

using CGEventFlags = std::uint64_t;
inline constexpr CGEventFlags kCGEventFlagMaskAlphaShift = 0x10000;
inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x20000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x40000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x80000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x100000;
inline constexpr CGEventFlags kCGEventFlagMaskNumericPad = 0x200000;
inline constexpr CGEventFlags kCGEventFlagMaskHelp = 0x400000;
inline constexpr CGEventFlags kCGEventFlagMaskSecondaryFn = 0x800000;

// Integer fields; a field never set reads 0.
using CGEventField = std::uint32_t;
inline constexpr CGEventField kCGMouseEventButtonNumber = 3;
inline constexpr CGEventField kCGKeyboardEventKeycode = 9;
inline constexpr CGEventField kCGScrollWheelEventDeltaAxis1 = 11;
inline constexpr CGEventField kCGScrollWheelEventDeltaAxis2 = 12;
inline constexpr CGEventField kCGScrollWheelEventDeltaAxis3 = 13;
inline constexpr CGEventField kCGEventSourceUserData = 42;
inline constexpr CGEventField kCGEventSourceStateID = 45;

using CGEventSourceStateID = std::int32_t;
inline constexpr CGEventSourceStateID kCGEventSourceStatePrivate = -1;
inline constexpr CGEventSourceStateID kCGEventSourceStateCombinedSessionState = 0;
inline constexpr CGEventSourceStateID kCGEventSourceStateHIDSystemState = 1;

using CGEventTapLocation = std::uint32_t;
inline constexpr CGEventTapLocation kCGHIDEventTap = 0;
inline constexpr CGEventTapLocation kCGSessionEventTap = 1;
inline constexpr CGEventTapLocation kCGAnnotatedSessionEventTap = 2;

using CGEventTapPlacement = std::uint32_t;
inline constexpr CGEventTapPlacement kCGHeadInsertEventTap = 0;
inline constexpr CGEventTapPlacement kCGTailAppendEventTap = 1;

using CGEventTapOptions = std::uint32_t;
inline constexpr CGEventTapOptions kCGEventTapOptionDefault = 0;
inline constexpr CGEventTapOptions kCGEventTapOptionListenOnly = 1;

using CGKeyCode = std::uint16_t;

using CGMouseButton = std::uint32_t;
inline constexpr CGMouseButton kCGMouseButtonLeft = 0;
inline constexpr CGMouseButton kCGMouseButtonRight = 1;
inline constexpr CGMouseButton kCGMouseButtonCenter = 2;

using CGScrollEventUnit = std::uint32_t;
inline constexpr CGScrollEventUnit kCGScrollEventUnitPixel = 0;
inline constexpr CGScrollEventUnit kCGScrollEventUnitLine = 1;

// The model passes no proxy (null).
struct CGEventTapProxyTag;
using CGEventTapProxy = CGEventTapProxyTag*;
// Returns the event (or another one it made, which the model then owns) to let it on, null
// to swallow it. The event is the model's: the callback does not release it.
using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                          void* user_info);

// A source of the given state (-1, 0 or 1); null for another state. Its events carry the
// state in kCGEventSourceStateID.
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state);

// Every create call gives null where a test made it fail, and carries the model's modifier
// flags. An empty event of a HID-state source is at the pointer position, any other at 0,0.
CGEventRef CGEventCreate(CGEventSourceRef source);
// Type key down or up, the code in kCGKeyboardEventKeycode, and the key's own flags
// (function keys kCGEventFlagMaskSecondaryFn, help kCGEventFlagMaskHelp, arrows
// kCGEventFlagMaskNumericPad and kCGEventFlagMaskSecondaryFn).
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key,
                                      bool key_down);
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouse_type,
                                   CGPoint mouse_cursor_position, CGMouseButton mouse_button);
// 1 to 3 wheels; the deltas in kCGScrollWheelEventDeltaAxis1 to 3.
CGEventRef CGEventCreateScrollWheelEvent2(CGEventSourceRef source, CGScrollEventUnit units,
                                          std::uint32_t wheel_count, std::int32_t wheel1,
                                          std::int32_t wheel2, std::int32_t wheel3);

CGEventType CGEventGetType(CGEventRef event);
CGPoint CGEventGetLocation(CGEventRef event);
CGEventFlags CGEventGetFlags(CGEventRef event);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value);

// Records the event as posted and queues a copy for the taps at and after the location; the
// caller keeps its reference.
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

// An enabled tap, or null (no callback, a bad location, or a failure a test made). It hears
// events only while its run-loop source is on the main run loop.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);

}  // namespace mac_platform
