#include "qtx_common/rendezvous/codec.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/rendezvous/message_set.hpp"

namespace {

using namespace qtx_common::rendezvous;
using Wire = std::vector<std::uint8_t>;

// "A2 01 00" -> {0xA2, 0x01, 0x00}
Wire hex(std::string_view text) {
    Wire out;
    for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string describe(const Wire& wire) {
    std::string out;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::uint8_t b : wire) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

Bytes bytes_of(std::initializer_list<std::uint8_t> bytes) {
    return Bytes(std::span(bytes.begin(), bytes.size()));
}

RendezvousPacket nat_request(std::int32_t serial) {
    RendezvousPacket packet;
    packet.set_member<kNatProbeRequestField>({.serial = serial});
    return packet;
}

RendezvousPacket nat_response(std::int32_t port, std::optional<ServerListUpdate> update) {
    RendezvousPacket packet;
    packet.set_member<kNatProbeResponseField>({.port = port, .server_update = std::move(update)});
    return packet;
}

struct VectorCase {
    const char* name;
    RendezvousPacket packet;
    Wire wire;
};

std::vector<VectorCase> part_vectors() {
    std::vector<VectorCase> cases;
    cases.push_back({"empty packet", RendezvousPacket{}, {}});
    cases.push_back({"serial 0", nat_request(0), hex("A2 01 00")});
    cases.push_back({"serial 3", nat_request(3), hex("A2 01 02 08 03")});
    cases.push_back({"serial 300", nat_request(300), hex("A2 01 03 08 AC 02")});
    cases.push_back(
        {"serial -1", nat_request(-1), hex("A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01")});
    cases.push_back({"port 21116", nat_response(21116, std::nullopt), hex("AA 01 04 08 FC A4 01")});
    cases.push_back({"server list a",
                     nat_response(0, ServerListUpdate{.serial = 2, .servers = {"a"}}),
                     hex("AA 01 07 12 05 08 02 12 01 61")});
    cases.push_back(
        {"empty server list", nat_response(0, ServerListUpdate{}), hex("AA 01 02 12 00")});
    cases.push_back({"empty server text", nat_response(0, ServerListUpdate{.servers = {""}}),
                     hex("AA 01 04 12 02 12 00")});
    {
        RendezvousPacket packet;
        packet.set_member<kDiscardedNoticeField>({.payload = {Bytes(), bytes_of({0x01})}});
        cases.push_back({"discarded notice", std::move(packet), hex("CA 01 05 0A 00 0A 01 01")});
    }
    {
        RendezvousPacket packet;
        packet.set_member<11>().choice.emplace<1>(0);
        cases.push_back({"one-of member at its default", std::move(packet), hex("5A 02 28 00")});
    }
    return cases;
}

TEST(RendezvousCodec, VectorsEncodeAndDecode) {
    for (const VectorCase& c : part_vectors()) {
        SCOPED_TRACE(c.name);
        const Wire encoded = encode_rendezvous_packet(c.packet);
        EXPECT_EQ(describe(encoded), describe(c.wire));
        EXPECT_EQ(encoded.capacity(), encoded.size());  // allocated once, exactly
        auto decoded = decode_rendezvous_packet(c.wire);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(*decoded, c.packet);
    }
}

}  // namespace
