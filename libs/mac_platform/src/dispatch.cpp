/*
 * Models the main queue as a list of ready work and a list of timers, both kept in the shared
 * model under its lock. The async and sync calls append to the ready work, and dispatch_after adds
 * a timer. The pump, on the main thread, moves due timers over and runs items one at a time with
 * the lock released, so work can call back into the model. A dispatch_sync caller sleeps until its
 * item has run, so the main thread has to pump meanwhile. One pumping flag covers both functions
 * that run work and makes nesting them fatal.
 */
#include "mac_platform/dispatch.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "mac_platform/testing.hpp"
#include "model.hpp"

namespace mac_platform {

namespace {

void check_queue(detail::Model& m, dispatch_queue_t queue, const char* call) {
    if (queue != &m.main_queue) detail::fatal("%s: not the main queue", call);
}

// Queued work does not throw: an exception out of it ends the process, as on the system.
void run(const std::function<void()>& work) noexcept {
    work();
}

// Due timers join the ready work in the order of their time, then of their scheduling.
void queue_due_timers(detail::Model& m, dispatch_time_t now) {
    // Timers still waiting stay in front and the due ones form the tail; a time equal to now is
    // due. With now at 100, timers for 150, 100 and 90 leave 150 waiting and queue 90, then 100.
    auto due = std::stable_partition(m.timers.begin(), m.timers.end(),
                                     [now](const detail::Timer& t) { return t.due > now; });
    std::sort(due, m.timers.end(), [](const detail::Timer& a, const detail::Timer& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    for (auto it = due; it != m.timers.end(); ++it)
        m.ready.push_back({std::move(it->run)});
    m.timers.erase(due, m.timers.end());
}

}  // namespace

bool NSThread::isMainThread() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "NSThread isMainThread");
    return detail::on_main_thread();
}

dispatch_queue_t dispatch_get_main_queue() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "dispatch_get_main_queue");
    return &m.main_queue;
}

void dispatch_retain(dispatch_queue_t queue) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "dispatch_retain");
    check_queue(m, queue, "dispatch_retain");
    ++m.queue_retains;
}

void dispatch_release(dispatch_queue_t queue) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "dispatch_release");
    check_queue(m, queue, "dispatch_release");
    // An unmatched release ends the process, so the count never goes below zero.
    if (m.queue_retains == 0) detail::fatal("dispatch_release: the main queue was not retained");
    --m.queue_retains;
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    const dispatch_time_t base = when == DISPATCH_TIME_NOW ? detail::monotonic_ns() : when;
    auto& m = detail::model();
    {
        std::lock_guard guard(m.lock);
        detail::count_call(m, "dispatch_time");
    }
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    if (delta >= 0) {
        const auto forward = static_cast<dispatch_time_t>(delta);
        // Compared by subtraction so that the sum cannot wrap. A result too large stops one short
        // of DISPATCH_TIME_FOREVER, because dispatch_after drops work set for that value.
        return forward >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER - 1 : base + forward;
    }
    // Negating the smallest 64-bit value would overflow, so its magnitude, 2 to the 63rd, is
    // written out.
    const dispatch_time_t back = delta == std::numeric_limits<std::int64_t>::min()
                                     ? dispatch_time_t{1} << 63
                                     : static_cast<dispatch_time_t>(-delta);
    // Stops at 0 instead of wrapping into the far future: from base 100, a delta of -30 gives 70
    // and -200 gives 0.
    return back >= base ? 0 : base - back;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "dispatch_async");
    check_queue(m, queue, "dispatch_async");
    if (!block) detail::fatal("dispatch_async: empty block");
    m.ready.push_back({std::move(block)});
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "dispatch_async_f");
    check_queue(m, queue, "dispatch_async_f");
    if (work == nullptr) detail::fatal("dispatch_async_f: null function");
    // The function is stored beside the closure because closures cannot be compared;
    // dispatch_run_queued_f finds the item by it.
    m.ready.push_back({[context, work] { work(context); }, false, work});
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
    struct Waiter {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
    };
    // Shared with the queued item, since the main thread may still be unlocking or notifying when
    // the woken caller returns and drops its own reference.
    auto waiter = std::make_shared<Waiter>();
    auto& m = detail::model();
    {
        std::lock_guard guard(m.lock);
        detail::count_call(m, "dispatch_sync");
        check_queue(m, queue, "dispatch_sync");
        if (!block) detail::fatal("dispatch_sync: empty block");
        if (detail::on_main_thread()) {
            detail::fatal("dispatch_sync: called on the main thread, it would wait for itself");
        }
        // The trailing true marks the item as awaited, which keeps it through a reset.
        m.ready.push_back({[block = std::move(block), waiter] {
                               block();
                               std::lock_guard done_guard(waiter->lock);
                               waiter->done = true;
                               waiter->done_changed.notify_all();
                           },
                           true});
    }
    // The model's lock is already released here; holding it would keep the pump from ever taking
    // the item. The done flag covers work that finished before this wait began.
    std::unique_lock done_guard(waiter->lock);
    waiter->done_changed.wait(done_guard, [&] { return waiter->done; });
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "dispatch_after");
    check_queue(m, queue, "dispatch_after");
    if (!block) detail::fatal("dispatch_after: empty block");
    // Such work is dropped at once: it never runs and scheduled() does not count it.
    if (when == DISPATCH_TIME_FOREVER) return;
    m.timers.push_back({when, m.next_timer_order++, std::move(block)});
}

