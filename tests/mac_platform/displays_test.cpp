/*
 * Exercises a model of the displays of a Mac: the online list, UUID objects with reference counts,
 * gamma tables and reconfiguration callbacks. Tests arrange displays and planned failures through
 * the testing namespace, call the CoreGraphics and CoreFoundation style functions as a client
 * would, and then check both the results and the model's counters. That state is process-wide, so
 * the fixture resets it around every test. The callback tests also use threads and a shared lock,
 * because callbacks run on the thread that makes the change.
 */
#include "mac_platform/displays.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mac_platform/core_foundation.hpp"
#include "mac_platform/testing.hpp"

namespace {

namespace mp = mac_platform;
namespace mpt = mac_platform::testing;
using namespace std::chrono_literals;

// The reset on both sides keeps displays, planned failures and reference counts of one test out of
// the next. The death tests use the threadsafe style, which runs the statement in a fresh copy of
// the binary.
class DisplaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        mpt::reset();
    }
    void TearDown() override { mpt::reset(); }
};

// Asks twice: a call with no room reports how many displays are online, and the second call fills
// a list of that size. The final resize drops unused entries should the second count be smaller.
// It uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<mp::CGDirectDisplayID> online() {
    std::uint32_t count = 0;
    EXPECT_EQ(mp::CGGetOnlineDisplayList(0, nullptr, &count), mp::kCGErrorSuccess);
    std::vector<mp::CGDirectDisplayID> ids(count);
    EXPECT_EQ(mp::CGGetOnlineDisplayList(count, ids.data(), &count), mp::kCGErrorSuccess);
    ids.resize(count);
    return ids;
}

// The way the privacy mode reads a UUID: empty on any failure, every reference released.
std::string uuid_text(mp::CGDirectDisplayID id, mp::CFIndex buffer_size = 128) {
    mp::CFUUIDRef uuid = mp::CGDisplayCreateUUIDFromDisplayID(id);
    if (uuid == nullptr) return {};
    mp::CFStringRef string = mp::CFUUIDCreateString(mp::kCFAllocatorDefault, uuid);
    // The string is an object of its own, so the UUID can go at once. Releasing it before the null
    // check covers the path where no string was made.
    mp::CFRelease(uuid);
    if (string == nullptr) return {};
    // Filled with a visible character so that a conversion that wrote nothing could not pass for
    // an empty text.
    std::vector<char> buffer(static_cast<std::size_t>(buffer_size), 'x');
    const bool ok =
        mp::CFStringGetCString(string, buffer.data(), buffer_size, mp::kCFStringEncodingUTF8);
    mp::CFRelease(string);
    // After a failed conversion the buffer may hold no terminator, so it is not read as a string.
    return ok ? std::string(buffer.data()) : std::string();
}

TEST_F(DisplaysTest, OnlineDisplaysInTheOrderTheyCameOnline) {
    mpt::add_display({.id = 7, .uuid = "U7"});
    mpt::add_display({.id = 3, .uuid = "U3"});
    mpt::add_display({.id = 9});
    EXPECT_EQ(online(), (std::vector<mp::CGDirectDisplayID>{7, 3, 9}));

    std::uint32_t count = 0;
    mp::CGDirectDisplayID first[2] = {};
    EXPECT_EQ(mp::CGGetOnlineDisplayList(2, first, &count), mp::kCGErrorSuccess);
    // With room for two of the three displays, the count is the number stored and not the number
    // online.
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(first[1], 3U);

    mpt::detach_display(7);
    EXPECT_EQ(online(), (std::vector<mp::CGDirectDisplayID>{3, 9}));
    EXPECT_EQ(mp::CGDisplayGammaTableCapacity(7), 0U);
    // A display that comes back goes to the end of the list and does not return to its old first
    // place.
    mpt::attach_display(7);
    EXPECT_EQ(online(), (std::vector<mp::CGDirectDisplayID>{3, 9, 7}));

    // The planned failure is used up by one call, so the same call succeeds right after it. A
    // missing count pointer is an error of its own.
    mpt::fail(mpt::Call::CGGetOnlineDisplayList);
    EXPECT_EQ(mp::CGGetOnlineDisplayList(0, nullptr, &count), mp::kCGErrorFailure);
    EXPECT_EQ(mp::CGGetOnlineDisplayList(0, nullptr, &count), mp::kCGErrorSuccess);
    EXPECT_EQ(mp::CGGetOnlineDisplayList(0, nullptr, nullptr), mp::kCGErrorIllegalArgument);
}

