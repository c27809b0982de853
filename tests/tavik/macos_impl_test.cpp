#include "tavik/macos/macos_impl.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mac_platform/testing.hpp"
#include "qtx_common/log.hpp"
#include "support/log_capture.hpp"

namespace tavik::macos::macos_impl {
namespace {

using namespace mac_platform;
namespace mt = mac_platform::testing;
using Slot = mt::InputSourceSlot;

constexpr std::uint16_t X = kNoKeyCode;

std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : test_support::logged())
        if (r.target == "tavik::macos::macos_impl") out.push_back(r.message);
    return out;
}

std::size_t layout_queries() {
    return mt::call_count("TISCopyCurrentKeyboardInputSource") +
           mt::call_count("TISCopyCurrentKeyboardLayoutInputSource") +
           mt::call_count("TISCopyCurrentASCIICapableKeyboardLayoutInputSource");
}

mt::KeyTranslation types(std::uint16_t code, std::u16string units) {
    return {code, 0, std::move(units)};
}

mt::InputSourceSpec source(std::string id, std::vector<mt::KeyTranslation> keys) {
    return {mt::KeyboardLayout{std::move(keys)}, std::move(id)};
}

class Simulator : public ::testing::Test {
protected:
    void SetUp() override {
        mt::reset();
        qtx_common::log::install(test_support::capture_sink, qtx_common::log::Level::Trace);
        test_support::clear_log();
    }
    void TearDown() override {
        // Only the simulator's own source may still be held.
        EXPECT_EQ(mt::live_references(mt::ObjectKind::input_source), 0u);
        EXPECT_EQ(mt::live_references(mt::ObjectKind::event), 0u);
        mt::reset();
    }
};

TEST_F(Simulator, KeycodeOfEveryKey) {
    // By index, 0 to 79, as the keys are listed.
    const std::uint16_t expected[80] = {
        58, 51,  57, 55,  59,  117, 125, 119, 53, 122, 109, 103, 111, 120, 99, 118,
        96, 97,  98, 100, 101, 115, 123, 55,  58, 121, 116, 36,  124, 56,  49, 55,
        48, 126, 55, 82,  83,  84,  85,  86,  87, 88,  89,  91,  92,  X,   71, X,
        X,  X,   X,  X,   X,   X,   X,   X,   X,  X,   105, X,   114, X,   X,  72,
        73, 74,  X,  71,  54,  X,   67,  69,  78, 65,  75,  81,  76,  60,  62, 61,
    };
    Tavik tavik = Tavik::create();
    int without = 0;
    for (std::size_t index = 0; index < 80; ++index) {
        const TavikKey key(static_cast<TavikKey::Kind>(index));
        EXPECT_EQ(keycode_of_key(tavik, key), expected[index]) << key.name();
        without += expected[index] == X;
    }
    EXPECT_EQ(without, 17);
    EXPECT_EQ(keycode_of_key(tavik, *TavikKey::layout(U'5')), 23);
    EXPECT_EQ(keycode_of_key(tavik, TavikKey::raw(0x7F)), 0x7F);
    EXPECT_EQ(keycode_of_key(tavik, TavikKey::raw(0xFFFF)), 0xFFFF);
    // Digits and - . / = never ask the layout.
    EXPECT_EQ(layout_queries(), 0u);
}

TEST_F(Simulator, LayoutIndependentCharactersSkipTheLayout) {
    // A layout that would answer otherwise for each of them.
    mt::set_input_source(Slot::keyboard, source("com.example.odd",
                                                {types(1, u"5"), types(2, u"-"), types(3, u"."),
                                                 types(4, u"/"), types(5, u"="), types(6, u"0")}));
    Tavik tavik = Tavik::create();
    const std::pair<char32_t, std::uint16_t> rows[] = {
        {U'5', 23}, {U'-', 27}, {U'.', 47}, {U'/', 44}, {U'=', 24}, {U'0', 29}, {U'9', 25}};
    for (const auto& [c, code] : rows)
        EXPECT_EQ(keycode_for_char(tavik, c), code);
    EXPECT_EQ(layout_queries(), 0u);
}

