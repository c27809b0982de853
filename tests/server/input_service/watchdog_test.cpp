#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "halvoran/platform/privacy_blackout/privacy_blackout.hpp"
#include "halvoran/server/input_service/input_service.hpp"
#include "mac_platform/dispatch.hpp"
#include "mac_platform/testing.hpp"
#include "qtx_common/clock.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"
#include "support/log_capture.hpp"
#include "tavik/macos/macos_impl.hpp"

namespace libhalvoran::server::input_service {
namespace {

using namespace mac_platform;
namespace mt = mac_platform::testing;
namespace clock = qtx_common::clock;
using std::chrono::milliseconds;

constexpr const char* kTarget = "libhalvoran::server::input_service";

// A fixed instant far from the clock's epoch, so presses can lie before and after it.
const clock::MonotonicTime kNow = clock::MonotonicTime(std::chrono::hours(1000));

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        mt::reset();
        qtx_common::process_state::testing::reset_all();
        clock::testing::set_monotonic([this] { return now_; });
        qtx_common::log::install(test_support::capture_sink, qtx_common::log::Level::Trace);
        test_support::clear_log();
    }
    void TearDown() override {
        mt::pump();  // no release left for the next test
        clock::testing::reset();
        qtx_common::process_state::testing::reset_all();
        mt::reset();
    }

    static void press(const PressedKey& key, clock::MonotonicTime at) {
        auto& keys_down = KEYS_DOWN();
        std::lock_guard guard(keys_down.lock);
        keys_down.keys[key] = at;
    }
    static bool held(const PressedKey& key) {
        auto& keys_down = KEYS_DOWN();
        std::lock_guard guard(keys_down.lock);
        return keys_down.keys.contains(key);
    }
    static std::size_t held_count() {
        auto& keys_down = KEYS_DOWN();
        std::lock_guard guard(keys_down.lock);
        return keys_down.keys.size();
    }
    // The key codes of the key-up events posted, in order.
    static std::vector<std::int64_t> posted_key_ups() {
        std::vector<std::int64_t> codes;
        for (const auto& posted : mt::posted_events()) {
            EXPECT_EQ(posted.event.type, kCGEventKeyUp);
            codes.push_back(posted.event.fields.contains(kCGKeyboardEventKeycode)
                                ? posted.event.fields.at(kCGKeyboardEventKeycode)
                                : 0);
        }
        return codes;
    }
    static std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& r : test_support::logged())
            if (r.target == kTarget) out.push_back(r.message);
        return out;
    }

    clock::MonotonicTime now_ = kNow;
};

TEST_F(Watchdog, ReleasesAfterSixMinutes) {
    const PressedKey young = PressedKey::Code(2);  // Backspace, 51
    const PressedKey old = PressedKey::Code(8);    // Escape, 53
    const PressedKey future = PressedKey::Code(30);
    press(young, kNow - milliseconds(359999));
    press(old, kNow - milliseconds(360000));
    press(future, kNow + std::chrono::hours(1));  // counts as held 0 ms

    fix_key_down_timeout(false);
    EXPECT_EQ(mt::queued(), 1u);
    mt::pump();

    EXPECT_EQ(posted_key_ups(), (std::vector<std::int64_t>{53}));
    EXPECT_TRUE(held(young));
    EXPECT_FALSE(held(old));
    EXPECT_TRUE(held(future));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Fixed Escape timeout"}));

    // A millisecond later the young key has had its six minutes too.
    now_ += milliseconds(1);
    fix_key_down_timeout(false);
    mt::pump();
    EXPECT_EQ(posted_key_ups(), (std::vector<std::int64_t>{53, 51}));
    EXPECT_FALSE(held(young));
    EXPECT_TRUE(held(future));
    // The main queue was retained once, for good.
    EXPECT_EQ(mt::main_queue_retains(), 1);
}

TEST_F(Watchdog, PassOnAnotherThreadReleasesOnTheMainThread) {
    press(PressedKey::Code(8), kNow - milliseconds(360000));
    std::thread pass([] { fix_key_down_timeout(false); });
    pass.join();
    EXPECT_TRUE(mt::posted_events().empty());
    EXPECT_TRUE(held(PressedKey::Code(8)));
    mt::pump();
    EXPECT_EQ(posted_key_ups(), (std::vector<std::int64_t>{53}));
    EXPECT_FALSE(held(PressedKey::Code(8)));
}

TEST_F(Watchdog, AtExitReleasesEveryKey) {
    press(PressedKey::Code(1), kNow);
    press(PressedKey::Code(29), kNow - milliseconds(1));
    press(PressedKey::Code(30), kNow + std::chrono::hours(1));
    fix_key_down_timeout(true);
    EXPECT_EQ(mt::queued(), 3u);
    mt::pump();
    auto codes = posted_key_ups();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::int64_t>{49, 56, 58}));
    EXPECT_EQ(held_count(), 0u);
}

