#include "tavik/key.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TavikKey layout(char32_t c) {
    return *TavikKey::layout(c);
}

TEST(TavikKey, PayloadsOfLayoutAndRaw) {
    EXPECT_EQ(layout(U'a').kind(), TavikKey::Layout);
    EXPECT_EQ(layout(U'a').character(), U'a');
    EXPECT_EQ(layout(U'a').code(), 0u);
    EXPECT_EQ(TavikKey::raw(300).code(), 300u);
    EXPECT_EQ(TavikKey::raw(300).character(), 0u);
    EXPECT_EQ(TavikKey(TavikKey::Alt).character(), 0u);
    EXPECT_EQ(TavikKey(TavikKey::Layout), layout(0));
    EXPECT_EQ(TavikKey(TavikKey::Raw), TavikKey::raw(0));
    EXPECT_NE(layout(U'a'), layout(U'b'));
    EXPECT_NE(TavikKey::raw(65), layout(U'A'));
    // Only Unicode scalar values are characters.
    EXPECT_TRUE(TavikKey::layout(0xD7FF));
    EXPECT_FALSE(TavikKey::layout(0xD800));
    EXPECT_FALSE(TavikKey::layout(0xDFFF));
    EXPECT_TRUE(TavikKey::layout(0xE000));
    EXPECT_TRUE(TavikKey::layout(0x10FFFF));
    EXPECT_FALSE(TavikKey::layout(0x110000));
}

TEST(TavikKey, DebugText) {
    struct Case {
        TavikKey key;
        const char* text;
    };
    const Case cases[] = {
        {TavikKey(TavikKey::Alt), "Alt"},
        {TavikKey(TavikKey::F10), "F10"},
        {TavikKey(TavikKey::RightAlt), "RightAlt"},
        {layout(U'a'), "Layout('a')"},
        {layout(U' '), "Layout(' ')"},
        {TavikKey(TavikKey::Layout), "Layout('\\0')"},
        {layout(U'\''), "Layout('\\'')"},
        {layout(U'\\'), "Layout('\\\\')"},
        {layout(U'\n'), "Layout('\\n')"},
        {layout(0x1B), "Layout('\\u{1b}')"},
        {layout(0x7F), "Layout('\\u{7f}')"},
        {layout(U'\u00e9'), "Layout('\u00e9')"},
        {layout(U'\U0001F600'), "Layout('\U0001F600')"},
        {TavikKey::raw(127), "Raw(127)"},
        {TavikKey::raw(0), "Raw(0)"},
        {TavikKey::raw(65535), "Raw(65535)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_text(c.key), c.text) << c.text;
}

}  // namespace
}  // namespace tavik
