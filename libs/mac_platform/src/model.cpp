/*
 * Keeps the bookkeeping the platform calls share: which objects exist, who holds them, which calls
 * were made and which are to fail. Objects enter with a reference count that CFRetain and
 * CFRelease move, and a misuse ends the process instead of returning an error. The detail
 * functions that take a Model expect its lock to be held, while the CF and testing functions take
 * it themselves. The mutex is not recursive, so none of the latter may be called with the lock
 * held.
 */
#include "model.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "qtx_common/clock.hpp"
#include "qtx_common/process_state.hpp"

namespace mac_platform::detail {

namespace {

// Bounds only call_order; the counts in calls and total_calls go on past it.
constexpr std::size_t kKeptCalls = 10000;

// Threads blocked in dispatch_sync may outlive main, so the model is never destroyed; a
// test starts it again with testing::reset.
constinit qtx_common::process_state::Global<Model> g_model{qtx_common::process_state::Reset::never};

const char* kind_name(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::string:
            return "string";
        case ObjectKind::data:
            return "data";
        case ObjectKind::uuid:
            return "UUID";
        case ObjectKind::mach_port:
            return "event tap";
        case ObjectKind::run_loop_source:
            return "run-loop source";
        case ObjectKind::event:
            return "event";
        case ObjectKind::event_source:
            return "event source";
        case ObjectKind::input_source:
            return "input source";
        case ObjectKind::run_loop:
            return "run loop";
    }
    return "object";
}

}  // namespace

Model& model() {
    return g_model.get();
}

// Takes no lock, so it may be called with the model's lock held. abort runs no destructors and no
// atexit handlers.
void fatal(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("mac_platform: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

void count_call(Model& m, std::string_view name) {
    // The map's transparent comparison finds a string_view directly; a std::string key is built
    // only for the first call of a name.
    auto it = m.calls.find(name);
    if (it == m.calls.end()) it = m.calls.emplace(std::string(name), 0).first;
    ++it->second;
    ++m.total_calls;
    if (m.call_order.size() == kKeptCalls) m.call_order.pop_front();
    m.call_order.emplace_back(name);
}

ObjectRecord& checked(Model& m, CFTypeRef object, ObjectKind kind, std::string_view call) {
    // A string_view need not end in a null byte, so the name is printed with an explicit width.
    const int width = static_cast<int>(call.size());
    if (object == nullptr) fatal("%.*s: null %s", width, call.data(), kind_name(kind));
    auto it = m.objects.find(object);
    if (it == m.objects.end()) fatal("%.*s: not an object of the model", width, call.data());
    ObjectRecord& record = it->second;
    // Released objects keep their record, which is what tells a late use apart from a foreign
    // pointer.
    if (record.count == 0) {
        fatal("%.*s: %s used after its last release", width, call.data(), kind_name(record.kind));
    }
    if (record.kind != kind) {
        fatal("%.*s: a %s where a %s belongs", width, call.data(), kind_name(record.kind),
              kind_name(kind));
    }
    return record;
}

// Lowers base and count together, so the callers' share, count - base, stays the same. A property
// that a caller retained once goes from count 2, base 1 to count 1, base 0 and outlives its
// source.
void drop_internal(Model& m, CFTypeRef object) {
    auto it = m.objects.find(object);
    if (it == m.objects.end() || it->second.base == 0 || it->second.count == 0) {
        fatal("the model dropped a reference it does not hold");
    }
    --it->second.base;
    --it->second.count;
}

dispatch_time_t monotonic_ns() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        qtx_common::clock::monotonic_now().time_since_epoch());
    // dispatch_time_t is unsigned: a negative reading would wrap to a time far in the future, so
    // it becomes 0.
    return since_epoch.count() > 0 ? static_cast<dispatch_time_t>(since_epoch.count()) : 0;
}

bool on_main_thread() {
    // On Linux the initial thread's id equals the process id.
    return gettid() == getpid();
}