TEST_F(Watchdog, ReleasePostedOnlyAtThePumpAndTheKeyLeavesThen) {
    const PressedKey alt = PressedKey::Code(45);
    press(alt, kNow - milliseconds(400000));
    fix_key_down_timeout(false);
    EXPECT_TRUE(mt::posted_events().empty());
    EXPECT_TRUE(held(alt));
    // A second pass before the pump queues nothing more.
    fix_key_down_timeout(false);
    fix_key_down_timeout(true);
    EXPECT_EQ(mt::queued(), 1u);

    mt::pump();
    const auto posted = mt::posted_events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].location, kCGHIDEventTap);
    EXPECT_EQ(posted[0].event.type, kCGEventKeyUp);
    EXPECT_EQ(posted[0].event.fields.at(kCGKeyboardEventKeycode), 58);
    EXPECT_EQ(posted[0].event.fields.at(kCGEventSourceUserData), 100);
    EXPECT_FALSE(held(alt));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Fixed Alt timeout"}));
    // Posted events are released: only the simulator's source is still held.
    EXPECT_EQ(mt::live_references(mt::ObjectKind::event), 0u);
}

// A pass that copied the held keys while another pass released one of them does not
// release it a second time.
TEST_F(Watchdog, KeyReleasedSinceThePassCopiedItIsNotReleasedAgain) {
    const PressedKey alt = PressedKey::Code(45);
    press(alt, kNow - milliseconds(400000));
    bool interleaved = false;
    // The pass reads the clock between its copy and its queueing: the other pass runs there.
    clock::testing::set_monotonic([&] {
        if (!interleaved) {
            interleaved = true;
            fix_key_down_timeout(true);
            mt::pump();
        }
        return now_;
    });
    fix_key_down_timeout(false);
    ASSERT_TRUE(interleaved);
    mt::pump();
    EXPECT_EQ(posted_key_ups(), std::vector<std::int64_t>{58});
    EXPECT_FALSE(held(alt));
}

TEST_F(Watchdog, KeyPressedAgainBeforeItsReleaseStaysHeld) {
    const PressedKey shift = PressedKey::Code(29);
    press(shift, kNow - milliseconds(360000));
    fix_key_down_timeout(false);
    update_keys_down(shift, true);  // pressed again: a new instant
    mt::pump();
    EXPECT_EQ(posted_key_ups(), (std::vector<std::int64_t>{56}));
    EXPECT_TRUE(held(shift));
    // Its new press is young: nothing more to release, and it can be queued again later.
    fix_key_down_timeout(false);
    EXPECT_EQ(mt::queued(), 0u);
    fix_key_down_timeout(true);
    EXPECT_EQ(mt::queued(), 1u);
    mt::pump();
    EXPECT_FALSE(held(shift));
}