// Runs just the queued items made by dispatch_async_f with this function, in their queue order,
// and leaves the rest in place. Blocks carry no function and so never match, and a null function
// matches nothing. Timers are not looked at, and matching work queued during the run waits for a
// later call.
std::size_t dispatch_run_queued_f(dispatch_queue_t queue, dispatch_function_t work) {
    auto& m = detail::model();
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard guard(m.lock);
        detail::count_call(m, "dispatch_run_queued_f");
        check_queue(m, queue, "dispatch_run_queued_f");
        if (!detail::on_main_thread())
            detail::fatal("dispatch_run_queued_f: not on the main thread");
        if (m.pumping) detail::fatal("dispatch_run_queued_f: called from queued work");
        for (auto it = m.ready.begin(); it != m.ready.end();) {
            if (work != nullptr && it->function == work) {
                taken.push_back(std::move(it->run));
                it = m.ready.erase(it);
            } else {
                ++it;
            }
        }
        // Set under the same lock as the taking, then held while the items run unlocked, so a pump
        // or a second call from inside them is fatal.
        m.pumping = true;
    }
    for (const auto& item : taken)
        run(item);
    std::lock_guard guard(m.lock);
    m.pumping = false;
    return taken.size();
}

namespace detail {

void reset_dispatch(Model& m) {
    // Awaited items stay, because a thread blocked in dispatch_sync would otherwise never wake.
    std::erase_if(m.ready, [](const WorkItem& item) { return !item.awaited; });
    m.timers.clear();
    m.next_timer_order = 0;
    m.queue_retains = 0;
}

}  // namespace detail

namespace testing {

std::size_t pump() {
    auto& m = detail::model();
    if (!detail::on_main_thread()) detail::fatal("pump: not on the main thread");
    {
        std::lock_guard guard(m.lock);
        if (m.pumping) detail::fatal("pump: called from work the pump runs");
        m.pumping = true;
    }
    std::size_t ran = 0;
    // The clock is read again for every item, so a timer that comes due while work runs joins this
    // same pump, behind what is already queued.
    for (;;) {
        // The clock first: a test's clock runs without the model's lock.
        const dispatch_time_t now = detail::monotonic_ns();
        std::function<void()> work;
        {
            std::lock_guard guard(m.lock);
            queue_due_timers(m, now);
            if (m.ready.empty()) {
                // Cleared under the lock that saw the queue empty; work added later waits for the
                // next pump.
                m.pumping = false;
                return ran;
            }
            // Taken off the queue before it runs, so the work itself may queue more or reset the
            // model.
            work = std::move(m.ready.front().run);
            m.ready.pop_front();
        }
        run(work);
        ++ran;
    }
}

std::size_t queued() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.ready.size();
}

std::size_t scheduled() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    // A timer whose time has come still counts here, not in queued(), until a pump moves it.
    return m.timers.size();
}

std::int64_t main_queue_retains() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.queue_retains;
}

}  // namespace testing

}  // namespace mac_platform
