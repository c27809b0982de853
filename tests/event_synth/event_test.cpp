#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "event_synth/event.hpp"
#include "mac_platform/testing.hpp"

namespace event_synth {
namespace {

using namespace mac_platform;
namespace mt = mac_platform::testing;

constexpr CGEventFlags kShift = kCGEventFlagMaskShift;
constexpr CGPoint kPointer = {120.5, 80};

struct Case {
    std::string name;
    SimEventType event;
    std::optional<mt::EventData> expected;  // none: SimulateError
    std::optional<mt::Call> failing = std::nullopt;
};

mt::EventData key(CGEventType type, CGKeyCode code, CGEventFlags flags) {
    mt::EventData e;
    e.type = type;
    e.flags = flags;
    if (code != 0) e.fields[kCGKeyboardEventKeycode] = code;
    return e;
}

mt::EventData mouse(CGEventType type, CGPoint at) {
    mt::EventData e;
    e.type = type;
    e.flags = kShift;
    e.location = at;
    return e;
}

mt::EventData wheel(std::int32_t axis1, std::int32_t axis2) {
    mt::EventData e;
    e.type = kCGEventScrollWheel;
    e.flags = kShift;
    if (axis1 != 0) e.fields[kCGScrollWheelEventDeltaAxis1] = axis1;
    if (axis2 != 0) e.fields[kCGScrollWheelEventDeltaAxis2] = axis2;
    e.scroll_units = kCGScrollEventUnitPixel;
    e.wheel_count = 2;
    return e;
}

KeyRelease release(RawKey raw) {
    return {SimKey::raw(raw)};
}

class CreateNativeEvent : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        mt::reset();
        mt::set_pointer_position(kPointer);
        // Every new event starts with shift, so the masks have a flag to keep.
        mt::set_modifier_flags(kShift);
    }
    void TearDown() override { mt::reset(); }
};

TEST_P(CreateNativeEvent, BuildsTheEventAndReleasesTheSourceOnce) {
    const Case& c = GetParam();
    CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
    ASSERT_NE(source, nullptr);
    if (c.failing) mt::fail(*c.failing);

    NativeEvent made = create_native_event(c.event, source);

    if (c.expected) {
        auto* event = std::get_if<CGEventRef>(&made);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(mt::event_data(*event), *c.expected);
        CFRelease(*event);
    } else {
        EXPECT_TRUE(std::holds_alternative<SimulateError>(made));
    }
    // The caller's source, and the pointer's own source where one was made, are gone.
    EXPECT_EQ(mt::live_references(), 0u);
    EXPECT_EQ(mt::released(mt::ObjectKind::event_source),
              mt::created(mt::ObjectKind::event_source));
}

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
constexpr CGEventFlags kPad = kCGEventFlagMaskNumericPad;
constexpr CGEventFlags kHelp = kCGEventFlagMaskHelp;

