#include "halvoran/platform/privacy_blackout/privacy_blackout.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mac_platform/core_foundation.hpp"
#include "mac_platform/dispatch.hpp"
#include "mac_platform/displays.hpp"
#include "mac_platform/events.hpp"
#include "mac_platform/system_log.hpp"
#include "qtx_common/process_state.hpp"
#include "tavik/macos/macos_impl.hpp"

namespace libhalvoran::platform::privacy_blackout {

namespace {

using namespace mac_platform;

// Mouse buttons, movement and drags, key down and up, scroll wheel; not modifier changes.
constexpr CGEventMask kBlockedEvents = 0x0E400CFE;
constexpr std::uint64_t kMonitorPeriodMs = 5000;
constexpr std::int64_t kMonitorTickNs = 200'000'000;
// A sample above this shows the system put a visible table back.
constexpr float kBlackoutThreshold = 0.01F;

// All of it guarded by PrivacyModeMutex, the privacy mode's innermost lock. The tap and its
// source are created, re-enabled and removed only on the main thread.
struct MacPrivacyModeState {
    std::mutex PrivacyModeMutex;
    std::map<std::string, std::vector<float>> saved_gamma;
    CFMachPortRef event_tap = nullptr;
    CFRunLoopSourceRef run_loop_source = nullptr;
    bool active = false;
    bool shutdown_requested = false;
    std::uint64_t monitor_start = 0;
    bool monitor_running = false;
};

// Never destroyed: an exit on another thread must not wait for the main thread.
constinit qtx_common::process_state::Global<MacPrivacyModeState> g_state;

MacPrivacyModeState& STATE() {
    return g_state.get();
}

// None when the list cannot be read: that is no proof that no display is online.
std::optional<std::vector<CGDirectDisplayID>> online_displays() {
    std::uint32_t count = 0;
    if (CGGetOnlineDisplayList(0, nullptr, &count) != kCGErrorSuccess) return std::nullopt;
    std::vector<CGDirectDisplayID> ids(count);
    if (count > 0 && CGGetOnlineDisplayList(count, ids.data(), &count) != kCGErrorSuccess)
        return std::nullopt;
    ids.resize(std::min<std::size_t>(count, ids.size()));
    return ids;
}

// "" when the display has no UUID, or any step on the way fails.
std::string GetDisplayUUIDString(CGDirectDisplayID display) {
    CFUUIDRef uuid = CGDisplayCreateUUIDFromDisplayID(display);
    if (!uuid) return {};
    CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, uuid);
    CFRelease(uuid);
    if (!text) return {};
    char buffer[128] = {};
    const bool ok = CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(text);
    return ok ? std::string(buffer) : std::string();
}

using NoDisplays = std::vector<CGDirectDisplayID>;

struct GammaTable {
    std::vector<float> red, green, blue;
    std::uint32_t samples = 0;
};

enum class Read { ok, zero_capacity, failed };

Read read_gamma(CGDirectDisplayID display, GammaTable& table) {
    const std::uint32_t capacity = CGDisplayGammaTableCapacity(display);
    if (capacity == 0) return Read::zero_capacity;
    table.red.assign(capacity, 0);
    table.green.assign(capacity, 0);
    table.blue.assign(capacity, 0);
    table.samples = 0;
    if (CGGetDisplayTransferByTable(display, capacity, table.red.data(), table.green.data(),
                                    table.blue.data(), &table.samples) != kCGErrorSuccess)
        return Read::failed;
    table.samples = std::min(table.samples, capacity);
    // An empty table could never be put back.
    return table.samples == 0 ? Read::failed : Read::ok;
}

// Red, then green, then blue, each as long as the sample count the read reported.
Read save_gamma(MacPrivacyModeState& state, CGDirectDisplayID display, const std::string& uuid) {
    GammaTable table;
    const Read read = read_gamma(display, table);
    if (read != Read::ok) return read;
    const auto n = static_cast<std::ptrdiff_t>(table.samples);
    std::vector<float> saved;
    saved.reserve(std::size_t{3} * table.samples);
    saved.insert(saved.end(), table.red.begin(), table.red.begin() + n);
    saved.insert(saved.end(), table.green.begin(), table.green.begin() + n);
    saved.insert(saved.end(), table.blue.begin(), table.blue.begin() + n);
    state.saved_gamma.insert_or_assign(uuid, std::move(saved));
    return Read::ok;
}

CGError load_zero_gamma(CGDirectDisplayID display, std::uint32_t capacity) {
    const std::vector<float> zeros(capacity, 0.0F);
    return CGSetDisplayTransferByTable(display, capacity, zeros.data(), zeros.data(), zeros.data());
}

bool ApplyBlackoutToDisplay(CGDirectDisplayID display) {
    const std::uint32_t capacity = CGDisplayGammaTableCapacity(display);
    if (capacity == 0) {
        NSLog(
            "ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not "
            "supported",
            display);
        return false;
    }
    if (const CGError error = load_zero_gamma(display, capacity); error != kCGErrorSuccess) {
        NSLog("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display,
              error);
        return false;
    }
    return true;
}

// The map stays; callers empty it.
bool RestoreAllGamma(MacPrivacyModeState& state) {
    bool result = true;
    for (const auto& [uuid, saved] : state.saved_gamma) {
        const auto displays = online_displays();
        if (!displays) {
            NSLog("Failed to get the online displays, cannot restore gamma for display %s",
                  uuid.c_str());
            result = false;
            continue;
        }
        CGDirectDisplayID found = 0;
        for (const CGDirectDisplayID id : *displays) {
            if (GetDisplayUUIDString(id) == uuid) {
                found = id;
                break;
            }
        }
        if (found == 0) {
            NSLog("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
            continue;
        }
        const std::size_t n = saved.size() / 3;
        if (n == 0) continue;
        const CGError error =
            CGSetDisplayTransferByTable(found, static_cast<std::uint32_t>(n), saved.data(),
                                        saved.data() + n, saved.data() + 2 * n);
        if (error != kCGErrorSuccess) {
            NSLog("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", found,
                  uuid.c_str(), error);
            result = false;
        }
    }
    return result;
}

CGEventRef PrivacyEventTapCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
    if (type == kCGEventTapDisabledByUserInput || type == kCGEventTapDisabledByTimeout) {
        NSLog(type == kCGEventTapDisabledByUserInput
                  ? "EventTap was disabled by user input, re-enabling"
                  : "EventTap was disabled by timeout, re-enabling");
        // Read without the lock: this runs on the main thread, where the tap is made and
        // removed.
        if (CFMachPortRef tap = STATE().event_tap) CGEventTapEnable(tap, true);
        return event;
    }
    if (CGEventGetIntegerValueField(event, kCGEventSourceUserData) ==
        tavik::macos::macos_impl::INJECTED_EVENT_MARK)
        return event;
    if (CGEventGetIntegerValueField(event, kCGEventSourceStateID) ==
        kCGEventSourceStateHIDSystemState)
        return nullptr;
    return event;
}

// Main thread only.
bool CreateEventTap(MacPrivacyModeState& state) {
    if (state.event_tap) return true;
    CFMachPortRef tap =
        CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                         kBlockedEvents, PrivacyEventTapCallback, nullptr);
    // A tap off the run loop hears nothing: input would not be blocked either.
    CFRunLoopSourceRef source =
        tap ? CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0) : nullptr;
    if (!source) {
        if (tap) CFRelease(tap);
        NSLog("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
        return false;
    }
    state.event_tap = tap;
    state.run_loop_source = source;
    CFRunLoopAddSource(CFRunLoopGetMain(), state.run_loop_source, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
    return true;
}

void remove_event_tap_body(MacPrivacyModeState& state) {
    if (!state.event_tap) return;
    CGEventTapEnable(state.event_tap, false);
    if (state.run_loop_source) {
        CFRunLoopRemoveSource(CFRunLoopGetMain(), state.run_loop_source, kCFRunLoopCommonModes);
        CFRelease(state.run_loop_source);
    }
    CFRelease(state.event_tap);
    state.run_loop_source = nullptr;
    state.event_tap = nullptr;
}

void RemoveEventTap(MacPrivacyModeState& state) {
    if (NSThread::isMainThread())
        remove_event_tap_body(state);
    else
        dispatch_sync(dispatch_get_main_queue(), [&state] { remove_event_tap_body(state); });
}

void BlackoutMonitorTick();
void ExecuteDeferredShutdown();
void DisplayReconfigurationCallback(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                    void*);

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(CFAbsoluteTimeGetCurrent() * 1000);
}

