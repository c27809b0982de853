#include "qtx_common/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace crypto = qtx_common::crypto;
using crypto::Bytes;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64, EncodesWithPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(crypto::base64_encode(bytes_of(plain)), encoded);
        EXPECT_EQ(crypto::base64_decode(encoded), bytes_of(plain)) << encoded;
    }
}

TEST(Base64, DecodesOnlyTheStrictForm) {
    for (std::string_view text : {"Zg", "Zg=", "Zg==\n", " Zg==", "Zm9v=", "Zm-v", "Zh=="})
        EXPECT_EQ(crypto::base64_decode(text), std::nullopt) << text;
}

TEST(RandomString, TakesItsCharactersFromTheAlphabet) {
    for (std::size_t count : {0u, 1u, 6u, 64u}) {
        const std::string text = crypto::random_string(count, "abc");
        EXPECT_EQ(text.size(), count);
        EXPECT_EQ(text.find_first_not_of("abc"), std::string::npos) << text;
    }
    EXPECT_EQ(crypto::random_string(8, "z"), "zzzzzzzz");
}

}  // namespace
