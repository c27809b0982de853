// What tests use to drive and inspect the models: the pump of the main thread, the
// system-log capture, reference counts and platform-call counts, failure injection, and a
// reset for test isolation. Every hook may be called from any thread unless it says
// otherwise; none calls back into the caller while it holds the model's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mac_platform/core_foundation.hpp"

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

}  // namespace mac_platform::testing
