#include "halvoran/privacy_mode/privacy_mode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "mac_platform/dispatch.hpp"
#include "support/privacy_fixture.hpp"

namespace {

using namespace privacy_test;
namespace pm = libhalvoran::privacy_mode;
namespace cfg = qtx_common::config;
using pm::PrivacyModeState;

constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kTurnOnFailed = "Failed to turn on privacy mode";
constexpr const char* kNotOwner = "Failed to turn off privacy mode that belongs to someone else.";
constexpr const char* kTurnOffFailed = "Failed to turn off privacy mode";

// What one operation gave: "true"/"false" for a value, "ok" for success, else the error.
template <class T>
std::string outcome(const qtx_common::Result<T>& result) {
    if (!result) return result.error().message;
    if constexpr (std::is_same_v<T, bool>)
        return result.value() ? "true" : "false";
    else
        return "ok";
}

class FrontEndTest : public PrivacyTest {
protected:
    void SetUp() override {
        PrivacyTest::SetUp();
        if (HasFatalFailure()) return;
        mpt::add_display(display(1));
        mpt::add_display(display(2));
        original1_ = mpt::gamma_table(1);
        original2_ = mpt::gamma_table(2);
    }

    // The current object's owner (the object built at first use).
    static std::int32_t owner() {
        std::int32_t id = -1;
        pm::with_privacy_mode([&](pm::PrivacyMode* object) {
            if (object) id = object->owner_conn_id();
        });
        return id;
    }

    static std::string turn_on(std::int32_t conn_id) {
        std::string out;
        pm::with_privacy_mode(
            [&](pm::PrivacyMode* object) { out = outcome(object->turn_on(conn_id)); });
        return out;
    }

    static void clear() {
        pm::with_privacy_mode([](pm::PrivacyMode* object) { object->clear(); });
    }

    bool blacked_out() const {
        return all_zero(mpt::gamma_table(1)) && all_zero(mpt::gamma_table(2));
    }
    bool visible() const {
        return mpt::gamma_table(1) == original1_ && mpt::gamma_table(2) == original2_;
    }