void schedule_tick() {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kMonitorTickNs), dispatch_get_main_queue(),
                   BlackoutMonitorTick);
}

// The caller holds the lock.
void StartBlackoutMonitor(MacPrivacyModeState& state, const char* reason) {
    state.monitor_start = now_ms();
    NSLog("Starting blackout monitor: %s", reason);
    if (state.monitor_running) return;
    state.monitor_running = true;
    schedule_tick();
}

// The caller holds the lock.
void RequestPrivacyModeShutdown(MacPrivacyModeState& state, const char* reason) {
    if (state.shutdown_requested) return;
    state.shutdown_requested = true;
    NSLog("Privacy mode shutdown requested: %s", reason);
    dispatch_async(dispatch_get_main_queue(), ExecuteDeferredShutdown);
}

enum class ColorSync { always, after_failed_restore, logged_after_failed_restore };

// Callback off, tap gone, saved tables back, map empty. The caller holds the lock.
bool teardown(MacPrivacyModeState& state, ColorSync color_sync) {
    CGDisplayRemoveReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
    RemoveEventTap(state);
    const bool restored = RestoreAllGamma(state);
    if (!restored && color_sync == ColorSync::logged_after_failed_restore)
        NSLog(
            "Some displays failed to restore gamma during cleanup, using "
            "CGDisplayRestoreColorSyncSettings as fallback");
    if (!restored || color_sync == ColorSync::always) CGDisplayRestoreColorSyncSettings();
    state.saved_gamma.clear();
    return restored;
}

