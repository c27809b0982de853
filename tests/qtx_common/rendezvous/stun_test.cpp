#include "qtx_common/rendezvous/stun.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace {

namespace rz = qtx_common::rendezvous;
using qtx_common::SocketAddress;
using test_support::hex;
using test_support::unhex;

// The sample responses of RFC 5769 (2.2 and 2.3): padding of spaces, integrity and
// fingerprint attributes the reader keeps but does not check.
constexpr const char* kRfcIpv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
constexpr const char* kRfcIpv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";
// What coturn 4.6.1 answered on [::1] to a request from port 58337.
constexpr const char* kCoturnResponse =
    "010100302112a4424f22c26b87723ea0fb775646"
    "002000140002c2f32112a4424f22c26b87723ea0fb775647"
    "80220014436f7475726e2d342e362e312027476f72737427";

rz::StunTransactionId id_of(const char* hex_text) {
    const auto bytes = unhex(hex_text);
    rz::StunTransactionId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

std::vector<std::uint8_t> encoded(const rz::StunMessage& message) {
    auto bytes = rz::encode_stun_message(message);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

TEST(StunMessage, BindingRequestBytes) {
    const auto id = id_of("0102030405060708090a0b0c");
    // Header, then SOFTWARE "abcde" padded with zeros to eight bytes.
    EXPECT_EQ(hex(encoded(rz::stun_binding_request(id, "abcde"))),
              "0001000c2112a4420102030405060708090a0b0c"
              "802200056162636465000000");
    EXPECT_EQ(hex(encoded(rz::stun_binding_request(id, ""))),
              "000100002112a4420102030405060708090a0b0c");
}

TEST(StunMessage, ReadsTheRfcSampleResponses) {
    const auto id = id_of("b7e7a701bc34d686fa87dfae");
    struct Case {
        const char* bytes;
        std::optional<SocketAddress> mapped;
    };
    const Case cases[] = {
        {kRfcIpv4Response, qtx_common::parse_ipv4_address("192.0.2.1", 32853)},
        {kRfcIpv6Response,
         qtx_common::parse_ipv6_address("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto message = rz::decode_stun_message(unhex(c.bytes));
        ASSERT_TRUE(message.ok()) << message.error().message;
        EXPECT_EQ(message->type, rz::kStunBindingSuccess);
        EXPECT_EQ(message->transaction_id, id);
        ASSERT_EQ(message->attributes.size(), 4u);
        // The value stops at its length; the padding's space is not part of it.
        EXPECT_EQ(
            std::string(message->attributes[0].value.begin(), message->attributes[0].value.end()),
            "test vector");
        EXPECT_TRUE(rz::answers_stun_request(*message, id));
        EXPECT_EQ(rz::stun_mapped_address(*message), c.mapped);
    }
}

TEST(StunMessage, ReadsCoturnsAnswer) {
    auto message = rz::decode_stun_message(unhex(kCoturnResponse));
    ASSERT_TRUE(message.ok()) << message.error().message;
    EXPECT_TRUE(rz::answers_stun_request(*message, id_of("4f22c26b87723ea0fb775646")));
    EXPECT_EQ(rz::stun_mapped_address(*message), qtx_common::parse_ipv6_address("::1", 58337));
}

TEST(StunMessage, MalformedInputIsAnError) {
    const char* cases[] = {
        "",
        "0101",
        // Length 4 with no attribute bytes, and with more than it says.
        "010100042112a442b7e7a701bc34d686fa87dfae",
        "010100002112a442b7e7a701bc34d686fa87dfae00000000",
        // A length that is no multiple of four.
        "010100032112a442b7e7a701bc34d686fa87dfae000000",
        // The top two bits of the type set: another protocol.
        "c10100002112a442b7e7a701bc34d686fa87dfae",
        // An attribute header cut short, and a value running past the end.
        "010100042112a442b7e7a701bc34d686fa87dfae0001",
        "010100082112a442b7e7a701bc34d686fa87dfae0001000800010050",
        // A value of 3 bytes whose padding is missing.
        "010100072112a442b7e7a701bc34d686fa87dfae80220003616263",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto message = rz::decode_stun_message(unhex(c));
        ASSERT_FALSE(message.ok());
        EXPECT_FALSE(message.error().message.empty());
    }
}

TEST(StunMessage, OnlyOurCookieAndIdAnswer) {
    const auto id = id_of("0102030405060708090a0b0c");
    auto other_id = id;
    other_id[11] ^= 1;
    struct Case {
        std::uint16_t type;
        std::uint32_t cookie;
        rz::StunTransactionId id;
        bool answers;
    };
    const Case cases[] = {
        {rz::kStunBindingSuccess, rz::kStunMagicCookie, id, true},
        {rz::kStunBindingError, rz::kStunMagicCookie, id, true},
        {rz::kStunBindingSuccess, rz::kStunMagicCookie, other_id, false},
        {rz::kStunBindingSuccess, 0, id, false},
        {rz::kStunBindingSuccess, rz::kStunMagicCookie ^ 1, id, false},
        {rz::kStunBindingRequest, rz::kStunMagicCookie, id, false},
        // A Binding indication.
        {0x0011, rz::kStunMagicCookie, id, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        rz::StunMessage message;
        message.type = c.type;
        message.cookie = c.cookie;
        message.transaction_id = c.id;
        // Through the wire form, as a server's answer arrives.
        auto read = rz::decode_stun_message(encoded(message));
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(rz::answers_stun_request(*read, id), c.answers);
    }
}

TEST(StunMessage, MappedAddressChoice) {
    rz::StunMessage base;
    base.type = rz::kStunBindingSuccess;
    base.transaction_id = id_of("0102030405060708090a0b0c");
    // 1.2.3.4:80 plain; XOR form of [::1]:1 under the cookie and the id above.
    const rz::StunAttribute plain{rz::kStunMappedAddress, unhex("0001005001020304")};
    const rz::StunAttribute xored{rz::kStunXorMappedAddress, unhex("00022113"
                                                                   "2112a442"
                                                                   "0102030405060708090a0b0d")};
    const rz::StunAttribute bad_xor{rz::kStunXorMappedAddress, unhex("0003000001020304")};
    const rz::StunAttribute short_plain{rz::kStunMappedAddress, unhex("000100500102")};
    struct Case {
        const char* name;
        std::vector<rz::StunAttribute> attributes;
        std::optional<SocketAddress> mapped;
    };
    const auto v4 = qtx_common::parse_ipv4_address("1.2.3.4", 80);
    const auto v6 = qtx_common::parse_ipv6_address("::1", 1);
    const Case cases[] = {
        {"xor first", {xored, plain}, v6},
        {"xor after plain", {plain, xored}, v6},
        {"plain alone", {plain}, v4},
        {"unreadable xor", {bad_xor, plain}, v4},
        {"neither readable", {bad_xor, short_plain}, std::nullopt},
        {"none", {{rz::kStunSoftware, {'x'}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = base;
        message.attributes = c.attributes;
        EXPECT_EQ(rz::stun_mapped_address(message), c.mapped);
    }
}

TEST(StunMessage, ErrorCodeAttribute) {
    rz::StunMessage message;
    message.type = rz::kStunBindingError;
    message.attributes.push_back({rz::kStunErrorCode, unhex("00000400"
                                                            "426164")});
    const auto error = rz::stun_error_code(message);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 400);
    EXPECT_EQ(error->reason, "Bad");
    message.attributes[0].value = unhex("00000263");
    EXPECT_FALSE(rz::stun_error_code(message));
}

TEST(StunMessage, EncodeRefusesWhatTheHeaderCannotHold) {
    rz::StunMessage message;
    message.type = rz::kStunBindingSuccess;
    message.attributes.push_back({rz::kStunSoftware, std::vector<std::uint8_t>(0x10000)});
    EXPECT_FALSE(rz::encode_stun_message(message).ok());
    // Two attributes of 0x8000 bytes: each fits, the body does not.
    message.attributes.assign(2, {rz::kStunSoftware, std::vector<std::uint8_t>(0x8000)});
    EXPECT_FALSE(rz::encode_stun_message(message).ok());
    // The largest body that fits: 65532 bytes.
    message.attributes.assign(1, {rz::kStunSoftware, std::vector<std::uint8_t>(65528)});
    auto bytes = rz::encode_stun_message(message);
    ASSERT_TRUE(bytes.ok());
    auto back = rz::decode_stun_message(*bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, message);
    message.type = 0x4001;
    EXPECT_FALSE(rz::encode_stun_message(message).ok());
}

}  // namespace
