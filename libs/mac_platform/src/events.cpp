/*
 * Imitates CoreGraphics events, event taps and the main run loop's sources on the shared in-memory
 * model. Posting an event or injecting a hardware one only queues a private copy in the model's
 * ready list. When that entry is run later, the copy passes the taps in order and ends up in
 * either the delivered or the swallowed record. A tap takes part only while it is alive, enabled
 * and has a source on the main run loop, and this is looked at again when its turn comes. The
 * model's lock guards all of this state but is released around tap callbacks, which may therefore
 * call these functions.
 */
#include "mac_platform/events.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "mac_platform/testing.hpp"
#include "model.hpp"

namespace mac_platform {

namespace {

using detail::EventObject;
using detail::Model;
using detail::ObjectKind;
using detail::RunLoopSourceObject;
using detail::SourceObject;
using detail::TapObject;

// Zero is stored as a missing entry, and get_field reads a missing entry as 0. Events that read
// alike therefore also have equal field maps.
void set_field(testing::EventData& data, CGEventField field, std::int64_t value) {
    if (value == 0) {
        data.fields.erase(field);
    } else {
        data.fields[field] = value;
    }
}

std::int64_t get_field(const testing::EventData& data, CGEventField field) {
    auto it = data.fields.find(field);
    return it == data.fields.end() ? 0 : it->second;
}

EventObject& event_of(Model& m, CGEventRef event, const char* call) {
    return detail::as<EventObject>(m, event, ObjectKind::event, call);
}

TapObject& tap_of(Model& m, CFMachPortRef tap, const char* call) {
    return detail::as<TapObject>(m, tap, ObjectKind::mach_port, call);
}

// Null is allowed for a source: its events are of state 0.
CGEventSourceStateID state_of(Model& m, CGEventSourceRef source, const char* call) {
    if (source == nullptr) return kCGEventSourceStateCombinedSessionState;
    return detail::as<SourceObject>(m, source, ObjectKind::event_source, call).state;
}

// Pass internal as true for events the model holds for itself, as deliveries and notices do. Those
// are given back with drop_internal.
EventObject* new_event(Model& m, testing::EventData data, bool internal = false) {
    auto* event = new EventObject;
    event->data = std::move(data);
    return detail::enter(m, event, ObjectKind::event, internal);
}

// A new event of the source, with the model's modifier flags.
testing::EventData base_event(Model& m, CGEventType type, CGEventSourceStateID state) {
    testing::EventData data;
    data.type = type;
    data.flags = m.modifier_flags;
    // State 0 leaves no entry, following the rule of set_field, while the private state and the
    // hardware state are stored.
    set_field(data, kCGEventSourceStateID, state);
    return data;
}

// The flags a key brings itself: function keys, help, arrows.
CGEventFlags key_flags(CGKeyCode code) {
    switch (code) {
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
            return kCGEventFlagMaskSecondaryFn;
        case 114:
            return kCGEventFlagMaskHelp;
        case 123:
        case 124:
        case 125:
        case 126:
            // These four keys carry two flags at once: code 123 gives the numeric pad flag
            // together with the secondary function flag.
            return kCGEventFlagMaskNumericPad | kCGEventFlagMaskSecondaryFn;
        default:
            return 0;
    }
}

// Looks the pointer up without reading the object behind it. A record may still be there with a
// count of 0, so finding it is not enough.
bool alive(Model& m, const CFObject* object) {
    auto it = m.objects.find(object);
    return it != m.objects.end() && it->second.count > 0;
}

// A tap hears events while it lives, is not reset away and its source is on the run loop.
bool listening(Model& m, TapObject* tap) {
    // These checks only compare the tap's address and do not read the tap, so callers should call
    // this before they touch its members.
    if (std::find(m.taps.begin(), m.taps.end(), tap) == m.taps.end()) return false;
    if (!alive(m, tap)) return false;
    // One scheduled source is enough. If a tap has two, it goes on listening until both are
    // removed.
    return std::any_of(m.scheduled_sources.begin(), m.scheduled_sources.end(),
                       [tap](const RunLoopSourceObject* s) { return s->port == tap; });
}

// At a pump: the event passes the taps at and after its location, each that hears it when
// its turn comes, without the model's lock.
void deliver(EventObject* event, CGEventTapLocation entry) {
    auto& m = detail::model();
    // The order is fixed at the start because callbacks may create taps while the event is on its
    // way. A tap created meanwhile does not hear this event.
    std::vector<TapObject*> order;
    {
        std::lock_guard guard(m.lock);
        for (TapObject* tap : m.taps) {
            // An event posted at the session location skips the HID taps and passes the session
            // and annotated session ones. m.taps is kept sorted by location, so the copy is in
            // order too.
            if (tap->location >= entry) order.push_back(tap);
        }
    }
    EventObject* current = event;
    for (TapObject* tap : order) {
        CGEventTapCallBack callback = nullptr;
        void* user_info = nullptr;
        CGEventType type = kCGEventNull;
        bool listen_only = false;
        {
            std::lock_guard guard(m.lock);
            // Checked at each turn, since an earlier callback may have disabled this tap or
            // removed its source. The listening test must come first, as it does not read the tap.
            if (!listening(m, tap) || !tap->enabled) continue;
            // Read from the current event, which an earlier tap may have changed or replaced, so
            // the mask is tested against what this tap would really receive.
            type = current->data.type;
            if ((tap->mask & CGEventMaskBit(type)) == 0) continue;
            callback = tap->callback;
            user_info = tap->user_info;
            listen_only = tap->options == kCGEventTapOptionListenOnly;
        }
        // The proxy argument is null, so a callback under test must not depend on it. The lock is
        // free, so it can read and change the event through the CGEvent functions.
        CGEventRef result = callback(nullptr, type, current, user_info);
        // What a listen-only tap returns is ignored, so null from it does not swallow the event.
        // Getting the same event back means it simply goes on, with any changes made in place.
        if (listen_only || result == current) continue;
        // This guard lasts to the end of the turn only, so the next turn can take the lock again.
        std::lock_guard guard(m.lock);
        if (result == nullptr) {
            // Records the event as this tap saw it, with the changes of earlier taps. The
            // remaining taps do not hear it and it is not added to the delivered events.
            m.swallowed.push_back(current->data);
            detail::drop_internal(m, current);
            return;
        }
        // Another event the callback made: the model takes over the callback's reference.
        detail::ObjectRecord& record =
            detail::checked(m, result, ObjectKind::event, "an event tap's callback");
        ++record.base;
        if (!record.retired) ++m.released[static_cast<std::size_t>(ObjectKind::event)];
        // The old event is given up before the new one takes its place, so the delivery holds one
        // event at a time and drops it at either exit.
        detail::drop_internal(m, current);
        current = static_cast<EventObject*>(result);
    }
    std::lock_guard guard(m.lock);
    // Stores the event as it is after the last tap, which may differ from what was posted.
    m.delivered.push_back(current->data);
    detail::drop_internal(m, current);
}

// The caller holds the lock. The queued entry has its own copy, so the poster may change or
// release its event right after posting. deliver takes the lock itself, so entries must be run
// without it.
void queue_delivery(Model& m, testing::EventData data, CGEventTapLocation entry) {
    EventObject* copy = new_event(m, std::move(data), true);
    m.ready.push_back({[copy, entry] { deliver(copy, entry); }});
}

// The tap's callback hears why the system disabled it, if it still listens then.
void tell_disabled(TapObject* tap, CGEventType reason) {
    auto& m = detail::model();
    CGEventTapCallBack callback = nullptr;
    void* user_info = nullptr;
    EventObject* notice = nullptr;
    {
        std::lock_guard guard(m.lock);
        // Whether the tap is enabled is not asked, because disable_tap has already switched it off
        // and the notice would never arrive. The tap's event mask is not consulted either.
        if (!listening(m, tap)) return;
        callback = tap->callback;
        user_info = tap->user_info;
        notice = new_event(m, {}, true);
    }
    // The reason is passed as the type argument only, and the notice event itself holds default
    // data. The callback's return value has no effect.
    callback(nullptr, reason, notice, user_info);
    std::lock_guard guard(m.lock);
    detail::drop_internal(m, notice);
}

// Created on first use and the same object from then on, until reset_events forgets it. Call it
// with the lock held.
detail::RunLoopObject& main_run_loop(Model& m) {
    if (m.main_run_loop == nullptr) {
        m.main_run_loop = detail::enter(m, new detail::RunLoopObject, ObjectKind::run_loop, true);
    }
    return *m.main_run_loop;
}

void check_run_loop(Model& m, CFRunLoopRef run_loop, const char* call) {
    // Null is tested first, so a null argument fails without creating the run loop.
    if (run_loop == nullptr || run_loop != &main_run_loop(m)) {
        detail::fatal("%s: not the main run loop", call);
    }
}

}  // namespace

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventSourceCreate");
    // Accepts the private, combined session and hardware states, whose values run from -1 to 1.
    if (state < kCGEventSourceStatePrivate || state > kCGEventSourceStateHIDSystemState) {
        return nullptr;
    }
    if (detail::should_fail(m, testing::Call::CGEventSourceCreate)) return nullptr;
    auto* source = new SourceObject;
    source->state = state;
    return detail::enter(m, source, ObjectKind::event_source);
}

