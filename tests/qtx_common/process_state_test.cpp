#include "qtx_common/process_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ps = qtx_common::process_state;

struct Counter {
    std::mutex lock;
    int value = 0;
};

std::atomic<int> g_builds{0};

Counter counted_counter() {
    ++g_builds;
    return {};
}

constinit ps::Global<Counter> g_counter{counted_counter};
constinit ps::Global<Counter> g_kept{ps::Reset::never};

Counter& COUNTER() {
    return g_counter.get();
}

TEST(ProcessState, BuiltOnceOnFirstUse) {
    ps::testing::reset_all();
    const int before = g_builds.load();
    Counter& first = COUNTER();
    EXPECT_EQ(&COUNTER(), &first);
    EXPECT_EQ(g_builds.load(), before + 1);
}

TEST(ProcessState, ConcurrentFirstUsersShareOneObject) {
    ps::testing::reset_all();
    const int before = g_builds.load();
    std::vector<Counter*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &COUNTER(); });
    for (auto& t : threads)
        t.join();
    for (Counter* c : seen)
        EXPECT_EQ(c, seen.front());
    EXPECT_EQ(g_builds.load(), before + 1);
}

TEST(ProcessState, ResetReplacesAndKeepsTheOldObjectAlive) {
    Counter& old = COUNTER();
    old.value = 7;
    ps::testing::reset_all();
    Counter& fresh = COUNTER();
    EXPECT_NE(&fresh, &old);
    EXPECT_EQ(fresh.value, 0);
    // A thread that still holds the old object keeps a working one.
    std::thread([&old] {
        std::lock_guard guard(old.lock);
        ++old.value;
    }).join();
    EXPECT_EQ(old.value, 8);
}

TEST(ProcessState, StateKeptAcrossResetsStays) {
    Counter& kept = g_kept.get();
    kept.value = 3;
    ps::testing::reset_all();
    EXPECT_EQ(&g_kept.get(), &kept);
    EXPECT_EQ(g_kept.get().value, 3);
}

TEST(ProcessState, ResetBuildsNothing) {
    COUNTER();
    const int before = g_builds.load();
    ps::testing::reset_all();
    ps::testing::reset_all();
    EXPECT_EQ(g_builds.load(), before);
}

}  // namespace