TEST_F(Simulator, CharacterMissingFromLayoutAndTable) {
    mt::set_input_source(Slot::keyboard, source("com.example.a", {types(0, u"a")}));
    Tavik tavik = Tavik::create();
    EXPECT_EQ(keycode_of_key(tavik, *TavikKey::layout(U'A')), X);
    EXPECT_EQ(layout_queries(), 1u);
    // Missing from the layout but on the US keys.
    EXPECT_EQ(keycode_of_key(tavik, *TavikKey::layout(U'q')), 12);
}

TEST_F(Simulator, FixedTableWithoutLayout) {
    Tavik tavik = Tavik::create();
    // The US-ANSI keys from 39 to 122; every other character there has none.
    const std::string characters = "',-./0123456789;=[\\]`abcdefghijklmnopqrstuvwxyz";
    const std::uint16_t codes[] = {39, 43, 27, 47, 44, 29, 18, 19, 20, 21, 23, 22, 26, 28, 25, 41,
                                   24, 33, 42, 30, 50, 0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40,
                                   37, 46, 45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
    ASSERT_EQ(characters.size(), std::size(codes));
    for (char32_t c = 0; c < 200; ++c) {
        const auto at = characters.find(static_cast<char>(c));
        const std::uint16_t expected = c < 128 && at != std::string::npos ? codes[at] : X;
        EXPECT_EQ(keycode_for_char(tavik, c), expected) << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(keycode_for_char(tavik, U'\u00e9'), X);
    EXPECT_EQ(keycode_for_char(tavik, 0x10FFFF), X);
}

struct SourceCase {
    std::string name;
    std::optional<mt::InputSourceSpec> keyboard;
    std::optional<mt::InputSourceSpec> keyboard_layout;
    std::optional<mt::InputSourceSpec> ascii_capable;
    std::uint16_t code_of_q;
    bool byte_pointer_fails = false;
};

mt::InputSourceSpec q_at(std::uint16_t code, std::string id = "com.example.q") {
    return source(std::move(id), {types(code, u"q")});
}

class SourceOrder : public Simulator, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourceOrder, FirstSourceWithLayoutDataAnswers) {
    const SourceCase& c = GetParam();
    mt::set_input_source(Slot::keyboard, c.keyboard);
    mt::set_input_source(Slot::keyboard_layout, c.keyboard_layout);
    mt::set_input_source(Slot::ascii_capable_layout, c.ascii_capable);
    if (c.byte_pointer_fails) mt::fail(mt::Call::CFDataGetBytePtr);
    Tavik tavik = Tavik::create();
    EXPECT_EQ(keycode_for_char(tavik, U'q'), c.code_of_q);
    // Every source copied was released once; TearDown checks that none is left.
    EXPECT_EQ(mt::released(mt::ObjectKind::input_source),
              mt::created(mt::ObjectKind::input_source));
}

const mt::InputSourceSpec kNoData = {std::nullopt, std::string("com.example.nodata")};

INSTANTIATE_TEST_SUITE_P(
    Table, SourceOrder,
    ::testing::Values(
        SourceCase{"KeyboardFirst", q_at(100), q_at(101, "b"), q_at(102, "c"), 100},
        SourceCase{"KeyboardWithoutData", kNoData, q_at(101, "b"), q_at(102, "c"), 101},
        SourceCase{"OnlyAsciiCapable", std::nullopt, std::nullopt, q_at(102, "c"), 102},
        SourceCase{"TwoWithoutData", kNoData, kNoData, q_at(102, "c"), 102},
        SourceCase{"NoneWithData", kNoData, std::nullopt, kNoData, 12},
        SourceCase{"NoSources", std::nullopt, std::nullopt, std::nullopt, 12},
        // The first source with data decides even when its id is unusable.
        SourceCase{"NoId",
                   mt::InputSourceSpec{mt::KeyboardLayout{{types(100, u"q")}}, std::nullopt},
                   q_at(101, "b"), std::nullopt, 12},
        SourceCase{"IdNotUtf8", q_at(100, "com.\xff.x"), q_at(101, "b"), std::nullopt, 12},
        SourceCase{"Id254Bytes", q_at(100, std::string(254, 'i')), std::nullopt, std::nullopt, 100},
        SourceCase{"Id255Bytes", q_at(100, std::string(255, 'i')), std::nullopt, std::nullopt, 12},
        SourceCase{"NoLayoutBytes", q_at(100), std::nullopt, std::nullopt, 12, true},
        SourceCase{"LayoutLacksIt", source("com.example.a", {types(0, u"a")}), q_at(101, "b"),
                   std::nullopt, 12}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST_F(Simulator, LastKeyCodeTypingACharacterWins) {
    mt::set_input_source(Slot::keyboard, source("com.example.twice",
                                                {types(3, u"a"), types(9, u"a"), types(5, u"b")}));
    Tavik tavik = Tavik::create();
    EXPECT_EQ(keycode_for_char(tavik, U'a'), 9);
    EXPECT_EQ(keycode_for_char(tavik, U'b'), 5);
}

TEST_F(Simulator, OneMapPerInputSourceId) {
    mt::set_input_source(Slot::keyboard, source("com.example.one", {types(7, u"a")}));
    Tavik tavik = Tavik::create();
    test_support::clear_log();
    EXPECT_EQ(keycode_for_char(tavik, U'a'), 7);
    EXPECT_EQ(keycode_for_char(tavik, U'b'), 11);  // from the US keys
    EXPECT_EQ(keycode_for_char(tavik, U'a'), 7);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Create keyboard map for com.example.one"}));
    EXPECT_EQ(mt::call_count("UCKeyTranslate"), 128u);

    mt::set_input_source(Slot::keyboard, source("com.example.two", {types(8, u"a")}));
    EXPECT_EQ(keycode_for_char(tavik, U'a'), 8);
    // Back on the first layout: its kept map answers, even though the layout changed.
    mt::set_input_source(Slot::keyboard, source("com.example.one", {types(9, u"a")}));
    EXPECT_EQ(keycode_for_char(tavik, U'a'), 7);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Create keyboard map for com.example.one",
                                                 "Create keyboard map for com.example.two"}));
    EXPECT_EQ(tavik.keyboard_map_cache.size(), 2u);
}