CGEventRef CGEventCreate(CGEventSourceRef source) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventCreate");
    const CGEventSourceStateID state = state_of(m, source, "CGEventCreate");
    if (detail::should_fail(m, testing::Call::CGEventCreate)) return nullptr;
    testing::EventData data = base_event(m, kCGEventNull, state);
    // Only an event of a hardware-state source picks up the pointer position. With a null or other
    // source the location stays at its default.
    if (state == kCGEventSourceStateHIDSystemState) data.location = m.pointer;
    return new_event(m, std::move(data));
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key,
                                      bool key_down) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventCreateKeyboardEvent");
    const CGEventSourceStateID state = state_of(m, source, "CGEventCreateKeyboardEvent");
    if (detail::should_fail(m, testing::Call::CGEventCreateKeyboardEvent)) return nullptr;
    testing::EventData data = base_event(m, key_down ? kCGEventKeyDown : kCGEventKeyUp, state);
    // Added to the model's modifier flags, not put in their place: with shift set in the model,
    // key code 114 gives shift and help.
    data.flags |= key_flags(virtual_key);
    // Key code 0 leaves no entry in the field map, but reading the field still gives 0.
    set_field(data, kCGKeyboardEventKeycode, virtual_key);
    return new_event(m, std::move(data));
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouse_type,
                                   CGPoint mouse_cursor_position, CGMouseButton mouse_button) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventCreateMouseEvent");
    const CGEventSourceStateID state = state_of(m, source, "CGEventCreateMouseEvent");
    if (detail::should_fail(m, testing::Call::CGEventCreateMouseEvent)) return nullptr;
    // The type is taken as given, without a check that it is a mouse type.
    testing::EventData data = base_event(m, mouse_type, state);
    data.location = mouse_cursor_position;
    // The left button is number 0, so a left click has no button entry in its field map.
    set_field(data, kCGMouseEventButtonNumber, mouse_button);
    return new_event(m, std::move(data));
}

