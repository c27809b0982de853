#include "mac_platform/input_sources.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mac_platform/core_foundation.hpp"
#include "mac_platform/objc.hpp"
#include "mac_platform/testing.hpp"

namespace {

namespace mp = mac_platform;
namespace mpt = mac_platform::testing;

class InputSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        mpt::reset();
    }
    void TearDown() override { mpt::reset(); }
};

// A layout with a dead acute accent (32) that makes 'a' (0) into U+00E1.
mpt::KeyboardLayout accent_layout() {
    return {{
        {.key_code = 0, .units = u"a"},
        {.key_code = 11, .units = u"b"},
        {.key_code = 32, .next_state = 5},
        {.key_code = 0, .dead_key_state = 5, .units = u"\u00e1"},
        {.key_code = 1, .units = u"s", .keyboard_type = 0x2C},
        {.key_code = 2, .units = u"abcdef"},
        {.key_code = 3, .units = std::u16string(1, char16_t{0xD800})},
    }};
}

const mp::UCKeyboardLayout* layout_of(mp::TISInputSourceRef source) {
    auto data = static_cast<mp::CFDataRef>(
        mp::TISGetInputSourceProperty(source, mp::kTISPropertyUnicodeKeyLayoutData));
    return data == nullptr
               ? nullptr
               : reinterpret_cast<const mp::UCKeyboardLayout*>(mp::CFDataGetBytePtr(data));
}

TEST_F(InputSourcesTest, LayoutsTranslateByKeyDeadKeyStateAndKeyboardType) {
    mpt::set_input_source(mpt::InputSourceSlot::keyboard, mpt::InputSourceSpec{accent_layout()});
    mp::TISInputSourceRef source = mp::TISCopyCurrentKeyboardInputSource();
    const mp::UCKeyboardLayout* layout = layout_of(source);
    ASSERT_NE(layout, nullptr);

    struct Case {
        std::uint16_t code;
        std::uint32_t state;
        std::uint32_t keyboard_type;
        std::uint32_t options;
        mp::UniCharCount room;
        std::u16string units;
        std::uint32_t state_after;
    };
    const Case cases[] = {
        {0, 0, 40, 0x80000000, 4, u"a", 0},
        {11, 0, 40, 0x80000000, 4, u"b", 0},
        // A dead key types nothing and leaves its state for the next key.
        {32, 0, 40, 0x80000000, 4, u"", 5},
        {0, 5, 40, 0x80000000, 4, u"\u00e1", 0},
        {11, 5, 40, 0x80000000, 4, u"", 0},
        {32, 0, 40, mp::kUCKeyTranslateNoDeadKeysMask, 4, u"", 0},
        // Keyboard types match exactly: a type whose low byte is 0x2C is another type.
        {1, 0, 0x2C, 0x80000000, 4, u"s", 0},
        {1, 0, 0x12C, 0x80000000, 4, u"", 0},
        {2, 0, 40, 0x80000000, 4, u"abcd", 0},
        {3, 0, 40, 0x80000000, 4, std::u16string(1, char16_t{0xD800}), 0},
        {127, 0, 40, 0x80000000, 4, u"", 0},
    };
    for (const auto& c : cases) {
        std::uint32_t state = c.state;
        mp::UniChar out[4] = {};
        mp::UniCharCount length = 99;
        ASSERT_EQ(mp::UCKeyTranslate(layout, c.code, mp::kUCKeyActionDisplay, 0, c.keyboard_type,
                                     c.options, &state, c.room, &length, out),
                  mp::noErr);
        EXPECT_EQ(std::u16string(out, length), c.units) << c.code << " in state " << c.state;
        EXPECT_EQ(state, c.state_after) << c.code << " in state " << c.state;
    }
    std::uint32_t state = 0;
    mp::UniCharCount length = 0;
    EXPECT_EQ(mp::UCKeyTranslate(layout, 0, 3, 0, 40, 0, &state, 4, &length, nullptr),
              mp::paramErr);
    EXPECT_EQ(mpt::call_count("UCKeyTranslate"), std::size(cases) + 1);
    mp::CFRelease(source);
}

TEST_F(InputSourcesTest, TheKeyboardTypeIsTheTestsAllThirtyTwoBits) {
    EXPECT_EQ(mp::LMGetKbdType(), 40U);
    mpt::set_keyboard_type(0x12C);
    EXPECT_EQ(mp::LMGetKbdType(), 0x12CU);
    mpt::reset();
    EXPECT_EQ(mp::LMGetKbdType(), 40U);
}