TEST_F(Simulator, DeadKeyDoesNotChangeTheNextCode) {
    // Key 5 is a dead key (the diaeresis); key 6 types e, or ë after it.
    mt::set_input_source(
        Slot::keyboard,
        mt::InputSourceSpec{mt::KeyboardLayout{{{5, 0, u"", 7}, {6, 0, u"e"}, {6, 7, u"\u00eb"}}},
                            std::string("com.example.dead")});
    Tavik tavik = Tavik::create();
    EXPECT_EQ(keycode_for_char(tavik, U'e'), 6);
    EXPECT_EQ(keycode_for_char(tavik, U'\u00eb'), X);
}

TEST_F(Simulator, LayoutTextRows) {
    mt::set_keyboard_type(0x1234);
    mt::set_input_source(
        Slot::keyboard,
        mt::InputSourceSpec{mt::KeyboardLayout{{
                                types(1, u"\xD800"),      // a lone high surrogate: skipped
                                types(2, u"\xDC00x"),     // a lone low surrogate: skipped
                                types(3, u""),            // nothing typed: skipped
                                types(4, u"\U0001F600"),  // a pair: one character
                                types(5, u"ab"),          // the first character counts
                                {6, 0, u"k", 0, 0x34},    // the keyboard type's low byte
                                {7, 0, u"m", 0, 0x1234},  // not the whole type
                                types(8, u"\u00e9"),
                                types(9, u"q\xDC00"),  // invalid after the first: skipped
                            }},
                            std::string("com.example.rows")});
    Tavik tavik = Tavik::create();
    const CharMap map = [&] {
        keycode_for_char(tavik, U'a');
        return tavik.keyboard_map_cache.at("com.example.rows");
    }();
    EXPECT_EQ(map, (CharMap{{U'\U0001F600', 4}, {U'a', 5}, {U'k', 6}, {U'\u00e9', 8}}));
    EXPECT_EQ(keycode_for_char(tavik, U'\u00e9'), 8);
    EXPECT_EQ(keycode_for_char(tavik, U'm'), 46);  // the US key
}