CGEventRef CGEventCreateScrollWheelEvent2(CGEventSourceRef source, CGScrollEventUnit units,
                                          std::uint32_t wheel_count, std::int32_t wheel1,
                                          std::int32_t wheel2, std::int32_t wheel3) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventCreateScrollWheelEvent2");
    const CGEventSourceStateID state = state_of(m, source, "CGEventCreateScrollWheelEvent2");
    // Bad arguments return null before the planned failure is looked at.
    if (wheel_count < 1 || wheel_count > 3) return nullptr;
    if (units != kCGScrollEventUnitPixel && units != kCGScrollEventUnitLine) return nullptr;
    if (detail::should_fail(m, testing::Call::CGEventCreateScrollWheelEvent2)) return nullptr;
    testing::EventData data = base_event(m, kCGEventScrollWheel, state);
    data.scroll_units = units;
    data.wheel_count = wheel_count;
    set_field(data, kCGScrollWheelEventDeltaAxis1, wheel1);
    // Deltas beyond wheel_count are ignored. With a count of 2 and deltas 5, -3 and 7, axis 1 is
    // 5, axis 2 is -3 and axis 3 reads 0.
    set_field(data, kCGScrollWheelEventDeltaAxis2, wheel_count >= 2 ? wheel2 : 0);
    set_field(data, kCGScrollWheelEventDeltaAxis3, wheel_count >= 3 ? wheel3 : 0);
    return new_event(m, std::move(data));
}

