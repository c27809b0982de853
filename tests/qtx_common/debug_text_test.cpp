#include "qtx_common/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qtx_common/utf8.hpp"

namespace {

using namespace std::string_literals;

TEST(DebugQuoted, EscapesWhatWouldBreakTheLine) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain 'text'", R"("plain 'text'")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
        {"nul\0end"s, R"("nul\0end")"},
        {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},  // a C1 control
        {"\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80", "\"\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},                            // not UTF-8: U+FFFD
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(qtx_common::debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(DebugQuoted, OneCharacterInSingleQuotes) {
    struct Case {
        char32_t c;
        std::string quoted;
    };
    const Case cases[] = {
        {U'a', "'a'"},         {U'\'', R"('\'')"},   {U'"', R"('"')"},
        {U'\\', R"('\\')"},    {U'\0', R"('\0')"},   {0x1B, R"('\u{1b}')"},
        {0x9F, R"('\u{9f}')"}, {0xE9, "'\xC3\xA9'"}, {0x1F600, "'\xF0\x9F\x98\x80'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qtx_common::debug_quoted(c.c), c.quoted) << c.quoted;
}

TEST(EncodeUtf8, EveryLengthAtItsBounds) {
    struct Case {
        char32_t c;
        std::string_view bytes;
    };
    const Case cases[] = {
        {0x00, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out;
        qtx_common::append_utf8(out, c.c);
        EXPECT_EQ(out, c.bytes) << static_cast<unsigned>(c.c);
    }
}

}  // namespace