TEST_F(DisplaysTest, UuidTextAndEveryWayToLoseIt) {
    const std::string uuid = "1E2D3C4B-5A69-7887-96A5-B4C3D2E1F001";
    struct Case {
        const char* name;
        std::optional<mpt::Call> failing;
        std::optional<std::string> display_uuid;
        mp::CFIndex buffer_size;
        std::string expected;
    };
    // The UUID text has 36 characters, so it needs 37 bytes with its terminator; a buffer of 36
    // yields nothing rather than a cut text. The last three cases break one step of the chain in
    // turn, and each must still release what the earlier steps created.
    const Case cases[] = {
        {"read", std::nullopt, uuid, 128, uuid},
        {"exactly fits with its NUL", std::nullopt, uuid, 37, uuid},
        {"one byte short", std::nullopt, uuid, 36, ""},
        {"display without UUID", std::nullopt, std::nullopt, 128, ""},
        {"no UUID object", mpt::Call::CGDisplayCreateUUIDFromDisplayID, uuid, 128, ""},
        {"no string", mpt::Call::CFUUIDCreateString, uuid, 128, ""},
        {"no conversion", mpt::Call::CFStringGetCString, uuid, 128, ""},
    };
    for (const auto& c : cases) {
        // Resetting for every case starts the reference counts from zero and lets display 5 be
        // added again with that case's UUID.
        mpt::reset();
        mpt::add_display({.id = 5, .uuid = c.display_uuid});
        if (c.failing) mpt::fail(*c.failing);
        EXPECT_EQ(uuid_text(5, c.buffer_size), c.expected) << c.name;
        EXPECT_EQ(mpt::live_references(), 0U) << c.name;
        EXPECT_EQ(mpt::created(mpt::ObjectKind::uuid), mpt::released(mpt::ObjectKind::uuid));
        EXPECT_EQ(mpt::created(mpt::ObjectKind::string), mpt::released(mpt::ObjectKind::string));
    }
    EXPECT_EQ(uuid_text(99), "");
}

