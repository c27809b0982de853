// The state of every model behind one lock. The lock is the innermost of the process: the
// model never calls out (callbacks, queued work, the test's clock) while it holds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mac_platform/core_foundation.hpp"
#include "mac_platform/dispatch.hpp"
#include "mac_platform/displays.hpp"
#include "mac_platform/events.hpp"
#include "mac_platform/input_sources.hpp"
#include "mac_platform/testing.hpp"

namespace mac_platform {

struct UCKeyboardLayout {
    testing::KeyboardLayout layout;
};

// The one main queue; its state lives in the model.
struct DispatchQueue {};

namespace detail {

using testing::ObjectKind;
inline constexpr std::size_t kObjectKinds = 9;

struct ObjectRecord {
    ObjectKind kind;
    // References held, of them base by the model itself; 0 and base 0: released.
    std::size_t count;
    std::size_t base;
    // Made before the last reset: still usable, no longer counted.
    bool retired = false;
};

struct StringObject final : CFString {
    std::string bytes;
};

struct UuidObject final : CFUUID {
    std::string text;
};

// What remains of a failure plan.
struct Failure {
    std::uint32_t skip = 0;
    std::uint32_t count = 0;
    CGError error = kCGErrorSuccess;

    // Whether this call fails.
    bool next() {
        if (skip > 0) {
            --skip;
            return false;
        }
        if (count == 0) return false;
        if (count != testing::kAlways) --count;
        return true;
    }
};

struct Display {
    CGDirectDisplayID id = 0;
    std::optional<std::string> uuid;
    std::uint32_t capacity = 0;
    testing::GammaTable table;
    testing::GammaTable profile;
    bool online = true;
    std::size_t loads = 0;
    Failure read_failure;
    Failure load_failure;
};

struct Registration {
    CGDisplayReconfigurationCallBack callback;
    void* user_info;
    std::uint64_t token;
};

struct EventObject final : CGEvent {
    testing::EventData data;
};

struct SourceObject final : CGEventSource {
    CGEventSourceStateID state = 0;
};

struct TapObject final : CFMachPort {
    CGEventTapLocation location = 0;
    CGEventTapPlacement placement = 0;
    CGEventTapOptions options = 0;
    CGEventMask mask = 0;
    CGEventTapCallBack callback = nullptr;
    void* user_info = nullptr;
    bool enabled = true;
};

struct RunLoopSourceObject final : CFRunLoopSource {
    TapObject* port = nullptr;
};

struct RunLoopObject final : CFRunLoop {};

struct DataObject final : CFData {
    UCKeyboardLayout layout;
};

struct InputSourceObject final : TISInputSource {
    DataObject* layout_data = nullptr;
    StringObject* id = nullptr;
};

struct WorkItem {
    std::function<void()> run;
    // A dispatch_sync caller waits for it, so a reset keeps it.
    bool awaited = false;
    // The function dispatch_async_f queued, for dispatch_run_queued_f to find.
    dispatch_function_t function = nullptr;
};

struct Timer {
    dispatch_time_t due;
    std::uint64_t order;
    std::function<void()> run;
};

struct Model {
    std::mutex lock;

    // Objects are never freed, so a pointer names one object for the whole process and a
    // late release of a released object is caught, not a use of freed memory.
    std::unordered_map<const CFObject*, ObjectRecord> objects;
    std::array<std::size_t, kObjectKinds> created{};
    std::array<std::size_t, kObjectKinds> released{};
    std::map<std::string, std::size_t, std::less<>> calls;
    std::size_t total_calls = 0;
    // The latest calls in order, bounded like the system log.
    std::deque<std::string> call_order;

    DispatchQueue main_queue;
    std::deque<WorkItem> ready;
    std::vector<Timer> timers;
    std::uint64_t next_timer_order = 0;
    std::int64_t queue_retains = 0;
    bool pumping = false;

    std::deque<std::string> system_log;

    std::map<testing::Call, Failure> failures;

    // In the order they came online.
    std::vector<Display> displays;
    std::vector<Registration> reconfiguration;
    std::uint64_t next_registration = 0;
    std::size_t colorsync_restores = 0;

    RunLoopObject* main_run_loop = nullptr;
    std::vector<RunLoopSourceObject*> scheduled_sources;
    // In the order events pass them: by location, then as inserted.
    std::vector<TapObject*> taps;
    CGPoint pointer;
    CGEventFlags modifier_flags = 0;
    std::vector<testing::PostedEvent> posted;
    std::vector<testing::EventData> delivered;
    std::vector<testing::EventData> swallowed;

    // Objects an object holds for as long as it lives (an input source's properties).
    std::unordered_map<const CFObject*, std::vector<const CFObject*>> owned;
    std::array<std::optional<testing::InputSourceSpec>, 3> input_sources;
    std::unordered_map<const UCKeyboardLayout*, const DataObject*> layouts;
    std::uint32_t keyboard_type = 40;
    double double_click_interval = 0.5;
    // Set: the interval query raises, with this reason (none: nil).
    std::optional<std::optional<std::string>> double_click_exception;
};

Model& model();

// A caller broke the platform's rules (a null or released object, a call the system would
// crash or hang on): ends the process with the reason.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The rest run with the model's lock held.
void count_call(Model& m, std::string_view name);

// The object's record; ends the process on null, foreign, released or mistyped objects.
ObjectRecord& checked(Model& m, CFTypeRef object, ObjectKind kind, std::string_view call);

// Enters a new object with one reference: the caller's, or with internal the model's own.
template <class T>
T* enter(Model& m, T* object, ObjectKind kind, bool internal = false) {
    m.objects.emplace(object, ObjectRecord{kind, 1, internal ? 1U : 0U});
    if (!internal) ++m.created[static_cast<std::size_t>(kind)];
    return object;
}

// Gives back one of the model's own references of an internal object.
void drop_internal(Model& m, CFTypeRef object);

template <class T>
T& as(Model& m, CFTypeRef object, ObjectKind kind, std::string_view call) {
    checked(m, object, kind, call);
    // The record's kind says which type the model made the object as.
    return const_cast<T&>(static_cast<const T&>(*object));
}

// Nanoseconds of qtx_common::clock::monotonic_now(); call without the lock (a test's clock
// may do anything).
dispatch_time_t monotonic_ns();
// Whether the caller is the process's initial thread.
bool on_main_thread();

// Whether a test made this call fail now.
bool should_fail(Model& m, testing::Call call);

void reset_objects(Model& m);
void reset_displays(Model& m);
void reset_events(Model& m);
void reset_input(Model& m);
void reset_dispatch(Model& m);

}  // namespace detail
}  // namespace mac_platform
