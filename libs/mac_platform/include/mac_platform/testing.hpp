// What tests use to drive and inspect the models: the pump of the main thread, the
// system-log capture, reference counts and platform-call counts, failure injection, and a
// reset for test isolation. Every hook may be called from any thread unless it says
// otherwise; none calls back into the caller while it holds the model's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mac_platform/core_foundation.hpp"
#include "mac_platform/displays.hpp"
#include "mac_platform/events.hpp"
#include "mac_platform/input_sources.hpp"

namespace mac_platform::testing {

// Back to the first state: no queued work, no log lines, no objects counted, no injected
// failures, and the defaults of every model below. Work a blocked dispatch_sync waits for
// stays queued. The clocks are the test's own (qtx_common::clock::testing).
void reset();

// Main thread only (ends the process elsewhere, or when called from queued work): queues
// the dispatch_after work whose time has come on the monotonic clock, then runs the queue
// in order, work queued meanwhile included, until nothing is ready. Returns how many items
// ran.
std::size_t pump();
// Items ready to run at the next pump, and dispatch_after items still waiting for their time.
std::size_t queued();
std::size_t scheduled();
// dispatch_retain calls less dispatch_release calls on the main queue.
std::int64_t main_queue_retains();

// The system log's messages since the last reset, oldest first (the latest 10000).
std::vector<std::string> system_log();
void clear_system_log();

enum class ObjectKind : std::uint8_t {
    string,
    data,
    uuid,
    mach_port,
    run_loop_source,
    event,
    event_source,
    input_source,
    run_loop,
};
// References that callers hold (what the model keeps for itself does not count): all, of one
// kind, of one object.
std::size_t live_references();
std::size_t live_references(ObjectKind kind);
std::size_t retain_count(CFTypeRef object);
// Objects handed out, and CFRelease calls made, of one kind since the last reset.
std::size_t created(ObjectKind kind);
std::size_t released(ObjectKind kind);

// Platform calls made since the last reset, by the name of the call ("CGEventPost") or all.
std::size_t call_count(std::string_view name);
std::size_t total_calls();
// The latest 10000 calls by name, in the order they were made; clear_calls forgets them and
// the counts.
std::vector<std::string> calls();
void clear_calls();

// Calls a test can make fail: a null object, false, or kCGErrorFailure.
enum class Call : std::uint8_t {
    CGGetOnlineDisplayList,
    CGDisplayCreateUUIDFromDisplayID,
    CFUUIDCreateString,
    CFStringGetCString,
    CGEventTapCreate,
    CFMachPortCreateRunLoopSource,
    CGEventSourceCreate,
    CGEventCreate,
    CGEventCreateKeyboardEvent,
    CGEventCreateMouseEvent,
    CGEventCreateScrollWheelEvent2,
    CFDataGetBytePtr,
};
inline constexpr std::uint32_t kAlways = 0xFFFFFFFF;
// After skip calls that succeed, count calls fail (kAlways: every later one).
struct FailurePlan {
    std::uint32_t skip = 0;
    std::uint32_t count = 1;
};
// Replaces the call's plan.
void fail(Call call, FailurePlan plan = {});

struct GammaTable {
    std::vector<CGGammaValue> red;
    std::vector<CGGammaValue> green;
    std::vector<CGGammaValue> blue;
    bool operator==(const GammaTable&) const = default;
};
// samples values per channel rising from 0 to at most 1, each channel its own.
GammaTable ramp(std::uint32_t samples);

struct DisplaySpec {
    CGDirectDisplayID id = 1;
    // None: CGDisplayCreateUUIDFromDisplayID gives null.
    std::optional<std::string> uuid = std::nullopt;
    std::uint32_t capacity = 256;
    // Default ramp(capacity); with fewer samples than the capacity a read reports fewer.
    std::optional<GammaTable> table = std::nullopt;
    // What CGDisplayRestoreColorSyncSettings and system_restore_gamma put back; default the
    // table.
    std::optional<GammaTable> profile = std::nullopt;
};

// Online at once, without callbacks (a display that was there from the start); replaces a
// display with the same id.
void add_display(DisplaySpec spec);
// A change the callbacks hear of, on the calling thread: the begin flag alone, then the
// change (kCGDisplayAddFlag, kCGDisplayRemoveFlag, kCGDisplaySetModeFlag).
void attach_display(DisplaySpec spec);
// Brings a detached display back with the table it had.
void attach_display(CGDirectDisplayID id);
void detach_display(CGDirectDisplayID id);
void change_display_mode(CGDirectDisplayID id);
// Only calls the callbacks, with exactly these flags.
void reconfigure(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags);
// The system put the display's profile table back by itself.
void system_restore_gamma(CGDirectDisplayID id);

// CGGetDisplayTransferByTable or CGSetDisplayTransferByTable of the display return error.
void fail_gamma_read(CGDirectDisplayID id, CGError error, FailurePlan plan = {});
void fail_gamma_load(CGDirectDisplayID id, CGError error, FailurePlan plan = {});

// The display's table now (empty for an unknown display), and successful loads into it.
GammaTable gamma_table(CGDirectDisplayID id);
std::size_t gamma_loads(CGDirectDisplayID id);
std::size_t colorsync_restores();
std::size_t reconfiguration_callbacks();

struct EventData {
    CGEventType type = kCGEventNull;
    CGEventFlags flags = 0;
    CGPoint location = {};
    // The integer fields that are not 0.
    std::map<CGEventField, std::int64_t> fields = {};
    // Scroll-wheel events only.
    CGScrollEventUnit scroll_units = 0;
    std::uint32_t wheel_count = 0;
    bool operator==(const EventData&) const = default;
};
// An event as the hardware makes it: of the HID system state, no user data.
EventData hardware_event(CGEventType type);

// Queues the event at kCGHIDEventTap for the next pump. Fields set to 0 count as unset.
void inject_hardware_event(EventData event);
// The system disables the tap now; its callback hears reason (kCGEventTapDisabledByTimeout
// or kCGEventTapDisabledByUserInput) at the next pump.
void disable_tap(CFMachPortRef tap, CGEventType reason);

struct PostedEvent {
    CGEventTapLocation location;
    EventData event;
    bool operator==(const PostedEvent&) const = default;
};
// What CGEventPost was given, and what came out of the taps at a pump, oldest first.
std::vector<PostedEvent> posted_events();
std::vector<EventData> delivered_events();
std::vector<EventData> swallowed_events();
void clear_events();
// A live event's contents.
EventData event_data(CGEventRef event);

struct TapInfo {
    CGEventTapLocation location;
    CGEventTapPlacement placement;
    CGEventTapOptions options;
    CGEventMask mask;
    bool enabled;
    // Its run-loop source is on the main run loop.
    bool scheduled;
};
// The taps not yet released, in the order events pass them.
std::vector<TapInfo> taps();
// Sources on the main run loop, released or not.
std::size_t run_loop_sources();

// Where an empty event of a HID-state source is.
void set_pointer_position(CGPoint position);
// The modifier flags every new event starts with.
void set_modifier_flags(CGEventFlags flags);

// One key of a layout: what the key code types in a dead-key state.
struct KeyTranslation {
    std::uint16_t key_code = 0;
    std::uint32_t dead_key_state = 0;
    std::u16string units = u"";
    // The dead-key state after the key; not 0 for a dead key.
    std::uint32_t next_state = 0;
    // Only for this keyboard type (LMGetKbdType); none: every type.
    std::optional<std::uint32_t> keyboard_type = std::nullopt;
};
// The first matching key answers.
struct KeyboardLayout {
    std::vector<KeyTranslation> keys;
};

struct InputSourceSpec {
    // kTISPropertyUnicodeKeyLayoutData; none: the property is missing.
    std::optional<KeyboardLayout> layout_data = std::nullopt;
    // kTISPropertyInputSourceID, bytes as given (they need not be UTF-8); none: missing.
    std::optional<std::string> id = std::nullopt;
};
enum class InputSourceSlot : std::uint8_t { keyboard, keyboard_layout, ascii_capable_layout };
// The source TISCopyCurrentKeyboardInputSource, ...LayoutInputSource or
// ...ASCIICapableKeyboardLayoutInputSource copies; none: those give null. Copies made before
// keep what they had.
void set_input_source(InputSourceSlot slot, std::optional<InputSourceSpec> source);
// What LMGetKbdType gives; 40 after a reset.
void set_keyboard_type(std::uint32_t keyboard_type);

// [NSEvent doubleClickInterval] answers seconds (0.5 after a reset) ...
void set_double_click_interval(double seconds);
// ... or raises an ObjcException with this reason (none: nil) until the interval is set.
void set_double_click_exception(std::optional<std::string> reason);

}  // namespace mac_platform::testing