TEST_F(DisplaysTest, StringsConvertOnlyToUtf8) {
    mpt::add_display({.id = 1, .uuid = "ABC"});
    mp::CFUUIDRef uuid = mp::CGDisplayCreateUUIDFromDisplayID(1);
    mp::CFStringRef string = mp::CFUUIDCreateString(mp::kCFAllocatorDefault, uuid);
    char buffer[8] = "keep";
    // A refused encoding must leave the buffer alone, so the old text has to be there afterwards.
    EXPECT_FALSE(mp::CFStringGetCString(string, buffer, sizeof buffer, 0x0600));
    EXPECT_STREQ(buffer, "keep");
    EXPECT_TRUE(mp::CFStringGetCString(string, buffer, sizeof buffer, mp::kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "ABC");
    // The UUID and the string made from it are counted separately, one reference each.
    EXPECT_EQ(mpt::live_references(), 2U);
    mp::CFRelease(string);
    mp::CFRelease(uuid);
    EXPECT_EQ(mpt::live_references(), 0U);
}

TEST_F(DisplaysTest, ReferencesAreCheckedOneByOne) {
    mpt::add_display({.id = 1, .uuid = "ABC"});
    mp::CFUUIDRef uuid = mp::CGDisplayCreateUUIDFromDisplayID(1);
    // Creation gives the first reference and this adds a second, so it takes two releases to reach
    // zero.
    mp::CFRetain(uuid);
    EXPECT_EQ(mpt::retain_count(uuid), 2U);
    mp::CFRelease(uuid);
    mp::CFRelease(uuid);
    EXPECT_EQ(mpt::retain_count(uuid), 0U);
    // Counts releases and not objects: one UUID, released twice.
    EXPECT_EQ(mpt::released(mpt::ObjectKind::uuid), 2U);
    // The model still recognises an object whose count has reached zero, so it can name the
    // mistake: one release too many here, use after the last release below.
    EXPECT_DEATH(mp::CFRelease(uuid), "CFRelease: a UUID released once more than it was retained");
    EXPECT_DEATH(mp::CFUUIDCreateString(mp::kCFAllocatorDefault, uuid),
                 "CFUUIDCreateString: UUID used after its last release");
    EXPECT_DEATH(mp::CFRelease(nullptr), "CFRelease: null object");
    // The address of a local stands for a pointer that the model never handed out.
    int foreign = 0;
    EXPECT_DEATH(mp::CFRelease(reinterpret_cast<mp::CFTypeRef>(&foreign)),
                 "not an object of the model");

    // A reset forgets what was counted; an old object still answers without counting.
    mp::CFUUIDRef kept = mp::CGDisplayCreateUUIDFromDisplayID(1);
    mpt::reset();
    EXPECT_EQ(mpt::live_references(), 0U);
    mp::CFRelease(kept);
    EXPECT_EQ(mpt::released(mpt::ObjectKind::uuid), 0U);
}

TEST_F(DisplaysTest, GammaTablesReportTheirSampleCountAndComeBackBitIdentical) {
    // The table has 200 samples on a display with room for 256, so a reader must go by the
    // reported count and not by the capacity.
    const mpt::GammaTable original = mpt::ramp(200);
    mpt::add_display({.id = 2, .uuid = "U2", .capacity = 256, .table = original});
    ASSERT_EQ(mp::CGDisplayGammaTableCapacity(2), 256U);

    std::vector<float> r(256), g(256), b(256);
    std::uint32_t n = 0;
    ASSERT_EQ(mp::CGGetDisplayTransferByTable(2, 256, r.data(), g.data(), b.data(), &n),
              mp::kCGErrorSuccess);
    ASSERT_EQ(n, 200U);
    // Keeps the first n samples only; the other 56 places of the buffers are not part of the
    // table.
    const mpt::GammaTable saved{
        {r.begin(), r.begin() + n}, {g.begin(), g.begin() + n}, {b.begin(), b.begin() + n}};
    EXPECT_EQ(saved, original);

    const std::vector<float> zeros(256, 0.0F);
    ASSERT_EQ(mp::CGSetDisplayTransferByTable(2, 256, zeros.data(), zeros.data(), zeros.data()),
              mp::kCGErrorSuccess);
    // Loading 256 samples also changes the table's length, so the next read reports 256.
    EXPECT_EQ(mpt::gamma_table(2), (mpt::GammaTable{zeros, zeros, zeros}));
    ASSERT_EQ(mp::CGGetDisplayTransferByTable(2, 256, r.data(), g.data(), b.data(), &n),
              mp::kCGErrorSuccess);
    EXPECT_EQ(n, 256U);

    // Has to load with the saved count of 200: the length is part of the table, and with 256 the
    // result would not equal the original.
    ASSERT_EQ(mp::CGSetDisplayTransferByTable(2, 200, saved.red.data(), saved.green.data(),
                                              saved.blue.data()),
              mp::kCGErrorSuccess);
    EXPECT_EQ(mpt::gamma_table(2), original);
    // One load for the black table and one for the restore; reads are not counted.
    EXPECT_EQ(mpt::gamma_loads(2), 2U);

    // A smaller buffer gets that many samples.
    ASSERT_EQ(mp::CGGetDisplayTransferByTable(2, 10, r.data(), g.data(), b.data(), &n),
              mp::kCGErrorSuccess);
    EXPECT_EQ(n, 10U);
}

TEST_F(DisplaysTest, ReadsAndLoadsFailAsPlannedAndOutsideTheirRange) {
    mpt::add_display({.id = 1, .uuid = "U1", .capacity = 4});
    mpt::add_display({.id = 2, .uuid = "U2", .capacity = 0});
    // One buffer serves for all three channels since the values are not checked here. Its 8
    // entries cover the largest size passed, 5.
    std::vector<float> t(8, 0.5F);
    std::uint32_t n = 0;
    auto read = [&](mp::CGDirectDisplayID id) {
        return mp::CGGetDisplayTransferByTable(id, 4, t.data(), t.data(), t.data(), &n);
    };
    auto load = [&](mp::CGDirectDisplayID id, std::uint32_t size) {
        return mp::CGSetDisplayTransferByTable(id, size, t.data(), t.data(), t.data());
    };

    // Skip 1 and count 2 let the first read through, fail the second and third with the given
    // code, and let the fourth succeed again.
    mpt::fail_gamma_read(1, -7, {.skip = 1, .count = 2});
    EXPECT_EQ(read(1), mp::kCGErrorSuccess);
    EXPECT_EQ(read(1), -7);
    EXPECT_EQ(read(1), -7);
    EXPECT_EQ(read(1), mp::kCGErrorSuccess);

    mpt::fail_gamma_load(1, mp::kCGErrorFailure, {.count = mpt::kAlways});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(load(1, 4), mp::kCGErrorFailure);
    // A failed load is neither counted nor applied: the display still has the ramp it was given
    // for its capacity of 4.
    EXPECT_EQ(mpt::gamma_loads(1), 0U);
    EXPECT_EQ(mpt::gamma_table(1), mpt::ramp(4));
    // A count of zero withdraws the lasting failure planned above.
    mpt::fail_gamma_load(1, 0, {.count = 0});
    EXPECT_EQ(load(1, 4), mp::kCGErrorSuccess);

    // A load must have between 1 sample and the display's capacity. Display 2 has capacity 0, so
    // it refuses even one sample, yet reading it succeeds with zero samples.
    EXPECT_EQ(load(1, 5), mp::kCGErrorRangeCheck);
    EXPECT_EQ(load(1, 0), mp::kCGErrorRangeCheck);
    EXPECT_EQ(load(2, 1), mp::kCGErrorRangeCheck);
    EXPECT_EQ(read(2), mp::kCGErrorSuccess);
    EXPECT_EQ(n, 0U);
    // An id that was never added and one that has been detached get the same answer, illegal
    // argument.
    EXPECT_EQ(read(3), mp::kCGErrorIllegalArgument);
    EXPECT_EQ(load(3, 1), mp::kCGErrorIllegalArgument);
    mpt::detach_display(1);
    EXPECT_EQ(read(1), mp::kCGErrorIllegalArgument);
}

TEST_F(DisplaysTest, ColorSyncAndTheSystemPutTheProfileBack) {
    const mpt::GammaTable profile = mpt::ramp(3);
    // The starting table differs from the profile, so the check below can tell that the restore
    // brings back the profile and not the table the display began with.
    mpt::add_display({.id = 1, .capacity = 3, .table = mpt::ramp(2), .profile = profile});
    mpt::add_display({.id = 2, .capacity = 3});
    mpt::add_display({.id = 3, .capacity = 3});
    const std::vector<float> zeros(3, 0.0F);
    for (mp::CGDirectDisplayID id : {1U, 2U, 3U})
        mp::CGSetDisplayTransferByTable(id, 3, zeros.data(), zeros.data(), zeros.data());
    // Detached while its table is black, to show that the ColorSync restore reaches only displays
    // that are online.
    mpt::detach_display(3);

    mp::CGDisplayRestoreColorSyncSettings();
    EXPECT_EQ(mpt::colorsync_restores(), 1U);
    EXPECT_EQ(mpt::gamma_table(1), profile);
    EXPECT_EQ(mpt::gamma_table(2), mpt::ramp(3));
    EXPECT_EQ(mpt::gamma_table(3), (mpt::GammaTable{zeros, zeros, zeros}));

    // Works on a display that is offline and is not counted as a ColorSync restore, so the counter
    // stays at 1.
    mpt::system_restore_gamma(3);
    EXPECT_EQ(mpt::gamma_table(3), mpt::ramp(3));
    EXPECT_EQ(mpt::colorsync_restores(), 1U);
}

// Collects what callbacks report and is handed to them as user_info. The lock is there because a
// callback runs on whichever thread makes the change. The tests read the lines directly, since
// their changes are made on the test's own thread.
struct Heard {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard guard(lock);
        lines.push_back(std::move(line));
    }
};

