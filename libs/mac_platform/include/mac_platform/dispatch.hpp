// The main thread and its dispatch queue. The main thread is the process's initial thread;
// queued work runs, first in first out, only when that thread calls the pump (testing.hpp),
// never on the thread that queues it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace mac_platform {

struct NSThread {
    // Whether the caller is the process's initial thread (its thread id is the process id).
    static bool isMainThread();
};

struct DispatchQueue;
using dispatch_queue_t = DispatchQueue*;
using dispatch_function_t = void (*)(void*);
using dispatch_block_t = std::function<void()>;

// Nanoseconds on qtx_common::clock::monotonic_now(); the two values below are special.
using dispatch_time_t = std::uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t{0};
inline constexpr std::int64_t NSEC_PER_MSEC = 1'000'000;
inline constexpr std::int64_t NSEC_PER_SEC = 1'000'000'000;

// The one queue of the model; every call below takes it and ends the process on any other.
dispatch_queue_t dispatch_get_main_queue();
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);

// when (DISPATCH_TIME_NOW: the clock's now) plus delta nanoseconds, saturating; FOREVER
// stays FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Blocks until the main thread has run the block. Called on the main thread it would never
// return, so it ends the process there.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
// Queues the block once the monotonic clock reaches when, at a pump; FOREVER never does.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

// For a main thread that does not service its queue: takes the ready work that
// dispatch_async_f queued with this function and runs it now, oldest first; all other work
// stays queued, and work queued meanwhile waits. Main thread only, outside queued work (ends
// the process otherwise). Returns how many items ran.
std::size_t dispatch_run_queued_f(dispatch_queue_t queue, dispatch_function_t work);

}  // namespace mac_platform
