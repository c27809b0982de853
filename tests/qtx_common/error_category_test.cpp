#include "qtx_common/error_category.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace sample {

enum class Errc { bad_frame = 1, timed_out, refused };
using qtx_common::make_error_code;

}  // namespace sample

template <>
struct qtx_common::ErrorTable<sample::Errc> {
    static constexpr const char* name = "sample";
    static constexpr ErrorEntry<sample::Errc> entries[] = {
        {sample::Errc::bad_frame, "bad frame"},
        {sample::Errc::timed_out, "timed out", std::errc::timed_out},
        {sample::Errc::refused, "refused", std::errc::connection_refused},
    };
};

template <>
struct std::is_error_code_enum<sample::Errc> : std::true_type {};

namespace {

TEST(ErrorCategory, CodesCompareEqualToTheirEnumValueOnly) {
    const std::error_code code = sample::Errc::bad_frame;
    EXPECT_EQ(code, sample::Errc::bad_frame);
    EXPECT_NE(code, sample::Errc::timed_out);
    EXPECT_EQ(code.value(), 1);
    EXPECT_STREQ(code.category().name(), "sample");
    EXPECT_EQ(&code.category(), &qtx_common::error_category<sample::Errc>());
    // The same number in another category is another error.
    EXPECT_NE(code, std::error_code(1, std::generic_category()));
}

TEST(ErrorCategory, MessagesComeFromTheTable) {
    struct Case {
        std::error_code code;
        std::string message;
    };
    const Case cases[] = {
        {sample::Errc::bad_frame, "bad frame"},
        {sample::Errc::timed_out, "timed out"},
        {sample::Errc::refused, "refused"},
        {std::error_code(7, qtx_common::error_category<sample::Errc>()), "sample error 7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code.message(), c.message);
}

TEST(ErrorCategory, EntriesWithAGenericConditionMatchThatErrc) {
    const std::error_code timed_out = sample::Errc::timed_out;
    EXPECT_EQ(timed_out, std::errc::timed_out);
    EXPECT_EQ(timed_out.default_error_condition(), std::errc::timed_out);
    EXPECT_EQ(std::error_code(sample::Errc::refused), std::errc::connection_refused);
    EXPECT_NE(timed_out, std::errc::connection_refused);

    // Without a condition a code matches no errc, not even one with its number.
    const std::error_code bad_frame = sample::Errc::bad_frame;
    EXPECT_NE(bad_frame, std::errc::operation_not_permitted);
    EXPECT_EQ(bad_frame.default_error_condition().category(), bad_frame.category());
}

}  // namespace
