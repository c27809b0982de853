/*
 * Exercises a model of the main dispatch queue in which queued work waits until the test calls
 * pump on the main thread. Tests queue work or timers, move a virtual clock, pump, and then
 * compare what ran and in which order with the model's own counters. The queue, the timers, the
 * call counts and the clock are process-wide state, so the fixture resets them around every test.
 * Misuse ends the process, which the death tests check by its message.
 */
#include "mac_platform/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mac_platform/core_foundation.hpp"
#include "mac_platform/system_log.hpp"
#include "mac_platform/testing.hpp"
#include "qtx_common/clock.hpp"

namespace {

namespace mp = mac_platform;
namespace clock = qtx_common::clock;
using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs a death test's statement in a freshly started copy of the test
        // binary instead of a plain fork. That matters here because some of these statements start
        // threads of their own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        clock::testing::reset();
        mp::testing::reset();
    }
    void TearDown() override {
        mp::testing::reset();
        // The callback installed by set_monotonic_ms captures the fixture, so the clock has to let
        // go of it before the fixture is destroyed.
        clock::testing::reset();
    }

    // Virtual monotonic time in milliseconds.
    void set_monotonic_ms(std::int64_t ms) {
        // The time is stored before the callback is installed, so the first reading already sees
        // the new value.
        now_ms_ = ms;
        clock::testing::set_monotonic(
            [this] { return clock::MonotonicTime(std::chrono::milliseconds(now_ms_.load())); });
    }

    // Atomic because the clock callback reads it on whichever thread asks for the time.
    std::atomic<std::int64_t> now_ms_{0};
};

// Waits (bounded) until the main queue holds n ready items.
bool wait_queued(std::size_t n) {
    // Gives up after 5000 sleeps of at least 1 ms, so a thread that never queues its work fails
    // the test after some five seconds instead of hanging it.
    for (int i = 0; i < 5000 && mp::testing::queued() < n; ++i)
        std::this_thread::sleep_for(1ms);
    // Counts again after the loop, so the result tells a full queue from a timeout.
    return mp::testing::queued() >= n;
}

TEST_F(DispatchTest, TheMainThreadIsTheInitialThread) {
    EXPECT_TRUE(mp::NSThread::isMainThread());
    // Starts as true so that the false expected below can only have come from the thread.
    bool other = true;
    std::thread([&] { other = mp::NSThread::isMainThread(); }).join();
    EXPECT_FALSE(other);
}

TEST_F(DispatchTest, WorkRunsOnlyAtThePumpInOrderOnTheMainThread) {
    const auto queue = mp::dispatch_get_main_queue();
    std::vector<std::string> ran;
    std::vector<bool> on_main;
    // Needs no lock: the thread that queues "b" is joined at once, and the notes themselves are
    // made inside pump, on this thread.
    auto note = [&](std::string what) {
        ran.push_back(std::move(what));
        on_main.push_back(mp::NSThread::isMainThread());
    };
    mp::dispatch_async(queue, [&] {
        note("a");
        // Work queued by work runs in the same pump, after what was queued before it, and
        // the model's own calls work from inside (no lock is held).
        mp::dispatch_async(queue, [&] { note("d"); });
        mp::NSLog("from work %d", 1);
    });
    // Joining here fixes the place of "b" between "a" and "c".
    std::thread([&] { mp::dispatch_async(queue, [&] { note("b"); }); }).join();
    // The function form carries its state in the context pointer. It bypasses note, which is why
    // on_main ends with three entries for four pieces of work.
    mp::dispatch_async_f(queue, &ran, [](void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back("c");
    });
    EXPECT_TRUE(ran.empty());
    // Three, not four, because "d" is queued only once "a" runs; the pump below then counts it as
    // its fourth.
    EXPECT_EQ(mp::testing::queued(), 3U);

    EXPECT_EQ(mp::testing::pump(), 4U);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(mp::testing::queued(), 0U);
    EXPECT_EQ(mp::testing::pump(), 0U);
    EXPECT_EQ(mp::testing::system_log(), std::vector<std::string>{"from work 1"});
    // The three are "a", "b" and the nested "d"; the function form is counted under its own name.
    EXPECT_EQ(mp::testing::call_count("dispatch_async"), 3U);
    EXPECT_EQ(mp::testing::call_count("dispatch_async_f"), 1U);
}

