#include "qtx_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  abc \r\n", "abc"},
        {"\t\v\fabc", "abc"},
        {"\xC2\xA0"
         "abc"
         "\xE3\x80\x80",
         "abc"},  // no-break space, ideographic space
        {"\xE2\x80\xA8"
         "a b"
         "\xE2\x80\x89",
         "a b"},  // line separator, thin space
        {"\xEF\xBB\xBF"
         "abc",
         "\xEF\xBB\xBF"
         "abc"},                                 // a byte-order mark stays
        {"abc\xE2\x80\x8B", "abc\xE2\x80\x8B"},  // zero-width space is no space
        {" \n ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qtx_common::trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(TrimWhiteSpace, CutsEveryWhiteSpaceCharacterAtBothEnds) {
    const std::string_view kWhiteSpace[] = {
        "\t",           "\n",           "\v",
        "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80",
    };
    for (auto ws : kWhiteSpace) {
        const std::string text = std::string(ws) + "12" + std::string(ws) + std::string(ws);
        EXPECT_EQ(qtx_common::trim_white_space(text), "12") << text;
    }
}

TEST(TrimWhiteSpace, LeavesInvalidTextAsItIs) {
    const std::string text = " 12\xFF ";
    EXPECT_EQ(qtx_common::trim_white_space(text), text);
}

}  // namespace
