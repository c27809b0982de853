#include "halvoran/platform/privacy_blackout/privacy_blackout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/privacy_fixture.hpp"

namespace {

using namespace privacy_test;

class BlackoutTest : public PrivacyTest {};

// A table the system would count as visible: zeros but for one sample of one channel.
mpt::GammaTable one_sample(std::uint32_t samples, int channel, float value) {
    mpt::GammaTable table{std::vector<float>(samples, 0.0F), std::vector<float>(samples, 0.0F),
                          std::vector<float>(samples, 0.0F)};
    std::vector<float>* channels[] = {&table.red, &table.green, &table.blue};
    (*channels[channel])[samples / 2] = value;
    return table;
}

mpt::GammaTable halved(mpt::GammaTable table) {
    for (auto* channel : {&table.red, &table.green, &table.blue})
        for (float& v : *channel)
            v /= 2;
    return table;
}

TEST_F(BlackoutTest, TwoDisplaysOnBlackOutAndOffPutsTheTablesBack) {
    // The second reports fewer samples than its capacity: that count is saved and restored.
    auto second = display(2, 1024);
    second.table = mpt::ramp(200);
    mpt::add_display(display(1));
    mpt::add_display(second);
    const auto before1 = mpt::gamma_table(1);
    const auto before2 = mpt::gamma_table(2);
    ASSERT_EQ(before2.red.size(), 200U);

    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(all_zero(mpt::gamma_table(1)));
    EXPECT_TRUE(all_zero(mpt::gamma_table(2)));
    auto state = snapshot();
    EXPECT_TRUE(state.active);
    EXPECT_NE(state.event_tap, nullptr);
    EXPECT_EQ(mpt::reconfiguration_callbacks(), 1U);
    ASSERT_EQ(state.saved_gamma.size(), 2U);
    EXPECT_EQ(state.saved_gamma["UUID-1"], flat(before1));
    EXPECT_EQ(state.saved_gamma["UUID-2"], flat(before2));
    // Turning on does not start the monitor.
    EXPECT_FALSE(state.monitor_running);
    EXPECT_EQ(mpt::scheduled(), 0U);

    ASSERT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(mpt::gamma_table(1), before1);
    EXPECT_EQ(mpt::gamma_table(2), before2);
    EXPECT_EQ(mpt::colorsync_restores(), 1U);
    expect_torn_down();
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(BlackoutTest, RepeatedCallsTouchNoPlatform) {
    mpt::add_display(display(1));
    const std::size_t idle = platform_calls();
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(platform_calls(), idle) << "off while inactive";

    ASSERT_TRUE(MacSetPrivacyMode(true));
    const std::size_t on = platform_calls();
    EXPECT_TRUE(MacSetPrivacyMode(true));
    EXPECT_EQ(platform_calls(), on) << "on while active";
    EXPECT_EQ(mpt::gamma_loads(1), 1U);
}

TEST_F(BlackoutTest, NoDisplayStillTurnsOn) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const auto state = snapshot();
    EXPECT_TRUE(state.active);
    EXPECT_NE(state.event_tap, nullptr);
    EXPECT_TRUE(state.saved_gamma.empty());
    EXPECT_EQ(mpt::reconfiguration_callbacks(), 1U);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    expect_torn_down();
}

// Turn-on failures: each its lines, false, and everything undone. Display 1 is fine, display
// 2 carries the fault; the profile differs from the tables, so a table equal to the one
// before came back through the saved copy.
TEST_F(BlackoutTest, TurnOnFailuresUndoEverything) {
    struct Case {
        const char* name;
        std::optional<std::string> uuid2;
        std::uint32_t capacity2;
        std::optional<mp::CGError> read_error2;
        std::optional<mp::CGError> blackout_error2;
        bool restore1_fails;
        std::vector<std::string> lines;
    };
    const std::string cleanup =
        "Some displays failed to restore gamma during cleanup, using "
        "CGDisplayRestoreColorSyncSettings as fallback";
    const std::string restore1 =
        "Failed to restore gamma for display (ID: 1, UUID: UUID-1, error: 1000)";
    const Case cases[] = {
        {"no UUID",
         std::nullopt,
         256,
         {},
         {},
         false,
         {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all "
          "displays"}},
        {"no UUID, restore fails",
         std::nullopt,
         256,
         {},
         {},
         true,
         {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all "
          "displays",
          restore1}},
        {"blackout fails",
         "UUID-2",
         256,
         {},
         1000,
         false,
         {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-2, error: 1000)",
          "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}},
        {"unreadable table",
         "UUID-2",
         256,
         1000,
         {},
         false,
         {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: UUID-2)",
          "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}},
        {"zero capacity",
         "UUID-2",
         0,
         {},
         {},
         false,
         {"MacSetPrivacyMode: Display 2 (UUID: UUID-2) has zero gamma table capacity, not "
          "supported",
          "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}},
        {"blackout fails, restore in the cleanup fails",
         "UUID-2",
         256,
         {},
         1000,
         true,
         {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-2, error: 1000)",
          "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)", restore1, cleanup}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpt::reset();
        auto first = display(1);
        first.profile = halved(mpt::ramp(256));
        auto second = display(2, c.capacity2);
        second.uuid = c.uuid2;
        second.profile = halved(mpt::ramp(256));
        mpt::add_display(first);
        mpt::add_display(second);
        const auto before1 = mpt::gamma_table(1);
        const auto before2 = mpt::gamma_table(2);
        if (c.read_error2) mpt::fail_gamma_read(2, *c.read_error2);
        if (c.blackout_error2) mpt::fail_gamma_load(2, *c.blackout_error2);
        // Its blackout goes through, the load that puts the table back does not.
        if (c.restore1_fails) mpt::fail_gamma_load(1, 1000, {.skip = 1, .count = 1});

        EXPECT_FALSE(MacSetPrivacyMode(true));
        EXPECT_EQ(log_lines(), c.lines);
        expect_torn_down();
        // The profile comes back exactly when a saved table could not.
        EXPECT_EQ(mpt::colorsync_restores(), c.restore1_fails ? 1U : 0U);
        // The fallback puts every display's profile back.
        EXPECT_EQ(mpt::gamma_table(1), c.restore1_fails ? first.profile : before1);
        EXPECT_EQ(mpt::gamma_table(2), c.restore1_fails ? second.profile : before2);
    }
}

TEST_F(BlackoutTest, AfterAFailedTurnOnTheNextStartsAfresh) {
    mpt::add_display(display(1));
    auto nameless = display(2);
    nameless.uuid.reset();
    mpt::add_display(nameless);
    ASSERT_FALSE(MacSetPrivacyMode(true));
    expect_torn_down();

    // The same display id, now with a UUID and another table.
    auto named = display(2, 64);
    mpt::add_display(named);
    mpt::clear_system_log();
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const auto state = snapshot();
    EXPECT_TRUE(state.active);
    EXPECT_NE(state.event_tap, nullptr);
    ASSERT_EQ(state.saved_gamma.size(), 2U);
    EXPECT_EQ(state.saved_gamma.at("UUID-2").size(), 3U * 64);
    EXPECT_TRUE(all_zero(mpt::gamma_table(1)));
    EXPECT_TRUE(all_zero(mpt::gamma_table(2)));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(BlackoutTest, TurnOffThatCannotPutATableBackFailsAfterTheFullTeardown) {
    mpt::add_display(display(1));
    mpt::add_display(display(2));
    const auto before2 = mpt::gamma_table(2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::fail_gamma_load(1, 1007);
    EXPECT_FALSE(MacSetPrivacyMode(false));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Failed to restore gamma for display (ID: 1, "
                                                    "UUID: UUID-1, error: 1007)"});
    expect_torn_down();
    EXPECT_EQ(mpt::gamma_table(2), before2);
    EXPECT_EQ(mpt::colorsync_restores(), 1U);
    // Inactive already: a repeated turn-off succeeds.
    EXPECT_TRUE(MacSetPrivacyMode(false));
}

TEST_F(BlackoutTest, ADisplayGoneOfflineIsSkippedWithoutFailing) {
    mpt::add_display(display(1));
    mpt::add_display(display(2));
    const auto before1 = mpt::gamma_table(1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::detach_display(2);
    mpt::clear_system_log();
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Display with UUID UUID-2 no longer online, "
                                                    "skipping gamma restore"});
    EXPECT_EQ(mpt::gamma_table(1), before1);
    expect_torn_down();
}

// The teardown's order: no callback can come in while the tables go back, the tap is gone
// before them, and the profile restore comes last.
TEST_F(BlackoutTest, TurnOffTearsDownInItsOrder) {
    mpt::add_display(display(1));
    mpt::add_display(display(2));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::clear_calls();
    ASSERT_TRUE(MacSetPrivacyMode(false));
    std::vector<std::string> steps;
    for (const auto& call : mpt::calls())
        if (call == "CGDisplayRemoveReconfigurationCallback" || call == "CGEventTapEnable" ||
            call == "CFRunLoopRemoveSource" || call == "CGSetDisplayTransferByTable" ||
            call == "CGDisplayRestoreColorSyncSettings")
            steps.push_back(call);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "CGDisplayRemoveReconfigurationCallback", "CGEventTapEnable",
                         "CFRunLoopRemoveSource", "CGSetDisplayTransferByTable",
                         "CGSetDisplayTransferByTable", "CGDisplayRestoreColorSyncSettings"}));
}

// A list that cannot be read is no proof that no display is online: turning on fails
// without touching a display, and turning off cannot know the tables went back.
TEST_F(BlackoutTest, AnUnreadableDisplayListIsAFailure) {
    mpt::add_display(display(1));
    const auto before = mpt::gamma_table(1);
    mpt::fail(mpt::Call::CGGetOnlineDisplayList);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"MacSetPrivacyMode: Failed to get the online displays"});
    expect_torn_down();
    EXPECT_EQ(mpt::gamma_loads(1), 0U);
    EXPECT_EQ(mpt::colorsync_restores(), 0U);

    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::clear_system_log();
    mpt::fail(mpt::Call::CGGetOnlineDisplayList);
    EXPECT_FALSE(MacSetPrivacyMode(false));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Failed to get the online displays, cannot "
                                                    "restore gamma for display UUID-1"});
    expect_torn_down();
    // The profile fallback is what puts the display back.
    EXPECT_EQ(mpt::colorsync_restores(), 1U);
    EXPECT_EQ(mpt::gamma_table(1), before);
}