void reset_flags(MacPrivacyModeState& state) {
    state.active = false;
    state.shutdown_requested = false;
    state.monitor_running = false;
    state.monitor_start = 0;
}

void handle_added_display(MacPrivacyModeState& state, CGDirectDisplayID display) {
    NSLog("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = GetDisplayUUIDString(display);
    if (uuid.empty()) {
        NSLog("Failed to get UUID for newly added display %u, exiting privacy mode", display);
        RequestPrivacyModeShutdown(state, "Failed to get UUID for newly added display");
        return;
    }
    // A display attached again keeps the table saved before the blackout.
    if (!state.saved_gamma.contains(uuid)) {
        switch (save_gamma(state, display, uuid)) {
            case Read::ok:
                break;
            case Read::zero_capacity:
                NSLog(
                    "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table "
                    "capacity, exiting privacy mode",
                    display, uuid.c_str());
                RequestPrivacyModeShutdown(state,
                                           "Newly added display has zero gamma table capacity");
                return;
            case Read::failed:
                NSLog(
                    "DisplayReconfigurationCallback: Failed to get gamma table for display %u "
                    "(UUID: %s), exiting privacy mode",
                    display, uuid.c_str());
                RequestPrivacyModeShutdown(state,
                                           "Failed to get gamma table for newly added display");
                return;
        }
    }
    if (ApplyBlackoutToDisplay(display)) {
        StartBlackoutMonitor(state, "after new display added");
        return;
    }
    NSLog(
        "DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting "
        "privacy mode",
        display, uuid.c_str());
    RequestPrivacyModeShutdown(state, "Failed to blackout newly added display");
}

// Runs on the thread that changed the displays.
void DisplayReconfigurationCallback(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                    void*) {
    if (flags & kCGDisplayBeginConfigurationFlag) return;
    auto& state = STATE();
    std::lock_guard guard(state.PrivacyModeMutex);
    if (!state.active) return;
    if (flags & kCGDisplayAddFlag) {
        handle_added_display(state, display);
    } else if (flags & kCGDisplayRemoveFlag) {
        // The removed display's saved table stays until the teardown.
        NSLog("Display %u removed during privacy mode", display);
        StartBlackoutMonitor(state, "after display removal");
    } else if (flags & kCGDisplaySetModeFlag) {
        NSLog("Display %u mode changed during privacy mode, reapplying blackout", display);
        StartBlackoutMonitor(state, "after display mode change");
    }
}

// Main queue.
void ExecuteDeferredShutdown() {
    auto& state = STATE();
    std::lock_guard guard(state.PrivacyModeMutex);
    // A turn-off since the request has cleared the flag: a later turn-on stays untouched.
    if (state.shutdown_requested && state.active) {
        NSLog("Executing deferred privacy mode shutdown");
        teardown(state, ColorSync::always);
        reset_flags(state);
    }
    state.shutdown_requested = false;
}

bool gamma_visible(CGDirectDisplayID display) {
    GammaTable table;
    if (read_gamma(display, table) != Read::ok) return false;
    for (std::uint32_t j = 0; j < table.samples; ++j)
        if (table.red[j] > kBlackoutThreshold || table.green[j] > kBlackoutThreshold ||
            table.blue[j] > kBlackoutThreshold)
            return true;
    return false;
}

// Main queue.
void BlackoutMonitorTick() {
    auto& state = STATE();
    std::lock_guard guard(state.PrivacyModeMutex);
    if (!state.active) {
        state.monitor_running = false;
        return;
    }
    const double now = CFAbsoluteTimeGetCurrent();
    const std::uint64_t deadline = state.monitor_start + kMonitorPeriodMs;
    for (const CGDirectDisplayID display : online_displays().value_or(NoDisplays())) {
        if (!gamma_visible(display)) continue;
        NSLog("Gamma was restored by system, reapplying blackout");
        for (const CGDirectDisplayID each : online_displays().value_or(NoDisplays()))
            ApplyBlackoutToDisplay(each);
        break;
    }
    if (static_cast<std::uint64_t>(now * 1000) < deadline) {
        schedule_tick();
    } else {
        NSLog("Blackout monitoring period ended");
        state.monitor_running = false;
    }
}

bool turn_off(MacPrivacyModeState& state) {
    if (!state.active) return true;
    const bool restored = teardown(state, ColorSync::always);
    reset_flags(state);
    return restored;
}

bool turn_on(MacPrivacyModeState& state) {
    if (state.active) return true;
    if (!CreateEventTap(state)) return false;
    CGDisplayRegisterReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
    const auto online = online_displays();
    if (!online) {
        NSLog("MacSetPrivacyMode: Failed to get the online displays");
        teardown(state, ColorSync::after_failed_restore);
        return false;
    }
    const std::vector<CGDirectDisplayID>& displays = *online;
    std::uint32_t tried = 0;
    std::uint32_t succeeded = 0;
    for (const CGDirectDisplayID display : displays) {
        const std::string uuid = GetDisplayUUIDString(display);
        if (uuid.empty()) {
            NSLog(
                "MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires "
                "all displays",
                display);
            teardown(state, ColorSync::after_failed_restore);
            return false;
        }
        if (!state.saved_gamma.contains(uuid)) {
            const Read read = save_gamma(state, display, uuid);
            if (read == Read::zero_capacity)
                NSLog(
                    "MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, "
                    "not supported",
                    display, uuid.c_str());
            else if (read == Read::failed)
                NSLog("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)",
                      display, uuid.c_str());
            // A display that cannot be blacked out stays visible: the turn-on fails.
            if (read != Read::ok) {
                ++tried;
                continue;
            }
        }
        ++tried;
        const std::uint32_t capacity = CGDisplayGammaTableCapacity(display);
        if (capacity == 0) {
            NSLog(
                "MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for "
                "blackout",
                display, uuid.c_str());
            continue;
        }
        if (const CGError error = load_zero_gamma(display, capacity); error != kCGErrorSuccess) {
            NSLog("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)",
                  display, uuid.c_str(), error);
            continue;
        }
        ++succeeded;
    }
    if (succeeded >= tried) {
        state.active = true;
        return true;
    }
    NSLog("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", succeeded, tried);
    teardown(state, ColorSync::logged_after_failed_restore);
    return false;
}

bool set_privacy_mode(bool on) {
    auto& state = STATE();
    std::lock_guard guard(state.PrivacyModeMutex);
    return on ? turn_on(state) : turn_off(state);
}

}  // namespace

namespace testing {
Snapshot snapshot() {
    auto& state = STATE();
    std::lock_guard guard(state.PrivacyModeMutex);
    return Snapshot{state.saved_gamma,        state.event_tap,     state.active,
                    state.shutdown_requested, state.monitor_start, state.monitor_running};
}

void reconfiguration_callback(std::uint32_t display, std::uint32_t flags) {
    DisplayReconfigurationCallback(display, flags, nullptr);
}
}  // namespace testing

}  // namespace libhalvoran::platform::privacy_blackout

// The main queue's work takes the state's lock while it occupies the main thread, so the
// whole body runs there and the lock is never held while waiting for it.
extern "C" bool MacSetPrivacyMode(bool on) {
    using namespace libhalvoran::platform::privacy_blackout;
    if (mac_platform::NSThread::isMainThread()) return set_privacy_mode(on);
    bool result = false;
    mac_platform::dispatch_sync(mac_platform::dispatch_get_main_queue(),
                                [&] { result = set_privacy_mode(on); });
    return result;
}