INSTANTIATE_TEST_SUITE_P(
    Table, CreateNativeEvent,
    ::testing::Values(
        // Keys: raw kind 4 is the code; presses keep every flag; releases lose the
        // platform's key flags where the code is masked.
        Case{"PressRaw", KeyPress{SimKey::raw({4, 0x38})}, key(kCGEventKeyDown, 0x38, kShift)},
        Case{"PressF1KeepsFn", KeyPress{SimKey::raw({4, 0x7A})},
             key(kCGEventKeyDown, 0x7A, kShift | kFn)},
        Case{"PressArrowKeepsPadAndFn", KeyPress{SimKey::raw({4, 123})},
             key(kCGEventKeyDown, 123, kShift | kPad | kFn)},
        Case{"ReleaseUnmasked", release({4, 0x38}), key(kCGEventKeyUp, 0x38, kShift)},
        Case{"ReleaseF1LosesFn", release({4, 0x7A}), key(kCGEventKeyUp, 0x7A, kShift)},
        Case{"ReleaseLeftArrowKeepsShift", release({4, 123}), key(kCGEventKeyUp, 123, kShift)},
        Case{"ReleaseUpArrow", release({4, 126}), key(kCGEventKeyUp, 126, kShift)},
        Case{"ReleaseHelp", release({4, 114}), key(kCGEventKeyUp, 114, kShift)},
        Case{"ReleaseMappedF1", KeyRelease{SimKey::F1}, key(kCGEventKeyUp, 122, kShift)},
        Case{"ReleaseMappedKeyA", KeyRelease{SimKey::KeyA}, key(kCGEventKeyUp, 0, kShift)},
        Case{"PressMappedKpReturn", KeyPress{SimKey::KpReturn}, key(kCGEventKeyDown, 76, kShift)},
        Case{"PressOther", KeyPress{SimKey::other(0x10031)}, key(kCGEventKeyDown, 0x31, kShift)},
        Case{"ReleaseUnmappable", KeyRelease{SimKey::F21}, std::nullopt},
        Case{"PressUnmappable", KeyPress{SimKey::Help}, std::nullopt},
        Case{"ReleaseRawKind1", release({1, 0x38}), std::nullopt},
        Case{"PressRawKind0", KeyPress{SimKey::raw({0, 0x38})}, std::nullopt},
        Case{"KeyboardEventNull", release({4, 0x38}), std::nullopt,
             mt::Call::CGEventCreateKeyboardEvent},
        // Buttons at the pointer, as the HID state reports it.
        Case{"PressLeft", ButtonPress{SimButton::Left}, mouse(kCGEventLeftMouseDown, kPointer)},
        Case{"PressRight", ButtonPress{SimButton::Right}, mouse(kCGEventRightMouseDown, kPointer)},
        Case{"ReleaseLeft", ButtonRelease{SimButton::Left}, mouse(kCGEventLeftMouseUp, kPointer)},
        Case{"ReleaseRight", ButtonRelease{SimButton::Right},
             mouse(kCGEventRightMouseUp, kPointer)},
        Case{"PressOtherButton", ButtonPress{static_cast<SimButton>(2)}, std::nullopt},
        Case{"ReleaseOtherButton", ButtonRelease{static_cast<SimButton>(7)}, std::nullopt},
        Case{"PointerSourceNull", ButtonPress{SimButton::Right}, std::nullopt,
             mt::Call::CGEventSourceCreate},
        Case{"PointerEventNull", ButtonRelease{SimButton::Left}, std::nullopt,
             mt::Call::CGEventCreate},
        Case{"MouseEventNull", ButtonPress{SimButton::Left}, std::nullopt,
             mt::Call::CGEventCreateMouseEvent},
        // Moves go where they are told.
        Case{"Move", MouseMove{10.5, -3}, mouse(kCGEventMouseMoved, {10.5, -3})},
        Case{"MoveNull", MouseMove{1, 2}, std::nullopt, mt::Call::CGEventCreateMouseEvent},
        // Wheels: wheel 1 vertical, wheel 2 horizontal, in pixels; 32 bits each.
        Case{"Wheel", Wheel{-3, 5}, wheel(5, -3)},
        Case{"WheelLimits", Wheel{-2147483648LL, 2147483647LL}, wheel(2147483647, -2147483648)},
        Case{"WheelDyTooBig", Wheel{0, 2147483648LL}, std::nullopt},
        Case{"WheelDxTooBig", Wheel{2147483648LL, 0}, std::nullopt},
        Case{"WheelDxTooSmall", Wheel{-2147483649LL, 0}, std::nullopt},
        Case{"WheelNull", Wheel{1, 1}, std::nullopt, mt::Call::CGEventCreateScrollWheelEvent2}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(MaskKeyEventFlags, ByCode) {
    mt::reset();
    struct Row {
        CGKeyCode code;
        CGEventFlags kept;
    };
    constexpr CGEventFlags kAll = 0xFFFFFFFFFFFFFFFF;
    const Row rows[] = {
        {64, 0x7F0100},  {71, 0x7F0100},  {79, 0x7F0100},  {80, 0x7F0100},  {96, 0x7F0100},
        {101, 0x7F0100}, {103, 0x7F0100}, {105, 0x7F0100}, {107, 0x7F0100}, {109, 0x7F0100},
        {111, 0x7F0100}, {113, 0x7F0100}, {115, 0x7F0100}, {122, 0x7F0100}, {129, 0x7F0100},
        {131, 0x7F0100}, {144, 0x7F0100}, {145, 0x7F0100}, {114, 0x3F0100}, {123, 0x5F0100},
        {126, 0x5F0100}, {0, kAll},       {36, kAll},      {56, kAll},      {102, kAll},
        {104, kAll},     {108, kAll},     {110, kAll},     {112, kAll},     {127, kAll},
        {128, kAll},     {132, kAll},     {143, kAll},     {146, kAll},     {0xFFFF, kAll},
    };
    CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
    for (const Row& row : rows) {
        CGEventRef event = CGEventCreateKeyboardEvent(source, row.code, false);
        CGEventSetFlags(event, kAll);
        mask_key_event_flags(event, row.code);
        EXPECT_EQ(CGEventGetFlags(event), row.kept) << row.code;
        CFRelease(event);
    }
    CFRelease(source);
    EXPECT_EQ(mt::live_references(), 0u);
}

}  // namespace
}  // namespace event_synth