// A read that reports no samples leaves nothing to put back: the display counts as
// unreadable, and the turn-on fails with everything back as it was.
TEST_F(BlackoutTest, ATableReadOfNoSamplesIsUnreadable) {
    mpt::add_display(display(1));
    auto empty = display(2);
    empty.table = mpt::GammaTable{};
    mpt::add_display(empty);
    const auto before1 = mpt::gamma_table(1);
    const auto before2 = mpt::gamma_table(2);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: UUID-2)",
                  "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}));
    expect_torn_down();
    EXPECT_EQ(mpt::gamma_loads(2), 0U);
    EXPECT_EQ(mpt::gamma_table(1), before1);
    EXPECT_EQ(mpt::gamma_table(2), before2);
}

// ---- the event tap ---------------------------------------------------------------------

TEST_F(BlackoutTest, TheTapIsAnEnabledHeadInsertedHidTapOnTheMainRunLoop) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const auto taps = mpt::taps();
    ASSERT_EQ(taps.size(), 1U);
    EXPECT_EQ(taps[0].location, mp::kCGHIDEventTap);
    EXPECT_EQ(taps[0].placement, mp::kCGHeadInsertEventTap);
    EXPECT_EQ(taps[0].options, mp::kCGEventTapOptionDefault);
    EXPECT_EQ(taps[0].mask, 0x0E400CFEU);
    EXPECT_TRUE(taps[0].enabled);
    EXPECT_TRUE(taps[0].scheduled);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    EXPECT_TRUE(mpt::taps().empty());
    EXPECT_EQ(mpt::run_loop_sources(), 0U);
    EXPECT_EQ(mpt::live_references(), 0U) << "every object made on the way is released";
}