TEST_F(DispatchTest, SyncFromAnotherThreadWaitsForThePumpAndKeepsTheOrder) {
    const auto queue = mp::dispatch_get_main_queue();
    std::vector<int> ran;
    std::mutex ran_lock;
    auto note = [&](int n) {
        std::lock_guard guard(ran_lock);
        ran.push_back(n);
    };
    mp::dispatch_async(queue, [&] { note(1); });
    std::atomic<bool> returned{false};
    std::atomic<bool> ran_on_main{false};
    // dispatch_sync blocks its caller until the main thread pumps, so it needs a thread of its own
    // here.
    std::thread caller([&] {
        mp::dispatch_sync(queue, [&] {
            ran_on_main = mp::NSThread::isMainThread();
            note(2);
        });
        // The block has run by the time dispatch_sync returns.
        std::lock_guard guard(ran_lock);
        // Tests for at least 2 because the pump may have run block 3 as well before this thread
        // gets the lock.
        returned = ran.size() >= 2;
    });
    // Block 3 may be queued only once the sync block is known to be in the queue; otherwise the
    // order 1, 2, 3 would depend on thread timing.
    ASSERT_TRUE(wait_queued(2));
    mp::dispatch_async(queue, [&] { note(3); });
    // Leaves the caller time to return too early, should dispatch_sync not wait for its block.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);

    // The pump must come before the join: the caller cannot finish until its block has run, so
    // joining first would deadlock.
    EXPECT_EQ(mp::testing::pump(), 3U);
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(DispatchTest, SyncOnTheMainThreadEndsTheProcess) {
    // Only the main thread pumps, so waiting there for its own queue could never end; the model
    // stops the process instead.
    EXPECT_DEATH(mp::dispatch_sync(mp::dispatch_get_main_queue(), [] {}),
                 "dispatch_sync: called on the main thread");
}

TEST_F(DispatchTest, ThePumpBelongsToTheMainThreadAlone) {
    EXPECT_DEATH(std::thread([] { mp::testing::pump(); }).join(), "pump: not on the main thread");
    EXPECT_DEATH(
        {
            mp::dispatch_async(mp::dispatch_get_main_queue(), [] { mp::testing::pump(); });
            mp::testing::pump();
        },
        "pump: called from work the pump runs");
}

// Global because note_first and note_second are plain functions whose context pointer is already
// taken by the label they record.
std::vector<std::string> g_ran;
void note_first(void* context) {
    g_ran.push_back(std::string("first ") + static_cast<const char*>(context));
}
void note_second(void* context) {
    g_ran.push_back(std::string("second ") + static_cast<const char*>(context));
}
// Queues more work for note_first while it is itself running as queued work, to show that such
// work is not picked up by the call in progress.
void queue_first_from_work(void*) {
    mp::dispatch_async_f(mp::dispatch_get_main_queue(), const_cast<char*>("late"), note_first);
    g_ran.push_back("queued late");
}

TEST_F(DispatchTest, RunningQueuedWorkOfOneFunctionLeavesTheRestQueued) {
    g_ran.clear();
    const auto queue = mp::dispatch_get_main_queue();
    char a[] = "a", b[] = "b", c[] = "c";
    mp::dispatch_async_f(queue, a, note_first);
    mp::dispatch_async(queue, [] { g_ran.push_back("block"); });
    mp::dispatch_async_f(queue, b, note_second);
    mp::dispatch_async_f(queue, c, note_first);
    mp::dispatch_async_f(queue, nullptr, queue_first_from_work);
    // Already due, yet a timer and not queued work, so it is missing from the queued counts below
    // and runs last in the pump.
    mp::dispatch_after(mp::DISPATCH_TIME_NOW, queue, [] { g_ran.push_back("timer"); });

    // Picks entries by function, passing over the block and "b" that lie between "a" and "c". Five
    // entries were queued, so three remain.
    EXPECT_EQ(mp::dispatch_run_queued_f(queue, note_first), 2u);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"first a", "first c"}));
    EXPECT_EQ(mp::testing::queued(), 3u);
    EXPECT_EQ(mp::dispatch_run_queued_f(queue, note_first), 0u);

    // Work queued by what it runs waits too.
    EXPECT_EQ(mp::dispatch_run_queued_f(queue, queue_first_from_work), 1u);
    // Still three: queue_first_from_work has left the queue and "late" has joined it at the end.
    EXPECT_EQ(mp::testing::queued(), 3u);
    g_ran.clear();
    mp::testing::pump();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"block", "second b", "first late", "timer"}));
}