void first_callback(mp::CGDirectDisplayID id, mp::CGDisplayChangeSummaryFlags flags,
                    void* user_info) {
    // The model's own calls work from a callback: it runs without the model's lock.
    const std::size_t displays = online().size();
    static_cast<Heard*>(user_info)->add("first " + std::to_string(id) + " " +
                                        std::to_string(flags) + " online " +
                                        std::to_string(displays));
}

void second_callback(mp::CGDirectDisplayID id, mp::CGDisplayChangeSummaryFlags flags,
                     void* user_info) {
    static_cast<Heard*>(user_info)->add("second " + std::to_string(id) + " " +
                                        std::to_string(flags));
}

TEST_F(DisplaysTest, CallbacksHearTheBeginFlagFirstInRegistrationOrder) {
    Heard heard;
    ASSERT_EQ(mp::CGDisplayRegisterReconfigurationCallback(first_callback, &heard),
              mp::kCGErrorSuccess);
    ASSERT_EQ(mp::CGDisplayRegisterReconfigurationCallback(second_callback, &heard),
              mp::kCGErrorSuccess);
    EXPECT_EQ(mpt::reconfiguration_callbacks(), 2U);

    mpt::attach_display({.id = 4, .uuid = "U4"});
    mpt::change_display_mode(4);
    mpt::detach_display(4);
    mpt::reconfigure(4, mp::kCGDisplayAddFlag | mp::kCGDisplayRemoveFlag);
    // Flag 1 announces a change before it happens, so the attach is first heard with 0 displays
    // online and then, as 16, with 1; the detach goes from 1 to 0 in the same way. A mode change
    // is 8. The direct reconfigure call passes on just the flags given, 16 plus 32 making 48, with
    // no announcement and no change to the online list.
    EXPECT_EQ(heard.lines, (std::vector<std::string>{
                               "first 4 1 online 0",
                               "second 4 1",
                               "first 4 16 online 1",
                               "second 4 16",
                               "first 4 1 online 1",
                               "second 4 1",
                               "first 4 8 online 1",
                               "second 4 8",
                               "first 4 1 online 1",
                               "second 4 1",
                               "first 4 32 online 0",
                               "second 4 32",
                               "first 4 48 online 0",
                               "second 4 48",
                           }));

    heard.lines.clear();
    EXPECT_EQ(mp::CGDisplayRemoveReconfigurationCallback(first_callback, &heard),
              mp::kCGErrorSuccess);
    // The registration is already gone, so removing it a second time is an error and not a silent
    // success.
    EXPECT_EQ(mp::CGDisplayRemoveReconfigurationCallback(first_callback, &heard),
              mp::kCGErrorIllegalArgument);
    mpt::reconfigure(4, mp::kCGDisplaySetModeFlag);
    EXPECT_EQ(heard.lines, std::vector<std::string>{"second 4 8"});
}