TEST_F(InputSourcesTest, EachSlotCopiesItsSourceWithTheIdBytesAsGiven) {
    const std::string long_id(254, 'k');
    mpt::set_input_source(mpt::InputSourceSlot::keyboard, std::nullopt);
    mpt::set_input_source(mpt::InputSourceSlot::keyboard_layout,
                          mpt::InputSourceSpec{.id = "com.example.keylayout.Raw\xff"});
    mpt::set_input_source(mpt::InputSourceSlot::ascii_capable_layout,
                          mpt::InputSourceSpec{accent_layout(), long_id});

    EXPECT_EQ(mp::TISCopyCurrentKeyboardInputSource(), nullptr);
    mp::TISInputSourceRef layout_source = mp::TISCopyCurrentKeyboardLayoutInputSource();
    mp::TISInputSourceRef ascii = mp::TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
    ASSERT_NE(layout_source, nullptr);
    ASSERT_NE(ascii, nullptr);
    EXPECT_EQ(mp::TISGetInputSourceProperty(layout_source, mp::kTISPropertyUnicodeKeyLayoutData),
              nullptr);

    auto id_text = [](mp::TISInputSourceRef source,
                      mp::CFIndex size) -> std::optional<std::string> {
        auto id = static_cast<mp::CFStringRef>(
            mp::TISGetInputSourceProperty(source, mp::kTISPropertyInputSourceID));
        std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
        if (id == nullptr ||
            !mp::CFStringGetCString(id, buffer.data(), size, mp::kCFStringEncodingUTF8)) {
            return std::nullopt;
        }
        return std::string(buffer.data());
    };
    // Not UTF-8 comes through as it is: whoever reads it checks.
    EXPECT_EQ(id_text(layout_source, 255), "com.example.keylayout.Raw\xff");
    EXPECT_EQ(id_text(ascii, 255), long_id);
    EXPECT_EQ(id_text(ascii, 254), std::nullopt);

    // Properties are the source's, not the caller's references.
    EXPECT_EQ(mpt::live_references(), 2U);
    EXPECT_EQ(mpt::created(mpt::ObjectKind::input_source), 2U);

    // A later change leaves the copies as they were; each copy is a reference of its own.
    mpt::set_input_source(mpt::InputSourceSlot::ascii_capable_layout, std::nullopt);
    EXPECT_EQ(mp::TISCopyCurrentASCIICapableKeyboardLayoutInputSource(), nullptr);
    EXPECT_EQ(id_text(ascii, 255), long_id);
    mp::CFRelease(layout_source);
    mp::CFRelease(ascii);
    EXPECT_EQ(mpt::live_references(), 0U);
    EXPECT_EQ(mpt::released(mpt::ObjectKind::input_source), 2U);
}

TEST_F(InputSourcesTest, LayoutBytesLiveAsLongAsTheirSource) {
    mpt::set_input_source(mpt::InputSourceSlot::keyboard, mpt::InputSourceSpec{accent_layout()});
    mp::TISInputSourceRef source = mp::TISCopyCurrentKeyboardInputSource();
    const mp::UCKeyboardLayout* layout = layout_of(source);
    auto data = static_cast<mp::CFDataRef>(
        mp::TISGetInputSourceProperty(source, mp::kTISPropertyUnicodeKeyLayoutData));
    mpt::fail(mpt::Call::CFDataGetBytePtr);
    EXPECT_EQ(mp::CFDataGetBytePtr(data), nullptr);
    EXPECT_EQ(mp::CFDataGetBytePtr(data), reinterpret_cast<const std::uint8_t*>(layout));
    mp::CFRelease(source);

    std::uint32_t state = 0;
    mp::UniChar out[4] = {};
    mp::UniCharCount length = 0;
    EXPECT_DEATH(mp::UCKeyTranslate(layout, 0, 3, 0, 40, 0, &state, 4, &length, out),
                 "UCKeyTranslate: data used after its last release");
    EXPECT_DEATH(mp::CFDataGetBytePtr(data), "data used after its last release");
    EXPECT_DEATH(mp::CFRelease(data), "data released once more");
}

TEST_F(InputSourcesTest, TheDoubleClickIntervalAnswersOrRaises) {
    const mp::ObjcClass nsevent = mp::objc_getClass("NSEvent");
    ASSERT_NE(nsevent, nullptr);
    EXPECT_EQ(mp::objc_getClass("NSView"), nullptr);
    const mp::ObjcSelector interval = mp::sel_registerName("doubleClickInterval");
    EXPECT_EQ(mp::sel_registerName("doubleClickInterval"), interval);
    EXPECT_NE(mp::sel_registerName("keyRepeatDelay"), interval);

    EXPECT_DOUBLE_EQ(mp::objc_msgSend(nsevent, interval), 0.5);
    EXPECT_DOUBLE_EQ(mp::objc_msgSend(nullptr, interval), 0.0);
    mpt::set_double_click_interval(0.25);
    EXPECT_DOUBLE_EQ(mp::objc_msgSend(nsevent, interval), 0.25);

    // None: nothing raised; else the reason, itself none for nil.
    using Raised = std::optional<std::optional<std::string>>;
    auto reason_raised = [&]() -> Raised {
        try {
            mp::objc_msgSend(nsevent, interval);
        } catch (const mp::ObjcException& e) {
            return e.reason();
        }
        return std::nullopt;
    };
    mpt::set_double_click_exception("window server gone");
    EXPECT_EQ(reason_raised(), Raised(std::in_place, "window server gone"));
    mpt::set_double_click_exception(std::nullopt);
    EXPECT_EQ(reason_raised(), Raised(std::in_place, std::nullopt));
    mpt::set_double_click_interval(-1);
    EXPECT_EQ(reason_raised(), Raised());
    EXPECT_THROW(mp::objc_msgSend(nsevent, mp::sel_registerName("keyRepeatDelay")),
                 mp::ObjcException);
}

}  // namespace
