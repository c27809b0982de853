// The macOS keyboard simulator: key codes of keys and characters, and the posting of
// keyboard events marked as injected.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mac_platform/events.hpp"
#include "mac_platform/input_sources.hpp"
#include "qtx_common/clock.hpp"
#include "tavik/key.hpp"

namespace tavik::macos::macos_impl {

// A key code of 0xFFFF means there is none.
inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;
// Written into the source user-data field of every posted event; the privacy mode's event
// tap lets such events through.
inline constexpr std::int64_t INJECTED_EVENT_MARK = 100;

using CharMap = std::unordered_map<char32_t, std::uint16_t>;

class Tavik {
public:
    // Asks the system for its double-click interval and creates the event source.
    static Tavik create();

    Tavik(Tavik&& other) noexcept;
    Tavik& operator=(Tavik&& other) noexcept;
    Tavik(const Tavik&) = delete;
    Tavik& operator=(const Tavik&) = delete;
    ~Tavik();

    // Null when the source could not be created: nothing that needs one is posted then.
    mac_platform::CGEventSourceRef event_source() const { return event_source_; }

    std::optional<qtx_common::clock::MonotonicTime> last_click_time;
    // Input-source id -> its character map, built on first need and kept.
    std::unordered_map<std::string, CharMap> keyboard_map_cache;
    std::uint32_t click_count = 1;
    mac_platform::CGEventFlags flags = 0;  // stamped on every posted event
    std::uint32_t double_click_interval_ms = 500;
    bool keep_event_flags = false;

private:
    explicit Tavik(mac_platform::CGEventSourceRef source) : event_source_(source) {}
    mac_platform::CGEventSourceRef event_source_ = nullptr;
};

// The process-wide simulator: every use takes its lock.
struct SharedTavik {
    SharedTavik() : tavik(Tavik::create()) {}
    std::mutex lock;
    Tavik tavik;
};
SharedTavik& TAVIK();

// The key code of a key; kNoKeyCode for none. Layout keys ask the current layout.
std::uint16_t keycode_of_key(Tavik& tavik, const TavikKey& key);
// The key code that types c on the current layout, else on the US-ANSI keyboard.
std::uint16_t keycode_for_char(Tavik& tavik, char32_t c);
// Character -> the last of the codes 0 to 127 that types it on the layout.
CharMap create_keyboard_map(const mac_platform::UCKeyboardLayout* layout,
                            const std::string& input_source_id);
// Marks a parameter whose reference the callee takes over, for clang's reference checks.
#if defined(__clang__)
#define TAVIK_CF_CONSUMED __attribute__((cf_consumed))
#else
#define TAVIK_CF_CONSUMED
#endif

// Stamps the flags (unless kept) and the injection mark, posts the event at the HID
// location and releases it: the caller's reference goes with it.
void post_event(mac_platform::CGEventFlags flags, bool keep_event_flags,
                TAVIK_CF_CONSUMED mac_platform::CGEventRef event, std::uint16_t keycode);

}  // namespace tavik::macos::macos_impl