// What the tap does with each kind of event, after a pump.
TEST_F(BlackoutTest, TheTapSwallowsLocalHardwareInputOnly) {
    struct Case {
        const char* name;
        mp::CGEventType type;
        std::int64_t state;
        std::int64_t user_data;
        bool delivered;
    };
    const Case cases[] = {
        {"key down from the hardware", mp::kCGEventKeyDown, 1, 0, false},
        {"key up from the hardware", mp::kCGEventKeyUp, 1, 0, false},
        {"left mouse down", mp::kCGEventLeftMouseDown, 1, 0, false},
        {"left mouse up", mp::kCGEventLeftMouseUp, 1, 0, false},
        {"right mouse down", mp::kCGEventRightMouseDown, 1, 0, false},
        {"right mouse up", mp::kCGEventRightMouseUp, 1, 0, false},
        {"mouse moved", mp::kCGEventMouseMoved, 1, 0, false},
        {"left mouse dragged", mp::kCGEventLeftMouseDragged, 1, 0, false},
        {"right mouse dragged", mp::kCGEventRightMouseDragged, 1, 0, false},
        {"scroll wheel", mp::kCGEventScrollWheel, 1, 0, false},
        {"other mouse down", mp::kCGEventOtherMouseDown, 1, 0, false},
        {"other mouse up", mp::kCGEventOtherMouseUp, 1, 0, false},
        {"other mouse dragged", mp::kCGEventOtherMouseDragged, 1, 0, false},
        {"another user data", mp::kCGEventKeyDown, 1, 99, false},
        {"injected key", mp::kCGEventKeyDown, 1, 100, true},
        {"injected mouse move", mp::kCGEventMouseMoved, 1, 100, true},
        {"combined session state", mp::kCGEventKeyDown, 0, 0, true},
        {"private state", mp::kCGEventKeyDown, -1, 0, true},
        {"another state", mp::kCGEventKeyDown, 2, 0, true},
        // Not in the mask: the callback never sees it, or it would be swallowed.
        {"modifier change from the hardware", mp::kCGEventFlagsChanged, 1, 0, true},
    };
    ASSERT_TRUE(MacSetPrivacyMode(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpt::clear_events();
        auto event = mpt::hardware_event(c.type);
        event.fields[mp::kCGEventSourceStateID] = c.state;
        event.fields[mp::kCGEventSourceUserData] = c.user_data;
        mpt::inject_hardware_event(event);
        pump();
        EXPECT_EQ(mpt::delivered_events().size(), c.delivered ? 1U : 0U);
        EXPECT_EQ(mpt::swallowed_events().size(), c.delivered ? 0U : 1U);
    }
    // Off, nothing is swallowed.
    ASSERT_TRUE(MacSetPrivacyMode(false));
    mpt::clear_events();
    mpt::inject_hardware_event(mpt::hardware_event(mp::kCGEventKeyDown));
    pump();
    EXPECT_EQ(mpt::delivered_events().size(), 1U);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(BlackoutTest, ADisabledTapIsEnabledAgain) {
    struct Case {
        mp::CGEventType reason;
        const char* line;
    };
    const Case cases[] = {
        {mp::kCGEventTapDisabledByUserInput, "EventTap was disabled by user input, re-enabling"},
        {mp::kCGEventTapDisabledByTimeout, "EventTap was disabled by timeout, re-enabling"},
    };
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const auto tap = snapshot().event_tap;
    ASSERT_NE(tap, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mpt::clear_system_log();
        mpt::disable_tap(tap, c.reason);
        ASSERT_FALSE(mpt::taps().at(0).enabled);
        pump();
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
        EXPECT_TRUE(mpt::taps().at(0).enabled);
        // And it blocks again.
        mpt::clear_events();
        mpt::inject_hardware_event(mpt::hardware_event(mp::kCGEventKeyDown));
        pump();
        EXPECT_EQ(mpt::swallowed_events().size(), 1U);
    }
}

// Without a tap, or without its run-loop source, input is not blocked: the turn-on fails
// before anything else has changed.
TEST_F(BlackoutTest, ATapThatCannotBeMadeFailsTheTurnOnUntouched) {
    for (const auto call :
         {mpt::Call::CGEventTapCreate, mpt::Call::CFMachPortCreateRunLoopSource}) {
        SCOPED_TRACE(static_cast<int>(call));
        mpt::reset();
        mpt::add_display(display(1));
        const auto before = mpt::gamma_table(1);
        mpt::fail(call);
        EXPECT_FALSE(MacSetPrivacyMode(true));
        EXPECT_EQ(
            log_lines(),
            std::vector<std::string>{
                "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."});
        expect_torn_down();
        EXPECT_EQ(mpt::gamma_loads(1), 0U);
        EXPECT_EQ(mpt::gamma_table(1), before);
        EXPECT_TRUE(mpt::taps().empty());
        EXPECT_EQ(mpt::live_references(), 0U);
        EXPECT_EQ(mpt::colorsync_restores(), 0U);
        // The next try, with nothing failing, succeeds.
        EXPECT_TRUE(MacSetPrivacyMode(true));
        EXPECT_TRUE(MacSetPrivacyMode(false));
    }
}

// ---- reconfiguration while on ----------------------------------------------------------

TEST_F(BlackoutTest, AnAddedDisplayIsSavedAndBlackedOut) {
    mpt::add_display(display(1));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    advance_ms(1234);
    auto added = display(3, 128);
    mpt::attach_display(added);
    const auto original = mpt::ramp(128);
    EXPECT_TRUE(all_zero(mpt::gamma_table(3)));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Display 3 added during privacy mode, applying blackout",
                                        "Starting blackout monitor: after new display added"}));
    auto state = snapshot();
    EXPECT_EQ(state.saved_gamma.at("UUID-3"), flat(original));
    EXPECT_TRUE(state.monitor_running);
    EXPECT_EQ(mpt::scheduled(), 1U);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(mpt::gamma_table(3), original);
}

