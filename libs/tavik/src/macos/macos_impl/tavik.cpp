#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "keycodes.hpp"
#include "mac_platform/objc.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"
#include "tavik/macos/macos_impl.hpp"

namespace tavik::macos::macos_impl {

using namespace mac_platform;

namespace {

constexpr const char* kTarget = "tavik::macos::macos_impl";

// An exception nobody catches ends the process.
[[noreturn]] void uncaught(const ObjcException& exception) {
    const std::string text =
        "Uncaught exception " + exception.reason().value_or(std::string("nil"));
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

// The system's double-click interval in seconds; 0 without the class NSEvent.
double query_double_click_interval() {
    ObjcClass event_class = objc_getClass("NSEvent");
    if (!event_class) return 0;
    try {
        return objc_msgSend(event_class, sel_registerName("doubleClickInterval"));
    } catch (const ObjcException& exception) {
        uncaught(exception);
    }
}

constinit qtx_common::process_state::Global<SharedTavik> g_tavik;

}  // namespace

Tavik Tavik::create() {
    std::uint32_t interval_ms = 500;
    const double seconds = query_double_click_interval();
    if (seconds > 0) {  // NaN is not
        const double ms = seconds * 1000;
        interval_ms = ms >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(ms);
        LOG_INFO(kTarget, "double click interval: {}ms", interval_ms);
    }
    Tavik tavik(CGEventSourceCreate(kCGEventSourceStateCombinedSessionState));
    tavik.double_click_interval_ms = interval_ms;
    return tavik;
}

Tavik::Tavik(Tavik&& other) noexcept
    : last_click_time(other.last_click_time),
      keyboard_map_cache(std::move(other.keyboard_map_cache)),
      click_count(other.click_count),
      flags(other.flags),
      double_click_interval_ms(other.double_click_interval_ms),
      keep_event_flags(other.keep_event_flags),
      event_source_(std::exchange(other.event_source_, nullptr)) {}

Tavik& Tavik::operator=(Tavik&& other) noexcept {
    if (this != &other) {
        if (event_source_) CFRelease(event_source_);
        last_click_time = other.last_click_time;
        keyboard_map_cache = std::move(other.keyboard_map_cache);
        click_count = other.click_count;
        flags = other.flags;
        double_click_interval_ms = other.double_click_interval_ms;
        keep_event_flags = other.keep_event_flags;
        event_source_ = std::exchange(other.event_source_, nullptr);
    }
    return *this;
}

Tavik::~Tavik() {
    if (event_source_) CFRelease(event_source_);
}

SharedTavik& TAVIK() {
    return g_tavik.get();
}

std::uint16_t keycode_of_key(Tavik& tavik, const TavikKey& key) {
    switch (key.kind()) {
        case TavikKey::Layout:
            return keycode_for_char(tavik, key.character());
        case TavikKey::Raw:
            return key.code();
        default:
            return named_keycode(key.index());
    }
}

void post_event(CGEventFlags flags, bool keep_event_flags, CGEventRef event,
                std::uint16_t keycode) {
    // F11 with no modifiers keeps the flags the system gave it.
    if (!keep_event_flags && !(keycode == 103 && flags == 0)) CGEventSetFlags(event, flags);
    CGEventSetIntegerValueField(event, kCGEventSourceUserData, INJECTED_EVENT_MARK);
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
}

}  // namespace tavik::macos::macos_impl
