// Test support for the message-set tests (data_*_test.cpp): the written text of a message,
// reading a text as an expected message or refusal, and a message in its tag-first,
// content-first and array forms.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/json.hpp"

namespace data_test {

namespace ipc = libhalvoran::ipc;
namespace data = libhalvoran::ipc::data;
namespace json = qtx_common::json;
using ipc::Data;
using ::testing::HasSubstr;

inline constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
inline constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline std::string write(const Data& d) {
    std::string out;
    ipc::write_data_json(out, d);
    return out;
}

// A message and its text as written.
struct WriteCase {
    Data value;
    std::string text;
};

// How a message that is read is held against the expected one.
enum class Compare {
    TextAndValue,  // the written texts (they tell -0.0 from 0.0 and the variant index) and ==
    Value,         // == alone
};

struct Expect {
    std::optional<Data> value;     // accepted as this value
    std::string_view phrase = {};  // refused: text the error message holds, where one is given
    Compare compare = Compare::TextAndValue;
};
inline Expect ok(Data d, Compare compare = Compare::TextAndValue) {
    return {std::move(d), {}, compare};
}
inline Expect refused(std::string_view phrase = {}) {
    return {std::nullopt, phrase};
}

inline void check_read(std::string_view text, const Expect& e) {
    SCOPED_TRACE(text);
    json::Error error;
    auto d = ipc::read_data_json(text, &error);
    if (e.value) {
        ASSERT_TRUE(d) << error.message;
        if (e.compare == Compare::TextAndValue) {
            EXPECT_EQ(write(*d), write(*e.value));
        }
        EXPECT_TRUE(*d == *e.value) << write(*d);
    } else {
        if (d) ADD_FAILURE() << "read as " << write(*d);
        EXPECT_NE(error.kind, json::Error::Kind::None);
        EXPECT_THAT(error.message, HasSubstr(e.phrase));
    }
}

// A tagged value {"t":..,"c":..} in its three forms. With the tag first the content is read
// straight from the text, as in the array form; with the content first the whole content,
// nested tags included, is read from the buffered tree.
inline std::string tag_first(std::string_view kind, std::string_view content) {
    return "{\"t\":\"" + std::string(kind) + "\",\"c\":" + std::string(content) + "}";
}
inline std::string content_first(std::string_view kind, std::string_view content) {
    return "{\"c\":" + std::string(content) + ",\"t\":\"" + std::string(kind) + "\"}";
}
inline std::string array_form(std::string_view kind, std::string_view content) {
    return "[\"" + std::string(kind) + "\"," + std::string(content) + "]";
}

// One message's content under its kind: direct is the reading with the tag first, buffered
// the reading with the content first.
struct PathCase {
    std::string_view kind;
    std::string content;
    Expect direct;
    Expect buffered;

    PathCase(std::string_view k, std::string c, Expect both)
        : kind(k), content(std::move(c)), direct(both), buffered(std::move(both)) {}
    PathCase(std::string_view k, std::string c, Expect d, Expect b)
        : kind(k), content(std::move(c)), direct(std::move(d)), buffered(std::move(b)) {}
};

namespace detail {
inline void check_paths(const std::vector<PathCase>& cases, bool with_array) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.content);
        check_read(tag_first(c.kind, c.content), c.direct);
        if (with_array) check_read(array_form(c.kind, c.content), c.direct);
        check_read(content_first(c.kind, c.content), c.buffered);
    }
}
}  // namespace detail

// Each case with its tag first and with its content first.
inline void check_paths(const std::vector<PathCase>& cases) {
    detail::check_paths(cases, false);
}
// As check_paths, and each case in the array form too, which reads directly.
inline void check_paths_and_array(const std::vector<PathCase>& cases) {
    detail::check_paths(cases, true);
}

}  // namespace data_test