TEST_F(BlackoutTest, RemovalAndModeChangeRestartTheMonitor) {
    mpt::add_display(display(1));
    mpt::add_display(display(2));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const std::uint64_t start = snapshot().monitor_start;
    EXPECT_EQ(start, 0U);

    advance_ms(700);
    mpt::detach_display(2);
    auto state = snapshot();
    EXPECT_TRUE(state.monitor_running);
    const std::uint64_t removed_at = state.monitor_start;
    EXPECT_NE(removed_at, 0U);
    EXPECT_EQ(state.saved_gamma.count("UUID-2"), 1U) << "a removed display's table stays";

    advance_ms(50);
    mpt::change_display_mode(1);
    state = snapshot();
    EXPECT_EQ(state.monitor_start, removed_at + 50);
    // One tick is scheduled however often the monitor restarts.
    EXPECT_EQ(mpt::scheduled(), 1U);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "Display 2 removed during privacy mode",
                               "Starting blackout monitor: after display removal",
                               "Display 1 mode changed during privacy mode, reapplying blackout",
                               "Starting blackout monitor: after display mode change"}));
}

TEST_F(BlackoutTest, CallbacksThatChangeNothing) {
    struct Case {
        const char* name;
        bool on;
        mp::CGDisplayChangeSummaryFlags flags;
    };
    const Case cases[] = {
        {"begin flag with addition", true,
         mp::kCGDisplayBeginConfigurationFlag | mp::kCGDisplayAddFlag},
        {"begin flag with removal", true,
         mp::kCGDisplayBeginConfigurationFlag | mp::kCGDisplayRemoveFlag},
        {"other flag", true, 0x100},
        {"addition while inactive", false, mp::kCGDisplayAddFlag},
        {"mode change while inactive", false, mp::kCGDisplaySetModeFlag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpt::reset();
        mpt::add_display(display(1));
        ASSERT_TRUE(MacSetPrivacyMode(true));
        // Inactive: what a callback already under way at the turn-off meets.
        if (!c.on) {
            ASSERT_TRUE(MacSetPrivacyMode(false));
        }
        mpt::add_display(display(3));
        const auto before = snapshot();
        const auto table3 = mpt::gamma_table(3);
        mpt::clear_system_log();
        if (c.on)
            mpt::reconfigure(3, c.flags);
        else
            libhalvoran::platform::privacy_blackout::testing::reconfiguration_callback(3, c.flags);
        const auto after = snapshot();
        EXPECT_EQ(after.saved_gamma, before.saved_gamma);
        EXPECT_EQ(after.monitor_running, before.monitor_running);
        EXPECT_EQ(after.monitor_start, before.monitor_start);
        EXPECT_EQ(mpt::gamma_table(3), table3);
        EXPECT_TRUE(log_lines().empty());
        EXPECT_EQ(mpt::queued() + mpt::scheduled(), 0U);
        MacSetPrivacyMode(false);
    }
}

TEST_F(BlackoutTest, AdditionWithRemovalCountsAsAddition) {
    mpt::add_display(display(1));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::add_display(display(3));
    mpt::reconfigure(3, mp::kCGDisplayAddFlag | mp::kCGDisplayRemoveFlag);
    EXPECT_EQ(log_count("Display 3 added during privacy mode, applying blackout"), 1U);
    EXPECT_EQ(log_count_prefix("Display 3 removed"), 0U);
    EXPECT_TRUE(all_zero(mpt::gamma_table(3)));
}

TEST_F(BlackoutTest, AReattachedDisplayKeepsItsFirstSavedTable) {
    mpt::add_display(display(1));
    const auto original = mpt::gamma_table(1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::detach_display(1);
    // Back with the table it had: black.
    mpt::attach_display(1);
    EXPECT_EQ(log_count("Display 1 added during privacy mode, applying blackout"), 1U);
    EXPECT_EQ(snapshot().saved_gamma.at("UUID-1"), flat(original));
    EXPECT_TRUE(all_zero(mpt::gamma_table(1)));
    ASSERT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(mpt::gamma_table(1), original);
}

// ---- the blackout monitor --------------------------------------------------------------

// Ticks every 200 ms until the first tick at or after the latest (re)start + 5000 ms.
TEST_F(BlackoutTest, TheMonitorTicksUntilFiveSecondsAfterItsLatestStart) {
    struct Case {
        int restart_after_tick;  // -1: no restart
        int last_tick;
    };
    const Case cases[] = {{-1, 25}, {10, 35}, {24, 49}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restart_after_tick);
        mpt::reset();
        mpt::add_display(display(1));
        ASSERT_TRUE(MacSetPrivacyMode(true));
        mpt::change_display_mode(1);
        int ended_at = 0;
        for (int tick = 1; tick <= 60 && ended_at == 0; ++tick) {
            advance_ms(199);
            EXPECT_EQ(pump(), 0U) << "early at tick " << tick;
            advance_ms(1);
            EXPECT_EQ(pump(), 1U) << "tick " << tick;
            if (log_count("Blackout monitoring period ended") > 0) ended_at = tick;
            if (tick == c.restart_after_tick) mpt::change_display_mode(1);
        }
        EXPECT_EQ(ended_at, c.last_tick);
        EXPECT_FALSE(snapshot().monitor_running);
        EXPECT_EQ(mpt::scheduled(), 0U);
        MacSetPrivacyMode(false);
    }
}

TEST_F(BlackoutTest, TheMonitorStopsAtTheFirstTickAfterTurnOff) {
    mpt::add_display(display(1));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::change_display_mode(1);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    advance_ms(200);
    EXPECT_EQ(pump(), 1U);
    EXPECT_EQ(mpt::scheduled(), 0U);
    EXPECT_EQ(log_count("Blackout monitoring period ended"), 0U);
}

// A sample above 0.01 on any channel means the system put a table back.
TEST_F(BlackoutTest, TheMonitorReappliesOnlyAboveTheThreshold) {
    struct Case {
        int channel;
        float value;
        bool reapplied;
    };
    const Case cases[] = {
        {0, 0.0101F, true}, {1, 0.0101F, true}, {2, 0.0101F, true},
        {0, 0.01F, false},  {1, 0.01F, false},  {2, 0.01F, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << c.channel << " value " << c.value);
        mpt::reset();
        auto shown = display(1);
        shown.profile = one_sample(256, c.channel, c.value);
        mpt::add_display(shown);
        mpt::add_display(display(2));
        ASSERT_TRUE(MacSetPrivacyMode(true));
        mpt::change_display_mode(2);
        mpt::system_restore_gamma(1);
        mpt::clear_system_log();
        advance_ms(200);
        ASSERT_EQ(pump(), 1U);
        EXPECT_EQ(log_count("Gamma was restored by system, reapplying blackout"),
                  c.reapplied ? 1U : 0U);
        EXPECT_EQ(all_zero(mpt::gamma_table(1)), c.reapplied);
        // A reapply blacks out every online display again.
        EXPECT_EQ(mpt::gamma_loads(2), c.reapplied ? 2U : 1U);
        MacSetPrivacyMode(false);
    }
}

// ---- deferred shutdown -----------------------------------------------------------------

TEST_F(BlackoutTest, AFailingAdditionEndsTheModeAtTheNextPump) {
    enum class Fault { no_uuid, zero_capacity, unreadable, blackout };
    struct Case {
        Fault fault;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {Fault::no_uuid,
         {"Display 3 added during privacy mode, applying blackout",
          "Failed to get UUID for newly added display 3, exiting privacy mode",
          "Privacy mode shutdown requested: Failed to get UUID for newly added display"}},
        {Fault::zero_capacity,
         {"Display 3 added during privacy mode, applying blackout",
          "DisplayReconfigurationCallback: Display 3 (UUID: UUID-3) has zero gamma table "
          "capacity, exiting privacy mode",
          "Privacy mode shutdown requested: Newly added display has zero gamma table capacity"}},
        {Fault::unreadable,
         {"Display 3 added during privacy mode, applying blackout",
          "DisplayReconfigurationCallback: Failed to get gamma table for display 3 (UUID: "
          "UUID-3), exiting privacy mode",
          "Privacy mode shutdown requested: Failed to get gamma table for newly added display"}},
        {Fault::blackout,
         {"Display 3 added during privacy mode, applying blackout",
          "ApplyBlackoutToDisplay: Failed to set gamma for display 3 (error 1000)",
          "DisplayReconfigurationCallback: Failed to blackout display 3 (UUID: UUID-3), "
          "exiting privacy mode",
          "Privacy mode shutdown requested: Failed to blackout newly added display"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines[1]);
        mpt::reset();
        mpt::add_display(display(1));
        const auto before1 = mpt::gamma_table(1);
        ASSERT_TRUE(MacSetPrivacyMode(true));
        auto added = display(3, c.fault == Fault::zero_capacity ? 0 : 256);
        if (c.fault == Fault::no_uuid) added.uuid.reset();
        mpt::add_display(added);
        if (c.fault == Fault::unreadable) mpt::fail_gamma_read(3, 1000);
        if (c.fault == Fault::blackout) mpt::fail_gamma_load(3, 1000);
        mpt::reconfigure(3, mp::kCGDisplayAddFlag);
        EXPECT_EQ(log_lines(), c.lines);
        auto state = snapshot();
        EXPECT_TRUE(state.active) << "ended only at the pump";
        EXPECT_TRUE(state.shutdown_requested);

        mpt::clear_system_log();
        EXPECT_EQ(pump(), 1U);
        EXPECT_EQ(log_lines(),
                  std::vector<std::string>{"Executing deferred privacy mode shutdown"});
        expect_torn_down();
        EXPECT_EQ(mpt::gamma_table(1), before1);
        EXPECT_EQ(mpt::colorsync_restores(), 1U);
    }
}

TEST_F(BlackoutTest, TwoFailingAdditionsScheduleOneShutdown) {
    mpt::add_display(display(1));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto nameless = display(3);
    nameless.uuid.reset();
    mpt::attach_display(nameless);
    mpt::attach_display(display(4, 0));
    EXPECT_EQ(log_count_prefix("Privacy mode shutdown requested: "), 1U);
    EXPECT_EQ(log_count_prefix("DisplayReconfigurationCallback: Display 4 (UUID: UUID-4) has "
                               "zero gamma table capacity"),
              1U);
    EXPECT_EQ(mpt::queued(), 1U);
    EXPECT_EQ(pump(), 1U);
    EXPECT_EQ(log_count("Executing deferred privacy mode shutdown"), 1U);
    expect_torn_down();
}

TEST_F(BlackoutTest, ATurnOffBeforeTheShutdownRunsLeavesTheNextTurnOnAlone) {
    mpt::add_display(display(1));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    mpt::attach_display(display(3, 0));
    ASSERT_TRUE(snapshot().shutdown_requested);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    mpt::detach_display(3);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_EQ(pump(), 1U);
    EXPECT_EQ(log_count("Executing deferred privacy mode shutdown"), 0U);
    const auto state = snapshot();
    EXPECT_TRUE(state.active);
    EXPECT_FALSE(state.shutdown_requested);
    EXPECT_TRUE(all_zero(mpt::gamma_table(1)));
}

}  // namespace
