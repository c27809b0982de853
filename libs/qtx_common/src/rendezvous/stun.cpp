#include "qtx_common/rendezvous/stun.hpp"

#include <cstddef>

namespace qtx_common::rendezvous {

namespace {

constexpr std::size_t kMaxBody = 0xFFFF & ~std::size_t{3};

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

std::size_t padded(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

const StunAttribute* find(const StunMessage& message, std::uint16_t type) {
    for (const auto& attribute : message.attributes)
        if (attribute.type == type) return &attribute;
    return nullptr;
}

// MAPPED-ADDRESS's layout: a zero byte, the family (1 or 2), the port, 4 or 16 address bytes.
// XOR-MAPPED-ADDRESS masks port and address with the cookie and, for IPv6, the id.
std::optional<SocketAddress> read_address(const StunAttribute& attribute,
                                          const StunMessage* xor_with) {
    const auto& v = attribute.value;
    if (v.size() < 4) return std::nullopt;
    std::array<std::uint8_t, 16> mask{};
    if (xor_with) {
        for (std::size_t i = 0; i < 4; ++i)
            mask[i] = static_cast<std::uint8_t>(xor_with->cookie >> (24 - 8 * i));
        for (std::size_t i = 0; i < 12; ++i)
            mask[4 + i] = xor_with->transaction_id[i];
    }
    auto port = static_cast<std::uint16_t>((v[2] << 8) | v[3]);
    port ^= static_cast<std::uint16_t>((mask[0] << 8) | mask[1]);
    if (v[1] == 1 && v.size() == 8) {
        std::array<std::uint8_t, 4> address{};
        for (std::size_t i = 0; i < 4; ++i)
            address[i] = v[4 + i] ^ mask[i];
        return SocketAddress::v4(address, port);
    }
    if (v[1] == 2 && v.size() == 20) {
        std::array<std::uint8_t, 16> address{};
        for (std::size_t i = 0; i < 16; ++i)
            address[i] = v[4 + i] ^ mask[i];
        return SocketAddress::v6(address, port);
    }
    return std::nullopt;
}

}  // namespace

Result<StunMessage> decode_stun_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kStunHeaderBytes) return make_error("STUN message too short");
    StunMessage message;
    message.type = read16(bytes, 0);
    if (message.type & 0xC000) return make_error("not a STUN message");
    const std::size_t length = read16(bytes, 2);
    if (length % 4 != 0 || length != bytes.size() - kStunHeaderBytes)
        return make_error("STUN message length does not match");
    message.cookie = read32(bytes, 4);
    for (std::size_t i = 0; i < message.transaction_id.size(); ++i)
        message.transaction_id[i] = bytes[8 + i];
    std::size_t at = kStunHeaderBytes;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) return make_error("STUN attribute header cut short");
        StunAttribute attribute;
        attribute.type = read16(bytes, at);
        const std::size_t value_length = read16(bytes, at + 2);
        at += 4;
        if (padded(value_length) > bytes.size() - at)
            return make_error("STUN attribute longer than the message");
        const auto value = bytes.subspan(at, value_length);
        attribute.value.assign(value.begin(), value.end());
        message.attributes.push_back(std::move(attribute));
        at += padded(value_length);
    }
    return message;
}

Result<std::vector<std::uint8_t>> encode_stun_message(const StunMessage& message) {
    if (message.type & 0xC000) return make_error("not a STUN message type");
    std::size_t body = 0;
    for (const auto& attribute : message.attributes) {
        if (attribute.value.size() > 0xFFFF) return make_error("STUN attribute too long");
        body += 4 + padded(attribute.value.size());
        if (body > kMaxBody) return make_error("STUN message too long");
    }
    std::vector<std::uint8_t> out;
    out.reserve(kStunHeaderBytes + body);
    put16(out, message.type);
    put16(out, static_cast<std::uint16_t>(body));
    put32(out, message.cookie);
    out.insert(out.end(), message.transaction_id.begin(), message.transaction_id.end());
    for (const auto& attribute : message.attributes) {
        put16(out, attribute.type);
        put16(out, static_cast<std::uint16_t>(attribute.value.size()));
        out.insert(out.end(), attribute.value.begin(), attribute.value.end());
        out.resize(out.size() + padded(attribute.value.size()) - attribute.value.size(), 0);
    }
    return out;
}

StunMessage stun_binding_request(const StunTransactionId& id, std::string_view software) {
    StunMessage request;
    request.type = kStunBindingRequest;
    request.transaction_id = id;
    if (!software.empty())
        request.attributes.push_back({kStunSoftware, {software.begin(), software.end()}});
    return request;
}

bool answers_stun_request(const StunMessage& message, const StunTransactionId& id) {
    return (message.type == kStunBindingSuccess || message.type == kStunBindingError) &&
           message.cookie == kStunMagicCookie && message.transaction_id == id;
}

std::optional<SocketAddress> stun_mapped_address(const StunMessage& message) {
    if (const auto* x = find(message, kStunXorMappedAddress))
        if (auto address = read_address(*x, &message)) return address;
    if (const auto* plain = find(message, kStunMappedAddress)) return read_address(*plain, nullptr);
    return std::nullopt;
}

std::optional<StunErrorCode> stun_error_code(const StunMessage& message) {
    const auto* attribute = find(message, kStunErrorCode);
    if (!attribute || attribute->value.size() < 4) return std::nullopt;
    const auto& v = attribute->value;
    const int error_class = v[2] & 0x07;
    const int number = v[3];
    if (error_class < 3 || error_class > 6 || number > 99) return std::nullopt;
    return StunErrorCode{error_class * 100 + number, std::string(v.begin() + 4, v.end())};
}

}  // namespace qtx_common::rendezvous