// Asking uses up the plan, so ask once per modelled call. With skip 1 and count 2, successive
// calls get false, true, true, then false.
bool should_fail(Model& m, testing::Call call) {
    auto it = m.failures.find(call);
    return it != m.failures.end() && it->second.next();
}

// Retires the objects instead of erasing them, because callers may still hold pointers from before
// the reset. Those can be used and released later without disturbing the new counts.
void reset_objects(Model& m) {
    for (auto& [object, record] : m.objects)
        record.retired = true;
    m.created.fill(0);
    m.released.fill(0);
    m.calls.clear();
    m.total_calls = 0;
    m.call_order.clear();
    m.failures.clear();
}

}  // namespace mac_platform::detail

namespace mac_platform {

void CFRelease(CFTypeRef object) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFRelease");
    if (object == nullptr) detail::fatal("CFRelease: null object");
    auto it = m.objects.find(object);
    if (it == m.objects.end()) detail::fatal("CFRelease: not an object of the model");
    detail::ObjectRecord& record = it->second;
    // Callers may give back only their own share. At count 1, base 1 the one reference left is the
    // model's, and at count 0, base 0 there is none, so both cases end here.
    if (record.count <= record.base) {
        detail::fatal("CFRelease: a %s released once more than it was retained",
                      detail::kind_name(record.kind));
    }
    --record.count;
    // Counts references given back, not objects: one that was retained once adds 2 here but 1 to
    // created.
    if (!record.retired) ++m.released[static_cast<std::size_t>(record.kind)];
    if (record.count == 0) {
        // With its last reference gone, the object gives up what it held. Its own record stays at
        // count 0.
        auto owned = m.owned.find(object);
        if (owned != m.owned.end()) {
            for (CFTypeRef held : owned->second)
                detail::drop_internal(m, held);
            m.owned.erase(owned);
        }
    }
}

CFTypeRef CFRetain(CFTypeRef object) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFRetain");
    if (object == nullptr) detail::fatal("CFRetain: null object");
    auto it = m.objects.find(object);
    if (it == m.objects.end()) detail::fatal("CFRetain: not an object of the model");
    if (it->second.count == 0) detail::fatal("CFRetain: object used after its last release");
    ++it->second.count;
    return object;
}

}  // namespace mac_platform

namespace mac_platform::testing {

// Replaces whatever is left of an earlier plan for the same call. Skip 2 and count 1 let two calls
// through and fail the third.
void fail(Call call, FailurePlan plan) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.failures[call] = {plan.skip, plan.count, kCGErrorFailure};
}

// Adds up only what callers hold: a source retained once counts 2, and its two properties, at
// count 1 and base 1, add 0.
std::size_t live_references() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    std::size_t live = 0;
    for (const auto& [object, record] : m.objects) {
        if (!record.retired) live += record.count - record.base;
    }
    return live;
}

std::size_t live_references(ObjectKind kind) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    std::size_t live = 0;
    for (const auto& [object, record] : m.objects) {
        if (!record.retired && record.kind == kind) live += record.count - record.base;
    }
    return live;
}

// Gives 0 for an unknown pointer as well as for a released object; retired objects still report
// their count.
std::size_t retain_count(CFTypeRef object) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    auto it = m.objects.find(object);
    return it == m.objects.end() ? 0 : it->second.count - it->second.base;
}

std::size_t created(ObjectKind kind) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.created[static_cast<std::size_t>(kind)];
}

std::size_t released(ObjectKind kind) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.released[static_cast<std::size_t>(kind)];
}

std::size_t call_count(std::string_view name) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    auto it = m.calls.find(name);
    return it == m.calls.end() ? 0 : it->second;
}

std::size_t total_calls() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.total_calls;
}

// Returns a copy, which can hold fewer entries than total_calls() because old names are dropped.
std::vector<std::string> calls() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return {m.call_order.begin(), m.call_order.end()};
}

// Clears only the call record; objects, failure plans and the created and released counts stay.
void clear_calls() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.calls.clear();
    m.total_calls = 0;
    m.call_order.clear();
}

}  // namespace mac_platform::testing
