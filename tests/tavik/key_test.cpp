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

}  // namespace
}  // namespace tavik