CGEventType CGEventGetType(CGEventRef event) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventGetType");
    return event_of(m, event, "CGEventGetType").data.type;
}

CGPoint CGEventGetLocation(CGEventRef event) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventGetLocation");
    return event_of(m, event, "CGEventGetLocation").data.location;
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventGetFlags");
    return event_of(m, event, "CGEventGetFlags").data.flags;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventSetFlags");
    // Replaces the whole set, including flags the key itself brought. To add one flag, read the
    // flags first and combine them.
    event_of(m, event, "CGEventSetFlags").data.flags = flags;
}

std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventGetIntegerValueField");
    return get_field(event_of(m, event, "CGEventGetIntegerValueField").data, field);
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventSetIntegerValueField");
    // Writing 0 removes the entry, which reads the same as a field that was never set.
    set_field(event_of(m, event, "CGEventSetIntegerValueField").data, field, value);
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventPost");
    const testing::EventData& data = event_of(m, event, "CGEventPost").data;
    if (tap > kCGAnnotatedSessionEventTap) detail::fatal("CGEventPost: bad tap location %u", tap);
    // Keeps the event as it was when posted, before a tap can change it. It stays in this record
    // even if a tap swallows the event later.
    m.posted.push_back({tap, data});
    // Nothing is delivered during this call. The taps hear the event when the queued entry is run.
    queue_delivery(m, data, tap);
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventTapCreate");
    // Bad arguments give a null tap, the same result as a planned failure, and do not reach the
    // failure plan.
    if (callback == nullptr || tap > kCGAnnotatedSessionEventTap || place > kCGTailAppendEventTap ||
        options > kCGEventTapOptionListenOnly) {
        return nullptr;
    }
    if (detail::should_fail(m, testing::Call::CGEventTapCreate)) return nullptr;
    auto* port = new TapObject;
    port->location = tap;
    port->placement = place;
    port->options = options;
    port->mask = events_of_interest;
    port->callback = callback;
    port->user_info = user_info;
    // Head: before the taps of its location; tail: after them.
    auto at = place == kCGHeadInsertEventTap
                  ? std::find_if(m.taps.begin(), m.taps.end(),
                                 [tap](const TapObject* t) { return t->location >= tap; })
                  : std::find_if(m.taps.begin(), m.taps.end(),
                                 [tap](const TapObject* t) { return t->location > tap; });
    // Keeps m.taps sorted by location, which deliver relies on. With taps at locations 0, 1, 1 and
    // 2, a new one at 1 goes to index 1 as head and to index 3 as tail.
    m.taps.insert(at, port);
    // The new tap does not hear events yet: it still needs a run loop source that has been added
    // to the main run loop.
    return detail::enter(m, port, ObjectKind::mach_port);
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventTapEnable");
    // Has no effect on whether the source is scheduled. A delivery already under way sees the new
    // value if this tap's turn is still to come.
    tap_of(m, tap, "CGEventTapEnable").enabled = enable;
}

bool CGEventTapIsEnabled(CFMachPortRef tap) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGEventTapIsEnabled");
    return tap_of(m, tap, "CGEventTapIsEnabled").enabled;
}

CFRunLoopRef CFRunLoopGetMain() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFRunLoopGetMain");
    return &main_run_loop(m);
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef /*allocator*/, CFMachPortRef port,
                                                 CFIndex /*order*/) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFMachPortCreateRunLoopSource");
    TapObject& tap = tap_of(m, port, "CFMachPortCreateRunLoopSource");
    if (detail::should_fail(m, testing::Call::CFMachPortCreateRunLoopSource)) return nullptr;
    auto* source = new RunLoopSourceObject;
    // This link is how listening finds the tap behind a scheduled source. Creating the source does
    // not schedule it.
    source->port = &tap;
    return detail::enter(m, source, ObjectKind::run_loop_source);
}

void CFRunLoopAddSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode /*mode*/) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFRunLoopAddSource");
    check_run_loop(m, run_loop, "CFRunLoopAddSource");
    auto& object = detail::as<RunLoopSourceObject>(m, source, ObjectKind::run_loop_source,
                                                   "CFRunLoopAddSource");
    // The pump serves every mode, so a source is on the run loop or not.
    if (std::find(m.scheduled_sources.begin(), m.scheduled_sources.end(), &object) ==
        m.scheduled_sources.end()) {
        m.scheduled_sources.push_back(&object);
    }
}

void CFRunLoopRemoveSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source,
                           CFRunLoopMode /*mode*/) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFRunLoopRemoveSource");
    check_run_loop(m, run_loop, "CFRunLoopRemoveSource");
    auto& object = detail::as<RunLoopSourceObject>(m, source, ObjectKind::run_loop_source,
                                                   "CFRunLoopRemoveSource");
    // Removing a source that is not scheduled does nothing. The tap stays enabled but hears
    // nothing once its last source is gone.
    std::erase(m.scheduled_sources, &object);
}

namespace detail {

// Takes no lock itself. It empties the lists and forgets the run loop, but does not release the
// objects they pointed to. A tap that is no longer in m.taps counts as not listening.
void reset_events(Model& m) {
    m.main_run_loop = nullptr;
    m.scheduled_sources.clear();
    m.taps.clear();
    m.pointer = {};
    m.modifier_flags = 0;
    m.posted.clear();
    m.delivered.clear();
    m.swallowed.clear();
}

}  // namespace detail

namespace testing {

// The model's modifier flags and pointer position are not applied, so a test must set flags and
// location on the result itself.
EventData hardware_event(CGEventType type) {
    EventData data;
    data.type = type;
    data.fields[kCGEventSourceStateID] = kCGEventSourceStateHIDSystemState;
    return data;
}

void inject_hardware_event(EventData event) {
    // A test may have written zeros straight into the map. Removing them restores the rule of
    // set_field, so the recorded event compares equal to one built by the API.
    std::erase_if(event.fields, [](const auto& field) { return field.second == 0; });
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    // Enters at the HID location, the first one, so taps at all three locations can hear it. It
    // does not show up among the posted events.
    queue_delivery(m, std::move(event), kCGHIDEventTap);
}

void disable_tap(CFMachPortRef tap, CGEventType reason) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    TapObject& object = tap_of(m, tap, "disable_tap");
    // Takes effect at once, while the callback is told only when the queued entry is run.
    object.enabled = false;
    // The entry holds a plain pointer, and tell_disabled checks that the tap still listens before
    // using it. Enabling the tap again in the meantime does not cancel the notice.
    m.ready.push_back({[port = &object, reason] { tell_disabled(port, reason); }});
}

std::vector<PostedEvent> posted_events() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.posted;
}

std::vector<EventData> delivered_events() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.delivered;
}

std::vector<EventData> swallowed_events() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.swallowed;
}

// Clears the three records only. An event that is still queued will appear in them after it has
// been delivered or swallowed.
void clear_events() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.posted.clear();
    m.delivered.clear();
    m.swallowed.clear();
}

// Returns a copy, so later changes to the event do not show in it.
EventData event_data(CGEventRef event) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return event_of(m, event, "event_data").data;
}

// Lists living taps in the order in which an event would reach them. Disabled and unscheduled ones
// are included, with their state in the result.
std::vector<TapInfo> taps() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    std::vector<TapInfo> result;
    for (TapObject* tap : m.taps) {
        if (!alive(m, tap)) continue;
        const bool scheduled =
            std::any_of(m.scheduled_sources.begin(), m.scheduled_sources.end(),
                        [tap](const RunLoopSourceObject* s) { return s->port == tap; });
        result.push_back(
            {tap->location, tap->placement, tap->options, tap->mask, tap->enabled, scheduled});
    }
    return result;
}

// Counts sources and not taps, so two sources of one tap count as 2.
std::size_t run_loop_sources() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.scheduled_sources.size();
}

void set_pointer_position(CGPoint position) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    // Read when an event is created, so existing events keep their location.
    m.pointer = position;
}

void set_modifier_flags(CGEventFlags flags) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    // Replaces the previous flags and applies to events created through the API from now on.
    // Injected hardware events carry their own flags.
    m.modifier_flags = flags;
}

}  // namespace testing

}  // namespace mac_platform