TEST_F(DispatchTest, RunningQueuedWorkBelongsToTheMainThreadOutsideQueuedWork) {
    const auto queue = mp::dispatch_get_main_queue();
    EXPECT_DEATH(std::thread([queue] { mp::dispatch_run_queued_f(queue, note_first); }).join(),
                 "dispatch_run_queued_f: not on the main thread");
    EXPECT_DEATH(
        {
            mp::dispatch_async(queue, [queue] { mp::dispatch_run_queued_f(queue, note_first); });
            mp::testing::pump();
        },
        "dispatch_run_queued_f: called from queued work");
}

TEST_F(DispatchTest, AfterRunsOnVirtualTimeInTheOrderOfItsDeadlines) {
    set_monotonic_ms(10'000);
    const auto queue = mp::dispatch_get_main_queue();
    std::vector<std::string> ran;
    // The clock stands still while the timers are set, so a deadline based on this value equals
    // one based on DISPATCH_TIME_NOW: both "200" timers fall due at 10'200 ms, and the one set
    // first runs first.
    const auto now = mp::dispatch_time(mp::DISPATCH_TIME_NOW, 0);
    mp::dispatch_after(mp::dispatch_time(mp::DISPATCH_TIME_NOW, 200 * mp::NSEC_PER_MSEC), queue,
                       [&] { ran.push_back("200 first"); });
    mp::dispatch_after(mp::dispatch_time(now, 100 * mp::NSEC_PER_MSEC), queue,
                       [&] { ran.push_back("100"); });
    mp::dispatch_after(mp::dispatch_time(now, 200 * mp::NSEC_PER_MSEC), queue,
                       [&] { ran.push_back("200 second"); });
    mp::dispatch_after(mp::DISPATCH_TIME_FOREVER, queue, [&] { ran.push_back("never"); });
    // Four calls but three timers, because one with DISPATCH_TIME_FOREVER is not scheduled at all.
    EXPECT_EQ(mp::testing::scheduled(), 3U);

    // One millisecond short of the 10'100 ms deadline nothing runs; at exactly that time the timer
    // is due.
    set_monotonic_ms(10'099);
    EXPECT_EQ(mp::testing::pump(), 0U);
    set_monotonic_ms(10'100);
    EXPECT_EQ(mp::testing::pump(), 1U);
    EXPECT_EQ(ran, std::vector<std::string>{"100"});

    // Work already queued runs before timers that come due at this pump.
    mp::dispatch_async(queue, [&] { ran.push_back("async"); });
    set_monotonic_ms(20'000);
    EXPECT_EQ(mp::testing::pump(), 3U);
    EXPECT_EQ(ran, (std::vector<std::string>{"100", "async", "200 first", "200 second"}));
    EXPECT_EQ(mp::testing::scheduled(), 0U);
}

TEST_F(DispatchTest, WorkThatSchedulesItselfRunsOncePerDeadline) {
    // The shape of a monitor that ticks every 200 ms: each pump runs the ticks that are due.
    set_monotonic_ms(0);
    const auto queue = mp::dispatch_get_main_queue();
    int ticks = 0;
    // Captures itself by reference in order to schedule itself again, so it must outlive the pumps
    // below.
    std::function<void()> tick = [&] {
        ++ticks;
        mp::dispatch_after(mp::dispatch_time(mp::DISPATCH_TIME_NOW, 200 * mp::NSEC_PER_MSEC), queue,
                           tick);
    };
    mp::dispatch_after(mp::dispatch_time(mp::DISPATCH_TIME_NOW, 200 * mp::NSEC_PER_MSEC), queue,
                       tick);
    // Ticks fall due at 200, 400, 600, 800 and 1000 ms, which makes five. The pumps at odd
    // hundreds find nothing due.
    for (std::int64_t t = 0; t <= 1000; t += 100) {
        set_monotonic_ms(t);
        mp::testing::pump();
    }
    EXPECT_EQ(ticks, 5);
    // The timer left over, due at 1200 ms, refers to locals of this test; the reset in TearDown
    // drops it before it can run.
    EXPECT_EQ(mp::testing::scheduled(), 1U);
}

TEST_F(DispatchTest, DispatchTimeAddsAndSaturates) {
    set_monotonic_ms(5'000);
    constexpr mp::dispatch_time_t kFiveSeconds = 5'000'000'000;
    struct Case {
        mp::dispatch_time_t when;
        std::int64_t delta;
        mp::dispatch_time_t expected;
    };
    // With the clock at 5 s, subtracting 6 s would go below zero and gives 0. A plain value such
    // as 7 is taken as an absolute time, so 7 plus 3 is 10 whatever the clock says. Sums that grow
    // too large stop one short of DISPATCH_TIME_FOREVER, so a finite deadline never turns into
    // "never", while forever itself stays unchanged by any delta.
    const Case cases[] = {
        {mp::DISPATCH_TIME_NOW, 0, kFiveSeconds},
        {mp::DISPATCH_TIME_NOW, 200'000'000, kFiveSeconds + 200'000'000},
        {mp::DISPATCH_TIME_NOW, -1'000'000'000, kFiveSeconds - 1'000'000'000},
        {mp::DISPATCH_TIME_NOW, -6'000'000'000, 0},
        {mp::DISPATCH_TIME_NOW, INT64_MIN, 0},
        {7, 3, 10},
        {mp::DISPATCH_TIME_FOREVER - 10, INT64_MAX, mp::DISPATCH_TIME_FOREVER - 1},
        {mp::DISPATCH_TIME_FOREVER, -5, mp::DISPATCH_TIME_FOREVER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mp::dispatch_time(c.when, c.delta), c.expected)
            << "when " << c.when << " delta " << c.delta;
    }
}

TEST_F(DispatchTest, AbsoluteTimeCountsSecondsSince2001OnTheSystemClock) {
    struct Case {
        std::chrono::milliseconds unix_time;
        double expected;
    };
    // The start of 2001 in UTC is 978'307'200 s in Unix time, and the result is the difference:
    // 1'767'225'600.25 less that gives 788'918'400.25. Earlier times come out negative.
    const Case cases[] = {
        {978'307'200'000ms, 0.0},
        {978'307'201'500ms, 1.5},
        {0ms, -978'307'200.0},
        {1'767'225'600'250ms, 788'918'400.25},
    };
    for (const auto& c : cases) {
        clock::testing::set_system([&] { return clock::SystemTime(c.unix_time); });
        EXPECT_DOUBLE_EQ(mp::CFAbsoluteTimeGetCurrent(), c.expected) << c.unix_time.count();
    }
}

TEST_F(DispatchTest, MainQueueRetainsAreCounted) {
    const auto queue = mp::dispatch_get_main_queue();
    mp::dispatch_retain(queue);
    mp::dispatch_retain(queue);
    mp::dispatch_release(queue);
    EXPECT_EQ(mp::testing::main_queue_retains(), 1);
    mp::dispatch_release(queue);
    // Two retains have been matched by two releases, so a third has nothing left to give back and
    // ends the process.
    EXPECT_DEATH(mp::dispatch_release(queue), "main queue was not retained");
}

TEST_F(DispatchTest, ResetDropsQueuedWorkButNotWhatAThreadWaitsFor) {
    set_monotonic_ms(0);
    const auto queue = mp::dispatch_get_main_queue();
    std::vector<std::string> ran;
    mp::dispatch_async(queue, [&] { ran.push_back("async"); });
    // Due 1 ns from now, and the virtual clock does not move by itself, so it stays a timer and is
    // not among the two queued items awaited below.
    mp::dispatch_after(mp::dispatch_time(mp::DISPATCH_TIME_NOW, 1), queue,
                       [&] { ran.push_back("after"); });
    std::thread caller([&] { mp::dispatch_sync(queue, [&] { ran.push_back("sync"); }); });
    ASSERT_TRUE(wait_queued(2));
    mp::testing::reset();
    // The entry that survives is the sync block; dropping it would leave the caller blocked
    // forever.
    EXPECT_EQ(mp::testing::queued(), 1U);
    EXPECT_EQ(mp::testing::scheduled(), 0U);
    // Moves past the 1 ns deadline, so a timer that had survived the reset would run in this pump
    // and show up in the result.
    set_monotonic_ms(10);
    EXPECT_EQ(mp::testing::pump(), 1U);
    caller.join();
    EXPECT_EQ(ran, std::vector<std::string>{"sync"});
}

}  // namespace