TEST_F(DisplaysTest, CallbacksRunOnTheChangingThread) {
    // Static so that the lambda can use it without a capture; only a lambda without captures
    // converts to the plain function pointer that registration takes.
    static std::thread::id heard_on;
    heard_on = {};
    auto callback = [](mp::CGDirectDisplayID, mp::CGDisplayChangeSummaryFlags, void*) {
        heard_on = std::this_thread::get_id();
    };
    mp::CGDisplayRegisterReconfigurationCallback(callback, nullptr);
    std::thread::id changer;
    std::thread([&] {
        changer = std::this_thread::get_id();
        mpt::attach_display({.id = 1});
    }).join();
    EXPECT_EQ(heard_on, changer);
}

// The privacy mode's shape: its callback takes a lock that its teardown holds while it
// removes the callback. Removal must not wait for the callback in flight.
std::mutex g_privacy_lock;
// Goes up before the callback asks for the lock, while g_finished goes up once it has it. An
// entered count ahead of the finished one means that a callback is in flight.
std::atomic<int> g_entered{0};
std::atomic<int> g_finished{0};

void locking_callback(mp::CGDirectDisplayID, mp::CGDisplayChangeSummaryFlags flags, void*) {
    // An attach is heard twice, first with the begin flag; skipping that call makes one attach
    // count once.
    if (flags & mp::kCGDisplayBeginConfigurationFlag) return;
    ++g_entered;
    std::lock_guard guard(g_privacy_lock);
    ++g_finished;
}