TEST_F(Watchdog, CodesAsTheyMapToKeys) {
    struct Case {
        std::int64_t number;
        std::vector<std::int64_t> posted;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {45, {58}, {"Fixed Alt timeout"}},
        {1, {58}, {"Fixed Alt timeout"}},
        {75, {61}, {"Fixed RightAlt timeout"}},
        {76, {}, {}},
        {0, {}, {}},
        {9998, {}, {}},
        {10096, {0}, {"Fixed Layout('a') timeout"}},           // 'a' on the US keys
        {9999 + 'A', {}, {"Fixed Layout('A') timeout"}},       // no key types it there
        {9999 + 0xD800, {}, {"Fixed Layout('\\0') timeout"}},  // a surrogate: NUL, no code
        {-1, {}, {"Fixed Layout('\\0') timeout"}},
        {9999 + 0x110000, {}, {"Fixed Layout('\\0') timeout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        mt::clear_events();
        test_support::clear_log();
        press(PressedKey::Code(c.number), kNow);
        fix_key_down_timeout(true);
        mt::pump();
        EXPECT_EQ(posted_key_ups(), c.posted);
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(held_count(), 0u);
    }
}

// No event source, or no key event: nothing is posted, the line is still logged and the
// key leaves the held keys.
TEST_F(Watchdog, ReleaseThatCannotBeMadePostsNothingButLogs) {
    for (const auto call : {mt::Call::CGEventSourceCreate, mt::Call::CGEventCreateKeyboardEvent}) {
        SCOPED_TRACE(static_cast<int>(call));
        // A fresh model and simulator: the simulator takes its event source when it is built.
        TearDown();
        SetUp();
        mt::fail(call, {0, mt::kAlways});
        press(PressedKey::Code(1), kNow);
        fix_key_down_timeout(true);
        mt::pump();
        EXPECT_TRUE(mt::posted_events().empty());
        EXPECT_EQ(lines(), (std::vector<std::string>{"Fixed Alt timeout"}));
        EXPECT_EQ(held_count(), 0u);
    }
}

TEST_F(Watchdog, SimulatorFlagsStampedUnlessKept) {
    {
        auto& shared = tavik::macos::macos_impl::TAVIK();
        std::lock_guard guard(shared.lock);
        shared.tavik.flags = kCGEventFlagMaskCommand;
    }
    press(PressedKey::Code(2), kNow);
    fix_key_down_timeout(true);
    mt::pump();
    ASSERT_EQ(mt::posted_events().size(), 1u);
    EXPECT_EQ(mt::posted_events()[0].event.flags, kCGEventFlagMaskCommand);
}

TEST_F(Watchdog, RawKeyWithoutTargetPostsNothing) {
    press(PressedKey::Raw({4, 0x38}), kNow);
    fix_key_down_timeout(true);
    EXPECT_EQ(mt::queued(), 1u);
    mt::pump();
    EXPECT_TRUE(mt::posted_events().empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(held_count(), 0u);
}

TEST_F(Watchdog, RawKeyWithTargetPostsThereFromItsSource) {
    CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStatePrivate);
    {
        auto& slot = EVENT_POST_TARGET();
        std::lock_guard guard(slot.lock);
        slot.target = EventPostTarget{kCGSessionEventTap, source};
    }
    press(PressedKey::Raw({4, 0x7A}), kNow);
    press(PressedKey::Raw({1, 0x38}), kNow);  // another kind cannot be synthesised
    fix_key_down_timeout(true);
    EXPECT_EQ(mt::queued(), 2u);
    mt::pump();
    const auto posted = mt::posted_events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].location, kCGSessionEventTap);
    EXPECT_EQ(posted[0].event.type, kCGEventKeyUp);
    EXPECT_EQ(posted[0].event.fields.at(kCGKeyboardEventKeycode), 0x7A);
    EXPECT_EQ(posted[0].event.fields.at(kCGEventSourceStateID), kCGEventSourceStatePrivate);
    EXPECT_EQ(posted[0].event.flags & kCGEventFlagMaskSecondaryFn, 0u);
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(held_count(), 0u);
    // The target keeps its one reference; the synthesis took and gave back its own.
    EXPECT_EQ(mt::retain_count(source), 1u);
    EXPECT_EQ(mt::live_references(mt::ObjectKind::event), 0u);
    {
        auto& slot = EVENT_POST_TARGET();
        std::lock_guard guard(slot.lock);
        CFRelease(std::exchange(slot.target, std::nullopt)->source);
    }
}

TEST_F(Watchdog, AtExitRunsOnce) {
    press(PressedKey::Code(1), kNow);
    press(PressedKey::Code(2), kNow);
    fix_key_down_timeout_at_exit();
    EXPECT_EQ(mt::queued(), 2u);
    const auto first = test_support::logged();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().message, "fix_key_down_timeout_at_exit");
    EXPECT_EQ(first.back().level, qtx_common::log::Level::Info);
    EXPECT_EQ(first.back().target, kTarget);
    mt::pump();
    EXPECT_EQ(held_count(), 0u);

    test_support::clear_log();
    press(PressedKey::Code(3), kNow);
    fix_key_down_timeout_at_exit();
    EXPECT_EQ(mt::queued(), 0u);
    EXPECT_TRUE(test_support::logged().empty());
    EXPECT_TRUE(held(PressedKey::Code(3)));
}

// The privacy mode's tap lets the watchdog's release through and swallows the hardware's.
TEST_F(Watchdog, ReleasePassesThePrivacyModesTap) {
    mt::DisplaySpec display;
    display.id = 1;
    display.uuid = "DISPLAY-1";
    display.capacity = 256;
    display.table = mt::ramp(256);
    mt::add_display(display);
    ASSERT_TRUE(MacSetPrivacyMode(true));

    press(PressedKey::Code(29), kNow);
    fix_key_down_timeout(true);
    mt::EventData hardware = mt::hardware_event(kCGEventKeyUp);
    hardware.fields[kCGKeyboardEventKeycode] = 56;
    mt::inject_hardware_event(hardware);
    mt::pump();

    const auto delivered = mt::delivered_events();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type, kCGEventKeyUp);
    EXPECT_EQ(delivered[0].fields.at(kCGKeyboardEventKeycode), 56);
    EXPECT_EQ(delivered[0].fields.at(kCGEventSourceUserData), 100);
    const auto swallowed = mt::swallowed_events();
    ASSERT_EQ(swallowed.size(), 1u);
    EXPECT_EQ(swallowed[0], hardware);

    EXPECT_TRUE(MacSetPrivacyMode(false));
}

}  // namespace
}  // namespace libhalvoran::server::input_service