struct PostCase {
    const char* name;
    CGEventFlags flags;
    bool keep;
    CGKeyCode code;
    CGEventFlags posted;
};

TEST_F(Simulator, PostEventStampsFlagsAndMark) {
    constexpr CGEventFlags kShift = kCGEventFlagMaskShift;
    constexpr CGEventFlags kCommand = kCGEventFlagMaskCommand;
    constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
    // New events start with shift; F11 also carries the function flag of its own.
    const PostCase cases[] = {
        {"written", kCommand, false, 36, kCommand},
        {"kept", kCommand, true, 36, kShift},
        {"F11 without flags keeps its own", 0, false, 103, kShift | kFn},
        {"F11 with flags", kCommand, false, 103, kCommand},
        {"F11 kept", kCommand, true, 103, kShift | kFn},
        {"return without flags clears them", 0, false, 36, 0},
        {"F10 without flags clears them", 0, false, 109, 0},
    };
    mt::set_modifier_flags(kShift);
    CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
    for (const PostCase& c : cases) {
        SCOPED_TRACE(c.name);
        mt::clear_events();
        post_event(c.flags, c.keep, CGEventCreateKeyboardEvent(source, c.code, false), c.code);
        const auto posted = mt::posted_events();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].location, kCGHIDEventTap);
        EXPECT_EQ(posted[0].event.flags, c.posted);
        EXPECT_EQ(posted[0].event.fields.at(kCGEventSourceUserData), INJECTED_EVENT_MARK);
        EXPECT_EQ(posted[0].event.fields.at(kCGKeyboardEventKeycode), c.code);
        EXPECT_EQ(mt::live_references(mt::ObjectKind::event), 0u);
    }
    CFRelease(source);
    mt::pump();
}

TEST_F(Simulator, DoubleClickInterval) {
    struct Case {
        double seconds;
        std::uint32_t ms;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0.25, 250, {"double click interval: 250ms"}},
        {0.5, 500, {"double click interval: 500ms"}},
        {0.0005, 0, {"double click interval: 0ms"}},
        {0, 500, {}},
        {-1, 500, {}},
        {std::numeric_limits<double>::quiet_NaN(), 500, {}},
        {1e300, 4294967295u, {"double click interval: 4294967295ms"}},
        {std::numeric_limits<double>::infinity(),
         4294967295u,
         {"double click interval: 4294967295ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        mt::set_double_click_interval(c.seconds);
        test_support::clear_log();
        Tavik tavik = Tavik::create();
        EXPECT_EQ(tavik.double_click_interval_ms, c.ms);
        EXPECT_EQ(lines(), c.lines);
        EXPECT_NE(tavik.event_source(), nullptr);
        EXPECT_EQ(tavik.flags, 0u);
        EXPECT_FALSE(tavik.keep_event_flags);
        EXPECT_EQ(tavik.click_count, 1u);
    }
}

TEST_F(Simulator, WithoutEventSource) {
    mt::fail(mt::Call::CGEventSourceCreate);
    Tavik tavik = Tavik::create();
    EXPECT_EQ(tavik.event_source(), nullptr);
    EXPECT_EQ(keycode_of_key(tavik, TavikKey(TavikKey::Alt)), 58);
}

TEST_F(Simulator, SourceReleasedWithTheSimulator) {
    {
        Tavik tavik = Tavik::create();
        Tavik moved = std::move(tavik);
        EXPECT_EQ(mt::live_references(mt::ObjectKind::event_source), 1u);
        EXPECT_EQ(mt::retain_count(moved.event_source()), 1u);
    }
    EXPECT_EQ(mt::live_references(mt::ObjectKind::event_source), 0u);
}

using SimulatorDeathTest = Simulator;

TEST_F(SimulatorDeathTest, ExceptionFromTheIntervalEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mt::set_double_click_exception(std::string("NSInternalInconsistencyException"));
    EXPECT_DEATH(Tavik::create(), "Uncaught exception NSInternalInconsistencyException");
    mt::set_double_click_exception(std::nullopt);
    EXPECT_DEATH(Tavik::create(), "Uncaught exception nil");
}

}  // namespace
}  // namespace tavik::macos::macos_impl
