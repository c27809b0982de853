#include "mac_platform/events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mac_platform/core_foundation.hpp"
#include "mac_platform/testing.hpp"

namespace {

namespace mp = mac_platform;
namespace mpt = mac_platform::testing;

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        mpt::reset();
    }
    void TearDown() override { mpt::reset(); }
};

// A tap whose callback is a std::function; it keeps its tap and source until destroyed.
class Tap {
public:
    using Callback = std::function<mp::CGEventRef(mp::CGEventType, mp::CGEventRef)>;

    explicit Tap(Callback callback, mp::CGEventMask mask = ~mp::CGEventMask{0},
                 mp::CGEventTapLocation location = mp::kCGHIDEventTap,
                 mp::CGEventTapPlacement placement = mp::kCGHeadInsertEventTap,
                 mp::CGEventTapOptions options = mp::kCGEventTapOptionDefault,
                 bool scheduled = true)
        : callback_(std::move(callback)) {
        port_ = mp::CGEventTapCreate(location, placement, options, mask, &Tap::call, this);
        source_ = mp::CFMachPortCreateRunLoopSource(mp::kCFAllocatorDefault, port_, 0);
        if (scheduled) schedule();
    }
    ~Tap() {
        mp::CFRunLoopRemoveSource(mp::CFRunLoopGetMain(), source_, mp::kCFRunLoopCommonModes);
        mp::CFRelease(source_);
        mp::CFRelease(port_);
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    void schedule() {
        mp::CFRunLoopAddSource(mp::CFRunLoopGetMain(), source_, mp::kCFRunLoopCommonModes);
    }
    mp::CFMachPortRef port() const { return port_; }

private:
    static mp::CGEventRef call(mp::CGEventTapProxy, mp::CGEventType type, mp::CGEventRef event,
                               void* self) {
        return static_cast<Tap*>(self)->callback_(type, event);
    }

    Callback callback_;
    mp::CFMachPortRef port_ = nullptr;
    mp::CFRunLoopSourceRef source_ = nullptr;
};

mpt::EventData key_event(mp::CGEventType type, std::int64_t state, std::int64_t user_data = 0) {
    mpt::EventData data;
    data.type = type;
    if (state != 0) data.fields[mp::kCGEventSourceStateID] = state;
    if (user_data != 0) data.fields[mp::kCGEventSourceUserData] = user_data;
    return data;
}

TEST_F(EventsTest, ATapHearsTheTypesOfItsMaskWhileEnabledAndScheduled) {
    const mp::CGEventMask keys = mp::CGEventMaskBit(10) | mp::CGEventMaskBit(11);
    struct Case {
        const char* name;
        mp::CGEventMask mask;
        bool enabled;
        bool scheduled;
        mp::CGEventType type;
        bool heard;
    };
    const Case cases[] = {
        {"key down in the mask", keys, true, true, mp::kCGEventKeyDown, true},
        {"key up in the mask", keys, true, true, mp::kCGEventKeyUp, true},
        {"flags changed outside it", keys, true, true, mp::kCGEventFlagsChanged, false},
        {"disabled", keys, false, true, mp::kCGEventKeyDown, false},
        {"source not on the run loop", keys, true, false, mp::kCGEventKeyDown, false},
        {"every type", ~mp::CGEventMask{0}, true, true, mp::kCGEventOtherMouseDragged, true},
        {"empty mask", 0, true, true, mp::kCGEventKeyDown, false},
    };
    for (const auto& c : cases) {
        mpt::reset();
        std::vector<mp::CGEventType> heard;
        {
            Tap tap(
                [&](mp::CGEventType type, mp::CGEventRef event) {
                    heard.push_back(type);
                    return event;
                },
                c.mask, mp::kCGHIDEventTap, mp::kCGHeadInsertEventTap, mp::kCGEventTapOptionDefault,
                c.scheduled);
            mp::CGEventTapEnable(tap.port(), c.enabled);
            mpt::inject_hardware_event(mpt::hardware_event(c.type));
            EXPECT_TRUE(heard.empty()) << c.name << ": before the pump";
            mpt::pump();
        }
        EXPECT_EQ(heard.size(), c.heard ? 1U : 0U) << c.name;
        // Heard or not, an event nobody swallows is delivered.
        EXPECT_EQ(mpt::delivered_events(), std::vector<mpt::EventData>{mpt::hardware_event(c.type)})
            << c.name;
        EXPECT_EQ(mpt::live_references(), 0U) << c.name;
    }
}

TEST_F(EventsTest, TapsPassEventsInOrderAndASwallowStopsThem) {
    std::vector<std::string> heard;
    auto passing = [&](const char* name) {
        return [&heard, name](mp::CGEventType, mp::CGEventRef event) {
            heard.push_back(name);
            return event;
        };
    };
    Tap session(passing("session"), ~0ULL, mp::kCGSessionEventTap);
    Tap hid_tail(passing("hid tail"), ~0ULL, mp::kCGHIDEventTap, mp::kCGTailAppendEventTap);
    Tap hid_first(passing("hid head, older"));
    Tap hid_head(passing("hid head, newer"));
    mpt::inject_hardware_event(key_event(mp::kCGEventKeyDown, 1));
    mpt::pump();
    EXPECT_EQ(heard, (std::vector<std::string>{"hid head, newer", "hid head, older", "hid tail",
                                               "session"}));

    // Posted at the session location, an event skips the HID taps.
    heard.clear();
    mp::CGEventRef event = mp::CGEventCreateKeyboardEvent(nullptr, 1, true);
    mp::CGEventPost(mp::kCGSessionEventTap, event);
    mp::CFRelease(event);
    mpt::pump();
    EXPECT_EQ(heard, std::vector<std::string>{"session"});

    heard.clear();
    mpt::clear_events();
    Tap swallower([&](mp::CGEventType, mp::CGEventRef) -> mp::CGEventRef {
        heard.push_back("swallower");
        return nullptr;
    });
    const auto pressed = key_event(mp::kCGEventKeyDown, 1);
    mpt::inject_hardware_event(pressed);
    mpt::pump();
    EXPECT_EQ(heard, std::vector<std::string>{"swallower"});
    EXPECT_EQ(mpt::swallowed_events(), std::vector<mpt::EventData>{pressed});
    EXPECT_TRUE(mpt::delivered_events().empty());
    // Only the five taps' ports and sources are left.
    EXPECT_EQ(mpt::live_references(), 10U);
}

TEST_F(EventsTest, ACallbackMayReplaceAnEventButAListenerCannotSwallowIt) {
    std::vector<std::int64_t> later_heard;
    Tap later([&](mp::CGEventType, mp::CGEventRef event) {
        later_heard.push_back(mp::CGEventGetIntegerValueField(event, mp::kCGKeyboardEventKeycode));
        return event;
    });
    Tap replacer([](mp::CGEventType, mp::CGEventRef) {
        return mp::CGEventCreateKeyboardEvent(nullptr, 7, true);
    });
    Tap listener([](mp::CGEventType, mp::CGEventRef) -> mp::CGEventRef { return nullptr; }, ~0ULL,
                 mp::kCGHIDEventTap, mp::kCGHeadInsertEventTap, mp::kCGEventTapOptionListenOnly);
    mpt::inject_hardware_event(key_event(mp::kCGEventKeyDown, 1));
    mpt::pump();
    EXPECT_EQ(later_heard, std::vector<std::int64_t>{7});
    ASSERT_EQ(mpt::delivered_events().size(), 1U);
    EXPECT_EQ(mpt::delivered_events()[0].fields.at(mp::kCGKeyboardEventKeycode), 7);
    // The model took the replacement's reference over.
    EXPECT_EQ(mpt::live_references(mpt::ObjectKind::event), 0U);
    EXPECT_EQ(mpt::created(mpt::ObjectKind::event), mpt::released(mpt::ObjectKind::event));
}

TEST_F(EventsTest, CallbacksRunWithoutTheModelsLock) {
    mp::CFMachPortRef self = nullptr;
    int calls = 0;
    Tap tap([&](mp::CGEventType type, mp::CGEventRef event) -> mp::CGEventRef {
        ++calls;
        // Every model call works from here, posting included: the new event comes in the
        // same pump, after this one.
        EXPECT_EQ(mpt::taps().size(), 1U);
        if (type == mp::kCGEventKeyDown) {
            mp::CGEventRef up = mp::CGEventCreateKeyboardEvent(nullptr, 1, false);
            mp::CGEventSetIntegerValueField(up, mp::kCGEventSourceUserData, 100);
            mp::CGEventPost(mp::kCGHIDEventTap, up);
            mp::CFRelease(up);
        } else {
            mp::CGEventTapEnable(self, false);
        }
        return mp::CGEventGetIntegerValueField(event, mp::kCGEventSourceUserData) == 100 ? event
                                                                                         : nullptr;
    });
    self = tap.port();
    mpt::inject_hardware_event(key_event(mp::kCGEventKeyDown, 1));
    EXPECT_EQ(mpt::pump(), 2U);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(mp::CGEventTapIsEnabled(tap.port()));
    // The key up disabled the tap: the next key down passes unheard.
    mpt::inject_hardware_event(key_event(mp::kCGEventKeyDown, 1));
    EXPECT_EQ(mpt::pump(), 1U);
    EXPECT_EQ(calls, 2);
    const auto delivered = mpt::delivered_events();
    ASSERT_EQ(delivered.size(), 2U);
    EXPECT_EQ(delivered[0].type, mp::kCGEventKeyUp);
    EXPECT_EQ(delivered[1].type, mp::kCGEventKeyDown);
    EXPECT_EQ(mpt::swallowed_events().size(), 1U);
}

TEST_F(EventsTest, ADisabledTapHearsWhyAtThePump) {
    std::vector<mp::CGEventType> heard;
    mp::CFMachPortRef self = nullptr;
    Tap tap([&](mp::CGEventType type, mp::CGEventRef event) {
        heard.push_back(type);
        if (type >= mp::kCGEventTapDisabledByTimeout) mp::CGEventTapEnable(self, true);
        return event;
    });
    self = tap.port();
    for (mp::CGEventType reason :
         {mp::kCGEventTapDisabledByTimeout, mp::kCGEventTapDisabledByUserInput}) {
        mpt::disable_tap(tap.port(), reason);
        EXPECT_FALSE(mp::CGEventTapIsEnabled(tap.port()));
        // A notice is no event of the mask: it comes to the disabled tap, only at the pump,
        // and the tap enabled again hears the key queued after it.
        mpt::inject_hardware_event(key_event(mp::kCGEventKeyDown, 1));
        EXPECT_TRUE(heard.empty() || heard.back() == mp::kCGEventKeyDown);
        mpt::pump();
        EXPECT_TRUE(mp::CGEventTapIsEnabled(tap.port()));
    }
    EXPECT_EQ(heard, (std::vector<mp::CGEventType>{
                         mp::kCGEventTapDisabledByTimeout, mp::kCGEventKeyDown,
                         mp::kCGEventTapDisabledByUserInput, mp::kCGEventKeyDown}));

    // A tap released before the pump hears no notice.
    static int late_notices = 0;
    mp::CFMachPortRef gone = mp::CGEventTapCreate(
        0, 0, 0, ~0ULL,
        [](mp::CGEventTapProxy, mp::CGEventType, mp::CGEventRef event, void*) {
            ++late_notices;
            return event;
        },
        nullptr);
    mp::CFRunLoopSourceRef gone_source =
        mp::CFMachPortCreateRunLoopSource(mp::kCFAllocatorDefault, gone, 0);
    mp::CFRunLoopAddSource(mp::CFRunLoopGetMain(), gone_source, mp::kCFRunLoopCommonModes);
    mpt::disable_tap(gone, mp::kCGEventTapDisabledByTimeout);
    mp::CFRelease(gone);
    mpt::pump();
    EXPECT_EQ(late_notices, 0);
    mp::CFRunLoopRemoveSource(mp::CFRunLoopGetMain(), gone_source, mp::kCFRunLoopCommonModes);
    mp::CFRelease(gone_source);
    EXPECT_EQ(mpt::delivered_events().size(), 2U);
    EXPECT_EQ(mpt::live_references(mpt::ObjectKind::event), 0U);
}

TEST_F(EventsTest, NewEventsCarryTheirSourceModifiersAndKeyFlags) {
    mpt::set_modifier_flags(mp::kCGEventFlagMaskShift);
    mpt::set_pointer_position({12.5, -3});
    mp::CGEventSourceRef hid = mp::CGEventSourceCreate(mp::kCGEventSourceStateHIDSystemState);
    mp::CGEventSourceRef session =
        mp::CGEventSourceCreate(mp::kCGEventSourceStateCombinedSessionState);
    ASSERT_NE(hid, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(mp::CGEventSourceCreate(2), nullptr);

    constexpr mp::CGEventFlags shift = mp::kCGEventFlagMaskShift;
    constexpr mp::CGEventFlags fn = mp::kCGEventFlagMaskSecondaryFn;
    struct Case {
        mp::CGKeyCode code;
        mp::CGEventFlags flags;
    };
    const Case keys[] = {
        {0, shift},
        {56, shift},
        {122, shift | fn},
        {103, shift | fn},
        {71, shift | fn},
        {145, shift | fn},
        {114, shift | mp::kCGEventFlagMaskHelp},
        {123, shift | mp::kCGEventFlagMaskNumericPad | fn},
        {126, shift | mp::kCGEventFlagMaskNumericPad | fn},
        {127, shift},
    };
    for (const auto& c : keys) {
        mp::CGEventRef event = mp::CGEventCreateKeyboardEvent(session, c.code, false);
        EXPECT_EQ(mp::CGEventGetType(event), mp::kCGEventKeyUp);
        EXPECT_EQ(mp::CGEventGetFlags(event), c.flags) << c.code;
        EXPECT_EQ(mp::CGEventGetIntegerValueField(event, mp::kCGKeyboardEventKeycode), c.code);
        mp::CFRelease(event);
    }

    mp::CGEventRef empty_hid = mp::CGEventCreate(hid);
    mp::CGEventRef empty_session = mp::CGEventCreate(session);
    EXPECT_EQ(mp::CGEventGetLocation(empty_hid), (mp::CGPoint{12.5, -3}));
    EXPECT_EQ(mp::CGEventGetIntegerValueField(empty_hid, mp::kCGEventSourceStateID), 1);
    EXPECT_EQ(mp::CGEventGetLocation(empty_session), (mp::CGPoint{0, 0}));

    mp::CGEventRef click = mp::CGEventCreateMouseEvent(hid, mp::kCGEventRightMouseDown, {4, 5},
                                                       mp::kCGMouseButtonLeft);
    mpt::EventData expected_click;
    expected_click.type = mp::kCGEventRightMouseDown;
    expected_click.flags = shift;
    expected_click.location = {4, 5};
    expected_click.fields = {{mp::kCGEventSourceStateID, 1}};
    EXPECT_EQ(mpt::event_data(click), expected_click);

    mp::CGEventRef wheel =
        mp::CGEventCreateScrollWheelEvent2(session, mp::kCGScrollEventUnitPixel, 2, 5, -3, 9);
    mpt::EventData expected_wheel;
    expected_wheel.type = mp::kCGEventScrollWheel;
    expected_wheel.flags = shift;
    expected_wheel.fields = {{mp::kCGScrollWheelEventDeltaAxis1, 5},
                             {mp::kCGScrollWheelEventDeltaAxis2, -3}};
    expected_wheel.scroll_units = mp::kCGScrollEventUnitPixel;
    expected_wheel.wheel_count = 2;
    EXPECT_EQ(mpt::event_data(wheel), expected_wheel);
    EXPECT_EQ(mp::CGEventCreateScrollWheelEvent2(session, mp::kCGScrollEventUnitPixel, 4, 0, 0, 0),
              nullptr);

    for (mp::CFTypeRef object :
         std::initializer_list<mp::CFTypeRef>{empty_hid, empty_session, click, wheel, hid, session})
        mp::CFRelease(object);
    EXPECT_EQ(mpt::live_references(), 0U);
}

TEST_F(EventsTest, EveryCreateCallReturnsNullWhenMadeToFail) {
    struct Case {
        mpt::Call call;
        std::function<mp::CFTypeRef()> create;
    };
    const auto callback = [](mp::CGEventTapProxy, mp::CGEventType, mp::CGEventRef event, void*) {
        return event;
    };
    const Case cases[] = {
        {mpt::Call::CGEventSourceCreate, [] { return mp::CGEventSourceCreate(1); }},
        {mpt::Call::CGEventCreate, [] { return mp::CGEventCreate(nullptr); }},
        {mpt::Call::CGEventCreateKeyboardEvent,
         [] { return mp::CGEventCreateKeyboardEvent(nullptr, 1, true); }},
        {mpt::Call::CGEventCreateMouseEvent,
         [] { return mp::CGEventCreateMouseEvent(nullptr, 5, {}, 0); }},
        {mpt::Call::CGEventCreateScrollWheelEvent2,
         [] { return mp::CGEventCreateScrollWheelEvent2(nullptr, 0, 1, 1, 0, 0); }},
        {mpt::Call::CGEventTapCreate,
         [&] { return mp::CGEventTapCreate(0, 0, 0, ~0ULL, callback, nullptr); }},
    };
    for (const auto& c : cases) {
        mpt::reset();
        mpt::fail(c.call, {.skip = 1, .count = 1});
        mp::CFTypeRef first = c.create();
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(c.create(), nullptr);
        mp::CFTypeRef third = c.create();
        EXPECT_NE(third, nullptr);
        mp::CFRelease(first);
        mp::CFRelease(third);
        EXPECT_EQ(mpt::live_references(), 0U);
    }

    mp::CFMachPortRef port = mp::CGEventTapCreate(0, 0, 0, ~0ULL, callback, nullptr);
    mpt::fail(mpt::Call::CFMachPortCreateRunLoopSource);
    EXPECT_EQ(mp::CFMachPortCreateRunLoopSource(mp::kCFAllocatorDefault, port, 0), nullptr);
    EXPECT_EQ(mp::CGEventTapCreate(0, 0, 0, ~0ULL, nullptr, nullptr), nullptr);
    mp::CFRelease(port);
}

TEST_F(EventsTest, PostingRecordsTheEventAndLeavesTheCallersReference) {
    mp::CGEventRef event = mp::CGEventCreateKeyboardEvent(nullptr, 36, false);
    mp::CGEventSetIntegerValueField(event, mp::kCGEventSourceUserData, 100);
    mp::CGEventSetFlags(event, 0);
    mp::CGEventPost(mp::kCGHIDEventTap, event);
    EXPECT_EQ(mpt::retain_count(event), 1U);
    mp::CFRelease(event);
    EXPECT_TRUE(mpt::delivered_events().empty());

    mpt::EventData expected;
    expected.type = mp::kCGEventKeyUp;
    expected.fields = {{mp::kCGKeyboardEventKeycode, 36}, {mp::kCGEventSourceUserData, 100}};
    EXPECT_EQ(mpt::posted_events(),
              (std::vector<mpt::PostedEvent>{{mp::kCGHIDEventTap, expected}}));
    EXPECT_EQ(mpt::pump(), 1U);
    EXPECT_EQ(mpt::delivered_events(), std::vector<mpt::EventData>{expected});
    EXPECT_EQ(mpt::live_references(), 0U);
}

TEST_F(EventsTest, ATapsLifeIsCountedAndItsSourceLeavesTheRunLoop) {
    const auto callback = [](mp::CGEventTapProxy, mp::CGEventType, mp::CGEventRef event, void*) {
        return event;
    };
    mp::CFMachPortRef port =
        mp::CGEventTapCreate(mp::kCGHIDEventTap, mp::kCGHeadInsertEventTap,
                             mp::kCGEventTapOptionDefault, 0x0E400CFE, callback, nullptr);
    mp::CFRunLoopSourceRef source =
        mp::CFMachPortCreateRunLoopSource(mp::kCFAllocatorDefault, port, 0);
    mp::CFRunLoopAddSource(mp::CFRunLoopGetMain(), source, mp::kCFRunLoopCommonModes);
    ASSERT_EQ(mpt::taps().size(), 1U);
    EXPECT_EQ(mpt::taps()[0].mask, 0x0E400CFEU);
    EXPECT_TRUE(mpt::taps()[0].enabled);
    EXPECT_TRUE(mpt::taps()[0].scheduled);
    EXPECT_EQ(mpt::live_references(), 2U);

    mp::CGEventTapEnable(port, false);
    mp::CFRunLoopRemoveSource(mp::CFRunLoopGetMain(), source, mp::kCFRunLoopCommonModes);
    EXPECT_EQ(mpt::run_loop_sources(), 0U);
    mp::CFRelease(source);
    mp::CFRelease(port);
    EXPECT_TRUE(mpt::taps().empty());
    EXPECT_EQ(mpt::live_references(), 0U);
    EXPECT_EQ(mpt::released(mpt::ObjectKind::mach_port), 1U);
    EXPECT_EQ(mpt::released(mpt::ObjectKind::run_loop_source), 1U);
    EXPECT_DEATH(mp::CGEventTapEnable(port, true), "event tap used after its last release");
    EXPECT_DEATH(
        mp::CFRunLoopRemoveSource(mp::CFRunLoopGetMain(), source, mp::kCFRunLoopCommonModes),
        "run-loop source used after its last release");
    EXPECT_DEATH(mp::CFRelease(mp::CFRunLoopGetMain()), "run loop released once more");
}

}  // namespace