TEST_F(DisplaysTest, RemovingACallbackNeverWaitsForOneInFlight) {
    g_entered = 0;
    g_finished = 0;
    mp::CGDisplayRegisterReconfigurationCallback(locking_callback, nullptr);
    // Taken before the display is attached, so the callback is certain to block on it.
    std::unique_lock teardown(g_privacy_lock);
    auto changer = std::async(std::launch::async, [] { mpt::attach_display({.id = 1}); });
    // Waits until the callback has really started; removing it earlier would not test a callback
    // in flight.
    while (g_entered == 0)
        std::this_thread::yield();
    // Runs on a second thread so that the wait below can have a time limit. This thread still
    // holds the lock, so the callback cannot finish, and a removal that waited for it would not be
    // ready in time.
    auto removal = std::async(std::launch::async, [] {
        return mp::CGDisplayRemoveReconfigurationCallback(locking_callback, nullptr);
    });
    ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(removal.get(), mp::kCGErrorSuccess);
    // Still zero, which shows that the removal completed while the callback was blocked.
    EXPECT_EQ(g_finished, 0);
    // Lets the callback get the lock and end, which the changing thread needs before it can
    // return.
    teardown.unlock();
    ASSERT_EQ(changer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(g_finished, 1);

    // Gone for every later change.
    mpt::change_display_mode(1);
    EXPECT_EQ(g_entered, 1);
}

// Removes the other callback from inside a notification. It passes on its own user pointer because
// second_callback was registered with the same one.
void removing_callback(mp::CGDirectDisplayID, mp::CGDisplayChangeSummaryFlags, void* heard) {
    mp::CGDisplayRemoveReconfigurationCallback(second_callback, heard);
}

TEST_F(DisplaysTest, ACallbackRemovedBeforeItsTurnIsNotCalled) {
    Heard heard;
    // The order of registration matters: this callback has to be called first in order to remove
    // the second before its turn.
    mp::CGDisplayRegisterReconfigurationCallback(removing_callback, &heard);
    mp::CGDisplayRegisterReconfigurationCallback(second_callback, &heard);
    mpt::reconfigure(1, mp::kCGDisplayAddFlag);
    // The model must check that a callback is still registered just before calling it; going
    // through a list copied at the start would still call the second one. The one registration
    // left is that of removing_callback.
    EXPECT_TRUE(heard.lines.empty());
    EXPECT_EQ(mpt::reconfiguration_callbacks(), 1U);
}

}  // namespace
