// STUN messages (RFC 5389/8489) as the public-address probe sends and reads them: the
// 20-byte header and the attributes, kept as type and value. Pure: works on buffers only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/result.hpp"
#include "qtx_common/socket_address.hpp"

namespace qtx_common::rendezvous {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderBytes = 20;

inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingSuccess = 0x0101;
inline constexpr std::uint16_t kStunBindingError = 0x0111;

inline constexpr std::uint16_t kStunMappedAddress = 0x0001;
inline constexpr std::uint16_t kStunErrorCode = 0x0009;
inline constexpr std::uint16_t kStunXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kStunSoftware = 0x8022;

using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunAttribute {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;  // without its padding

    bool operator==(const StunAttribute&) const = default;
};

struct StunMessage {
    std::uint16_t type = 0;  // method and class; the top two bits are zero
    // Kept as read: an answer of a server that predates the cookie carries another value.
    std::uint32_t cookie = kStunMagicCookie;
    StunTransactionId transaction_id{};
    std::vector<StunAttribute> attributes;

    bool operator==(const StunMessage&) const = default;
};

// One whole message: the header, then attributes that fill the length exactly, each padded
// to four bytes (the padding's bytes are not read). Any other input is an error.
Result<StunMessage> decode_stun_message(std::span<const std::uint8_t> bytes);
// The message with zero padding; an error when it does not fit the 16-bit length or an
// attribute value does not fit its own.
Result<std::vector<std::uint8_t>> encode_stun_message(const StunMessage& message);

// A Binding request with our cookie and id, and a SOFTWARE attribute when the text is not
// empty.
StunMessage stun_binding_request(const StunTransactionId& id, std::string_view software);

// Whether the message is a Binding response (success or error) to the request with this id:
// with our cookie and our id, anything else is someone else's answer.
bool answers_stun_request(const StunMessage& message, const StunTransactionId& id);

// The address of the first XOR-MAPPED-ADDRESS, else of the first MAPPED-ADDRESS; none when
// neither is there in a readable form.
std::optional<SocketAddress> stun_mapped_address(const StunMessage& message);

// The ERROR-CODE attribute of an error response: the code (class * 100 + number) and the
// reason text; none when there is none or it is malformed.
struct StunErrorCode {
    int code = 0;
    std::string reason;
};
std::optional<StunErrorCode> stun_error_code(const StunMessage& message);

}  // namespace qtx_common::rendezvous