    mpt::GammaTable original1_, original2_;
};

TEST_F(FrontEndTest, OwnershipWithOwnerFive) {
    enum class Op { turn_on, turn_off, check_turn_on, check_turn_off, clear };
    struct Case {
        Op op;
        std::int32_t caller;
        const char* outcome;
        std::int32_t owner_after;
        bool on_after;
    };
    const Case cases[] = {
        {Op::turn_on, 5, "true", 5, true},
        {Op::turn_on, 7, kOccupied, 5, true},
        {Op::turn_on, 0, kTurnOnFailed, 5, true},
        {Op::check_turn_on, 5, "true", 5, true},
        {Op::check_turn_on, 7, kOccupied, 5, true},
        {Op::check_turn_on, 0, kTurnOnFailed, 5, true},
        {Op::turn_off, 7, kNotOwner, 5, true},
        {Op::turn_off, 5, "ok", 0, false},
        {Op::turn_off, 0, "ok", 0, false},
        {Op::check_turn_off, 7, kNotOwner, 5, true},
        {Op::check_turn_off, 5, "ok", 5, true},
        {Op::check_turn_off, 0, "ok", 5, true},
        {Op::clear, 0, "ok", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "operation " << static_cast<int>(c.op) << " by " << c.caller);
        ASSERT_EQ(turn_on(5), "true");
        ASSERT_TRUE(blacked_out());
        const std::size_t calls = platform_calls();
        std::string got;
        pm::with_privacy_mode([&](pm::PrivacyMode* object) {
            switch (c.op) {
                case Op::turn_on:
                    got = outcome(object->turn_on(c.caller));
                    break;
                case Op::turn_off:
                    got = outcome(object->turn_off(c.caller, PrivacyModeState::OffByPeer));
                    break;
                case Op::check_turn_on:
                    got = outcome(object->check_turn_on(c.caller));
                    break;
                case Op::check_turn_off:
                    got = outcome(object->check_turn_off(c.caller));
                    break;
                case Op::clear:
                    object->clear();
                    got = "ok";
                    break;
            }
        });
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(owner(), c.owner_after);
        EXPECT_EQ(snapshot().active, c.on_after);
        EXPECT_TRUE(c.on_after ? blacked_out() : visible());
        // Refused, only checked, or already on: the platform is not touched.
        if (c.on_after) {
            EXPECT_EQ(platform_calls(), calls);
        }
        clear();
    }
}

TEST_F(FrontEndTest, OwnershipWhileUnowned) {
    struct Case {
        const char* name;
        std::function<std::string(pm::PrivacyMode&)> op;
        const char* outcome;
        std::int32_t owner_after;
        bool touches_platform;
    };
    const Case cases[] = {
        {"turn_on by 0", [](pm::PrivacyMode& m) { return outcome(m.turn_on(0)); }, kTurnOnFailed, 0,
         false},
        {"check_turn_on by 0", [](pm::PrivacyMode& m) { return outcome(m.check_turn_on(0)); },
         kTurnOnFailed, 0, false},
        {"check_turn_on by 5", [](pm::PrivacyMode& m) { return outcome(m.check_turn_on(5)); },
         "false", 0, false},
        {"check_turn_off by 7", [](pm::PrivacyMode& m) { return outcome(m.check_turn_off(7)); },
         "ok", 0, false},
        // Off while the display side is inactive is true at once.
        {"turn_off by 7", [](pm::PrivacyMode& m) { return outcome(m.turn_off(7, std::nullopt)); },
         "ok", 0, false},
        {"turn_on by 5", [](pm::PrivacyMode& m) { return outcome(m.turn_on(5)); }, "true", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t calls = platform_calls();
        std::string got;
        pm::with_privacy_mode([&](pm::PrivacyMode* object) { got = c.op(*object); });
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(owner(), c.owner_after);
        EXPECT_EQ(platform_calls() != calls, c.touches_platform);
        EXPECT_EQ(blacked_out(), c.touches_platform);
        clear();
    }
}

TEST_F(FrontEndTest, AFailedTurnOnLeavesNobodyOwning) {
    mpt::fail_gamma_load(2, 1000);
    EXPECT_EQ(turn_on(5), kTurnOnFailed);
    EXPECT_EQ(owner(), 0);
    EXPECT_TRUE(visible());
    EXPECT_EQ(turn_on(7), "true");
    EXPECT_EQ(owner(), 7);
}

TEST_F(FrontEndTest, AFailedTurnOffKeepsTheOwnerAndARepeatSucceeds) {
    ASSERT_EQ(turn_on(5), "true");
    mpt::fail_gamma_load(1, 1000);
    auto failed = pm::turn_off_privacy(5, PrivacyModeState::OffSucceeded);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(outcome(*failed), kTurnOffFailed);
    EXPECT_EQ(owner(), 5);
    auto repeated = pm::turn_off_privacy(0, std::nullopt);
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(outcome(*repeated), "ok");
    EXPECT_EQ(owner(), 0);
}

// The display side ended the mode by itself: the owner's turn_on blacks out again, or
// reports failure, never success with visible displays.
TEST_F(FrontEndTest, TheOwnersTurnOnAfterADeferredShutdownBlacksOutAgain) {
    ASSERT_EQ(turn_on(5), "true");
    mpt::attach_display(display(3, 0));
    mpt::detach_display(3);
    ASSERT_EQ(pump(), 1U);
    ASSERT_FALSE(snapshot().active);
    ASSERT_TRUE(visible());
    EXPECT_EQ(owner(), 5) << "the front end is not told";
    EXPECT_EQ(turn_on(7), kOccupied);

    EXPECT_EQ(turn_on(5), "true");
    EXPECT_TRUE(snapshot().active);
    EXPECT_TRUE(blacked_out());
    EXPECT_EQ(owner(), 5);
}

TEST_F(FrontEndTest, TheOwnersTurnOnAfterADeferredShutdownCanFail) {
    ASSERT_EQ(turn_on(5), "true");
    mpt::attach_display(display(3, 0));
    ASSERT_EQ(pump(), 1U);
    ASSERT_FALSE(snapshot().active);
    // Display 3 is still there and cannot be blacked out.
    EXPECT_EQ(turn_on(5), kTurnOnFailed);
    EXPECT_FALSE(snapshot().active);
    EXPECT_TRUE(visible());
    EXPECT_EQ(owner(), 5);
    // The owner's turn-off still succeeds and clears it.
    auto off = pm::turn_off_privacy(5, std::nullopt);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(outcome(*off), "ok");
    EXPECT_EQ(owner(), 0);
}

TEST_F(FrontEndTest, AnyKeyOptionYieldsTheMacImplementation) {
    const char* values[] = {"", "privacy_mode_impl_macos", "privacy_mode_impl_MACOS", "other",
                            " privacy_mode_impl_macos"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        qtx_common::process_state::testing::reset_all();
        set_map(cfg::OVERRIDE_SETTINGS(), "privacy-mode-impl-key", value);
        std::string key;
        bool mac = false;
        pm::with_privacy_mode([&](pm::PrivacyMode* object) {
            if (!object) return;
            mac = dynamic_cast<pm::MacPrivacyMode*>(object) != nullptr;
            key = object->impl_key();
            EXPECT_EQ(object->init(), 0);
            EXPECT_EQ(object->prepare(), 0);
            EXPECT_EQ(object->owner_conn_id(), 0);
        });
        EXPECT_TRUE(mac);
        EXPECT_EQ(key, "privacy_mode_impl_macos");
        EXPECT_FALSE(snapshot().active) << "building the object touches no display";
    }
    EXPECT_EQ(pm::DEFAULT_PRIVACY_MODE_IMPL(), "privacy_mode_impl_macos");
}

TEST_F(FrontEndTest, ASwitchToTheCurrentOrAnUnknownKeyChangesNothing) {
    ASSERT_EQ(turn_on(5), "true");
    const pm::PrivacyMode* before = pm::PRIVACY_MODE().object.get();
    const std::size_t calls = platform_calls();
    for (const char* key : {"privacy_mode_impl_macos", "privacy_mode_impl_other", ""}) {
        SCOPED_TRACE(key);
        pm::switch_privacy_mode_impl(key);
        EXPECT_EQ(pm::PRIVACY_MODE().object.get(), before);
        EXPECT_EQ(owner(), 5);
        EXPECT_TRUE(blacked_out());
    }
    EXPECT_EQ(platform_calls(), calls);
}

// With a second registered key: the new object is built, the old one released (which turns
// the mode off), and the new one held.
TEST_F(FrontEndTest, ASwitchToAnotherKeyReleasesTheOldObject) {
    {
        auto& impls = pm::PRIVACY_MODE_IMPLS();
        std::lock_guard guard(impls.lock);
        impls.map.emplace("privacy_mode_impl_second", [](std::string_view key) {
            return std::unique_ptr<pm::PrivacyMode>(new pm::MacPrivacyMode(key));
        });
    }
    ASSERT_EQ(turn_on(5), "true");
    pm::switch_privacy_mode_impl("privacy_mode_impl_second");
    std::string key;
    pm::with_privacy_mode([&](pm::PrivacyMode* object) { key = object->impl_key(); });
    EXPECT_EQ(key, "privacy_mode_impl_second");
    EXPECT_EQ(owner(), 0);
    EXPECT_FALSE(snapshot().active);
    EXPECT_TRUE(visible());
}

TEST_F(FrontEndTest, ReleasingAnObjectWhileOnPutsTheTablesBack) {
    auto object = std::make_unique<pm::MacPrivacyMode>("privacy_mode_impl_macos");
    ASSERT_EQ(outcome(object->turn_on(9)), "true");
    ASSERT_TRUE(blacked_out());
    object.reset();
    EXPECT_FALSE(snapshot().active);
    EXPECT_TRUE(visible());
}

TEST_F(FrontEndTest, TheCloseCaseTurnOffAsksTheCurrentObject) {
    ASSERT_EQ(turn_on(5), "true");
    auto refused = pm::turn_off_privacy(7, PrivacyModeState::OffByPeer);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(outcome(*refused), kNotOwner);
    EXPECT_TRUE(blacked_out());
    auto done = pm::turn_off_privacy(0, PrivacyModeState::OffByPeer);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(outcome(*done), "ok");
    EXPECT_TRUE(visible());
    EXPECT_EQ(owner(), 0);
}

// ---- threads ---------------------------------------------------------------------------

TEST_F(FrontEndTest, AnotherThreadsCallEndsOnceTheMainThreadPumps) {
    std::atomic<bool> done{false};
    std::string on_result;
    bool ran_on_main = false;
    std::thread caller([&] {
        pm::with_privacy_mode([&](pm::PrivacyMode* object) {
            ran_on_main = mp::NSThread::isMainThread();
            on_result = outcome(object->turn_on(5));
        });
        done = true;
    });
    // Nothing happens until the main thread services its queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(snapshot().active);
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    caller.join();
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(on_result, "true");
    EXPECT_TRUE(blacked_out());

    // The display side's entry, called directly off the main thread, does the same.
    done = false;
    bool off = false;
    std::thread direct([&] {
        off = MacSetPrivacyMode(false);
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    direct.join();
    EXPECT_TRUE(off);
    EXPECT_TRUE(visible());
}

TEST_F(FrontEndTest, OnTheMainThreadNothingWaitsForAPump) {
    EXPECT_EQ(turn_on(5), "true");
    pm::switch_privacy_mode_impl("privacy_mode_impl_macos");
    auto off = pm::turn_off_privacy(5, std::nullopt);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(outcome(*off), "ok");
    EXPECT_TRUE(visible());
    EXPECT_EQ(mpt::queued(), 0U);
    EXPECT_EQ(mpt::scheduled(), 0U);
}

// On and off from two threads, hot-plug from a third, ticks and shutdowns pumped on the main
// thread with the clock moving: no deadlock, and the state adds up at the end.
TEST_F(FrontEndTest, StressEndsWithoutDeadlockAndConsistent) {
    constexpr int kRounds = 150;
    std::atomic<int> switchers_done{0};
    std::atomic<int> finished{0};
    auto switcher = [&](std::int32_t conn_id) {
        for (int i = 0; i < kRounds; ++i) {
            pm::with_privacy_mode([&](pm::PrivacyMode* object) { (void)object->turn_on(conn_id); });
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            pm::with_privacy_mode(
                [&](pm::PrivacyMode* object) { (void)object->turn_off(conn_id, std::nullopt); });
        }
        ++switchers_done;
        ++finished;
    };
    std::thread a(switcher, 5);
    std::thread b(switcher, 7);
    std::thread plug([&] {
        std::mt19937 random(7);
        while (switchers_done.load() < 2) {
            switch (random() % 5) {
                case 0:
                    mpt::attach_display(display(3));
                    break;
                case 1:
                    mpt::detach_display(3);
                    break;
                case 2:
                    // Cannot be blacked out: the mode ends through a deferred shutdown.
                    mpt::attach_display(display(4, 0));
                    mpt::detach_display(4);
                    break;
                case 3:
                    // The monitor puts the blackout back at its next tick.
                    mpt::system_restore_gamma(2);
                    break;
                default:
                    mpt::change_display_mode(1);
                    break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ++finished;
    });
    const bool ended = pump_until([&] {
        advance_ms(50);
        return finished.load() == 3;
    });
    // A deadlock: the threads cannot be joined, so the program ends here.
    if (!ended) std::abort();
    a.join();
    b.join();
    plug.join();
    mpt::detach_display(3);
    clear();
    drain(6000);
    expect_torn_down();
    EXPECT_EQ(owner(), 0);
    EXPECT_EQ(mpt::queued() + mpt::scheduled(), 0U);
    EXPECT_EQ(mpt::gamma_table(1), original1_);
    EXPECT_EQ(mpt::gamma_table(2), original2_);
}

}  // namespace
