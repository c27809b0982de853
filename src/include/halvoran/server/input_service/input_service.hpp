// Releases keys held through input injection: those held six minutes, or at exit all.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "event_synth/event.hpp"
#include "halvoran/server/input_service/pressed_key.hpp"
#include "mac_platform/events.hpp"
#include "tavik/key.hpp"

namespace libhalvoran::server::input_service {

// A key held this long without its release is released.
inline constexpr std::int64_t kKeyDownTimeoutMs = 360000;

// Control-key number -> key, the 75 numbers of the injection side.
using ControlKeyMap = std::unordered_map<std::int32_t, tavik::TavikKey>;
const ControlKeyMap& KEY_MAP();

// Where and from which source raw-key releases are posted; empty unless someone sets it.
struct EventPostTarget {
    mac_platform::CGEventTapLocation location;
    mac_platform::CGEventSourceRef source;  // owned: one reference
};
struct EventPostTargetSlot {
    std::mutex lock;
    std::optional<EventPostTarget> target;
};
EventPostTargetSlot& EVENT_POST_TARGET();

// Set by fix_key_down_timeout_at_exit, so it runs once.
std::atomic<bool>& KEY_RELEASE_AT_EXIT_FLAG();

// Queues on the main queue the release of every key held 360000 ms or longer, or of every
// key at exit. A key stays in KEYS_DOWN until its release is posted and is not queued twice.
void fix_key_down_timeout(bool at_exit);
// Once per process: releases every held key.
void fix_key_down_timeout_at_exit();
// One queued release; owns the boxed PressedKey. Also callable directly on the main thread.
void release_key_on_main_queue(void* boxed_key);
// Builds and posts an event at EVENT_POST_TARGET; nothing without a target.
void simulate_event(const event_synth::SimEventType& event);

}  // namespace libhalvoran::server::input_service
