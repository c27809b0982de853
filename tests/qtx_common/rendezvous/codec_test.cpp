/*
 * Exercises encoding and decoding of rendezvous packets against byte strings written out by hand.
 * Three builders supply tables: part_vectors for bytes that hold in both directions,
 * canonical_cases for accepted input that comes back in another form or keeps unknown fields, and
 * refusal_cases for input that must fail with a given error. Table-driven tests walk them, and the
 * prefix test reuses the bytes of the first two tables, so a row added there is also cut at every
 * length. The remaining tests cover the nesting limit, ownership of byte fields, appending to a
 * buffer and the NAT type names.
 */
#include "qtx_common/rendezvous/codec.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/rendezvous/message_set.hpp"
#include "support/hex.hpp"

namespace qtx_common::rendezvous {

// Failures show a packet by its canonical bytes.
void PrintTo(const RendezvousPacket& packet, std::ostream* os) {
    *os << "packet " << test_support::hex(encode_rendezvous_packet(packet));
}

}  // namespace qtx_common::rendezvous

namespace {

using namespace qtx_common::rendezvous;
using Wire = std::vector<std::uint8_t>;

// The bytes of "A2 01 00".
Wire hex(std::string_view spaced) {
    std::string digits;
    for (char c : spaced)
        if (c != ' ') digits.push_back(c);
    return test_support::unhex(digits);
}

Wire concat(std::initializer_list<Wire> parts) {
    Wire out;
    for (const Wire& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Wire repeat(std::string_view text, std::size_t times) {
    Wire out;
    const Wire one = hex(text);
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), one.begin(), one.end());
    return out;
}

std::string describe(const Wire& wire) {
    return test_support::hex(wire);
}

Bytes bytes_of(std::initializer_list<std::uint8_t> bytes) {
    return Bytes(std::span(bytes.begin(), bytes.size()));
}

RendezvousPacket nat_request(std::int32_t serial) {
    RendezvousPacket packet;
    packet.set_member<kNatProbeRequestField>({.serial = serial});
    return packet;
}

// Port 0 is the default and is left out of the encoding, so cases about the server list pass 0 to
// keep the bytes down to the update. An update of nullopt means none is sent, which differs from
// one that is present but empty.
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

// A tag is the field number times 8 plus the wire type, written as a varint with the low seven
// bits first. A2 01 is 0x22 + 1 * 128 = 162 = 20 * 8 + 2, so member 20 as length-delimited; the
// byte after it is the member's length.
std::vector<VectorCase> part_vectors() {
    std::vector<VectorCase> cases;
    cases.push_back({"empty packet", RendezvousPacket{}, {}});
    cases.push_back({"serial 0", nat_request(0), hex("A2 01 00")});
    cases.push_back({"serial 3", nat_request(3), hex("A2 01 02 08 03")});
    // 300 is 0x2C + 2 * 128, so the varint is AC 02 and the length is 3 with its tag.
    cases.push_back({"serial 300", nat_request(300), hex("A2 01 03 08 AC 02")});
    // A negative int32 is widened to 64 bits with its sign, which takes ten varint bytes; with the
    // tag byte the length is 11, or 0B.
    cases.push_back(
        {"serial -1", nat_request(-1), hex("A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01")});
    cases.push_back({"port 21116", nat_response(21116, std::nullopt), hex("AA 01 04 08 FC A4 01")});
    cases.push_back({"server list a",
                     nat_response(0, ServerListUpdate{.serial = 2, .servers = {"a"}}),
                     hex("AA 01 07 12 05 08 02 12 01 61")});
    // 12 00 is kept because the update is optional: dropping it would decode as no update at all.
    cases.push_back(
        {"empty server list", nat_response(0, ServerListUpdate{}), hex("AA 01 02 12 00")});
    // An empty string in a list is written as 12 00, unlike a single field at its default, since
    // leaving it out would shorten the list.
    cases.push_back({"empty server text", nat_response(0, ServerListUpdate{.servers = {""}}),
                     hex("AA 01 04 12 02 12 00")});
    {
        RendezvousPacket packet;
        packet.set_member<kDiscardedNoticeField>({.payload = {Bytes(), bytes_of({0x01})}});
        cases.push_back({"discarded notice", std::move(packet), hex("CA 01 05 0A 00 0A 01 01")});
    }
    {
        RendezvousPacket packet;
        // The value 0 is written here although it is the default, because the tag 28 is the sole
        // sign of which one-of member is set.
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
        // Decoding starts from the hand-written bytes and not from encoded, so a mistake shared by
        // both directions cannot cancel out.
        auto decoded = decode_rendezvous_packet(c.wire);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(*decoded, c.packet);
    }
}

UnknownField unknown_field(std::uint32_t number, UnknownKind kind, std::uint64_t value,
                           Bytes bytes = {}) {
    UnknownField field;
    field.number = number;
    field.kind = kind;
    field.value = value;
    field.bytes = std::move(bytes);
    return field;
}

RendezvousPacket with_unknown(RendezvousPacket packet, std::initializer_list<UnknownField> fields) {
    for (const UnknownField& field : fields)
        packet.unknown.add(field);
    return packet;
}

struct CanonicalCase {
    const char* name;
    Wire input;
    RendezvousPacket packet;
    Wire canonical;
};

std::vector<CanonicalCase> canonical_cases() {
    std::vector<CanonicalCase> cases;
    // Replacing is not merging: the second, empty member 20 resets serial to 0, where a merge
    // would have kept the 5 from the first.
    cases.push_back({"a nested message arriving twice is replaced", hex("A2 01 02 08 05 A2 01 00"),
                     nat_request(0), hex("A2 01 00")});
    cases.push_back({"a second server list replaces the first",
                     hex("AA 01 0E 12 05 08 01 12 01 61 12 05 08 02 12 01 62"),
                     nat_response(0, ServerListUpdate{.serial = 2, .servers = {"b"}}),
                     hex("AA 01 07 12 05 08 02 12 01 62")});
    cases.push_back({"the second of two members", hex("A2 01 02 08 03 AA 01 04 08 FC A4 01"),
                     nat_response(21116, std::nullopt), hex("AA 01 04 08 FC A4 01")});
    {
        RendezvousPacket packet;
        // 28 07 selects alternative 1 with 7, then 30 05 switches to alternative 2. Its type is
        // bool, so 5 becomes true and goes out as 30 01.
        packet.set_member<11>().choice.emplace<2>(true);
        cases.push_back({"the later one-of member of 11 replaces", hex("5A 04 28 07 30 05"),
                         std::move(packet), hex("5A 02 30 01")});
    }
    {
        RendezvousPacket packet;
        // The input starts with 22 01 78, the other one-of member, which 2A 01 01 later displaces.
        // That drops three bytes, so the length goes from 1C (28) to 19 (25). In the output the
        // one-of, field 5, follows field 11 in spite of its lower number.
        PacketBody19& body = packet.set_member<19>();
        body.f1 = bytes_of({0x02});
        body.f2 = "b";
        body.f3 = "c";
        body.choice.emplace<2>(bytes_of({0x01}));
        body.f6 = "d";
        body.f7 = "e";
        body.f9 = 3;
        body.f10 = bytes_of({0x04});
        body.f11 = 5;
        cases.push_back(
            {"19 writes its one-of last",
             hex("9A 01 1C 22 01 78 58 05 2A 01 01 52 01 04 48 03 3A 01 65 32 01 64 1A 01 63 12 01 "
                 "62 0A 01 02"),
             std::move(packet),
             hex("9A 01 19 0A 01 02 12 01 62 1A 01 63 32 01 64 3A 01 65 48 03 52 01 04 58 05 2A 01 "
                 "01")});
    }
    cases.push_back({"an unknown field alone", hex("08 05"),
                     with_unknown({}, {unknown_field(1, UnknownKind::Varint, 5)}), hex("08 05")});
    cases.push_back({"an unknown field goes after the member", hex("08 05 A2 01 00"),
                     with_unknown(nat_request(0), {unknown_field(1, UnknownKind::Varint, 5)}),
                     hex("A2 01 00 08 05")});
    // A0 01 is 160 = 20 * 8 + 0: the number of a member but the varint wire type. It must be kept
    // as an unknown field and leave the body unset.
    cases.push_back({"a member number as varint is no member", hex("A0 01 05"),
                     with_unknown({}, {unknown_field(20, UnknownKind::Varint, 5)}),
                     hex("A0 01 05")});
    {
        // Unknown fields are kept by the message they arrived in, so this one belongs to member 20
        // and not to the packet. 0A is field 1 as length-delimited, while the serial is a varint
        // (08).
        RendezvousPacket packet = nat_request(0);
        packet.member<20>()->unknown.add(
            unknown_field(1, UnknownKind::LengthDelimited, 0, Bytes(std::string_view("x"))));
        cases.push_back({"a known number with another wire type in a member",
                         hex("A2 01 03 0A 01 78"), std::move(packet), hex("A2 01 03 0A 01 78")});
    }
    // The fixed kinds are little-endian, so 01 02 03 04 is 0x04030201. Field 2 arrives first but
    // goes last, and the two varints of field 1 keep their arrival order, 5 before 6.
    cases.push_back(
        {"unknown kinds are grouped by number, then fixed32, fixed64, varint, bytes",
         hex("12 01 61 08 05 09 01 02 03 04 05 06 07 08 0A 01 62 0D 01 02 03 04 08 06"),
         with_unknown(
             {},
             {unknown_field(1, UnknownKind::Fixed32, 0x04030201),
              unknown_field(1, UnknownKind::Fixed64, 0x0807060504030201),
              unknown_field(1, UnknownKind::Varint, 5), unknown_field(1, UnknownKind::Varint, 6),
              unknown_field(1, UnknownKind::LengthDelimited, 0, Bytes(std::string_view("b"))),
              unknown_field(2, UnknownKind::LengthDelimited, 0, Bytes(std::string_view("a")))}),
         hex("0D 01 02 03 04 09 01 02 03 04 05 06 07 08 08 05 08 06 0A 01 62 12 01 61")});
    {
        RendezvousPacket packet = nat_request(0);
        for (std::uint32_t number : {2U, 3U, 4U})
            packet.member<20>()->unknown.add(unknown_field(number, UnknownKind::Varint, number));
        cases.push_back({"falling unknown field numbers come back rising",
                         hex("A2 01 06 20 04 18 03 10 02"), std::move(packet),
                         hex("A2 01 06 10 02 18 03 20 04")});
    }
    // 0B opens a group for field 1 and 0C closes it. Unlike other unknown fields it is not kept,
    // so the packet comes out empty and encodes to no bytes.
    cases.push_back({"a group is dropped", hex("0B 08 01 0C"), {}, {}});
    cases.push_back({"a default sent explicitly is left out", hex("AA 01 02 08 00"),
                     nat_response(0, std::nullopt), hex("AA 01 00")});
    {
        RendezvousPacket packet;
        packet.set_member<7>().f2 = true;
        cases.push_back({"any non-zero bool is true", hex("3A 02 10 05"), std::move(packet),
                         hex("3A 02 10 01")});
    }
    cases.push_back(
        {"an over-long varint", hex("A2 01 03 08 83 00"), nat_request(3), hex("A2 01 02 08 03")});
    {
        RendezvousPacket packet;
        packet.set_member<24>().f1 = bytes_of({0xFF});
        cases.push_back({"bytes need not be text", hex("C2 01 03 0A 01 FF"), std::move(packet),
                         hex("C2 01 03 0A 01 FF")});
    }
    return cases;
}

TEST(RendezvousCodec, DecodeThenEncodeGivesTheCanonicalForm) {
    for (const CanonicalCase& c : canonical_cases()) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_rendezvous_packet(c.input);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(*decoded, c.packet);
        EXPECT_EQ(describe(encode_rendezvous_packet(*decoded)), describe(c.canonical));
    }
}

struct RefusalCase {
    const char* name;
    Wire input;
    DecodeErrc error;
};

std::vector<RefusalCase> refusal_cases() {
    // Groups nested n deep, optionally inside a member.
    auto groups = [](std::size_t n) { return concat({repeat("0B", n), repeat("0C", n)}); };
    auto in_member = [](const Wire& content) {
        Wire length;
        // Writes the length as a varint, low seven bits first, with 0x80 on each byte that has
        // more to follow. For 100 groups the content is 200 bytes: 0x48 | 0x80 gives C8, then 01.
        // The length.empty() test makes a length of 0 still produce one byte.
        for (std::size_t n = content.size(); n != 0 || length.empty(); n >>= 7)
            length.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
        return concat({hex("A2 01"), length, content});
    };
    // Running out inside a tag, varint or fixed value is truncated, while a declared length that
    // passes the end of its surroundings is length_out_of_bounds. The end of a member counts as
    // the end of input: in A2 01 01 08 01 the last byte exists but lies outside. Two rows sit
    // exactly on a limit: 80 80 80 80 10 is 16 * 2^28 = 2^32 as a tag, and 80 80 80 80 08 is 2^31
    // as an int32.
    return {
        {"field number 0 (varint)", hex("00"), DecodeErrc::invalid_tag},
        {"field number 0 (length)", hex("02"), DecodeErrc::invalid_tag},
        {"wire type 6", hex("0E"), DecodeErrc::invalid_tag},
        {"wire type 7", hex("0F"), DecodeErrc::invalid_tag},
        {"end of group with none open", hex("0C"), DecodeErrc::unmatched_end_group},
        {"end of group in a member with none open", hex("A2 01 01 0C"),
         DecodeErrc::unmatched_end_group},
        {"ends inside a tag", hex("A2"), DecodeErrc::truncated},
        {"ends before a value", hex("08"), DecodeErrc::truncated},
        {"ends inside a varint", hex("08 80"), DecodeErrc::truncated},
        {"ends inside a length", hex("0A 80"), DecodeErrc::truncated},
        {"ends inside a fixed32", hex("0D 01 02 03"), DecodeErrc::truncated},
        {"ends inside a fixed64", hex("09 01 02 03 04 05 06 07"), DecodeErrc::truncated},
        {"ends inside bytes", hex("0A 02 01"), DecodeErrc::length_out_of_bounds},
        {"member longer than the input, inside a field", hex("A2 01 05 08"),
         DecodeErrc::length_out_of_bounds},
        {"member longer than the input, after a field", hex("A2 01 05 08 01"),
         DecodeErrc::length_out_of_bounds},
        {"a value crossing the member's end", hex("A2 01 01 08 01"), DecodeErrc::truncated},
        {"a group crossing the member's end", hex("A2 01 01 0B 0C"), DecodeErrc::truncated},
        {"a group never closed", hex("0B 08 01"), DecodeErrc::truncated},
        {"field number 0 inside a group", hex("0B 00 0C"), DecodeErrc::invalid_tag},
        {"wire type 7 inside a group", hex("0B 0F 0C"), DecodeErrc::invalid_tag},
        {"varint of 11 bytes", concat({hex("08"), repeat("FF", 10), hex("01")}),
         DecodeErrc::varint_too_long},
        {"tag beyond 32 bits", hex("80 80 80 80 10 00"), DecodeErrc::tag_too_large},
        {"int32 as 4294967295", hex("A2 01 06 08 FF FF FF FF 0F"), DecodeErrc::int32_out_of_range},
        {"int32 as 2^31", hex("A2 01 06 08 80 80 80 80 08"), DecodeErrc::int32_out_of_range},
        {"string FF", hex("32 03 0A 01 FF"), DecodeErrc::invalid_utf8},
        {"server name FF", hex("AA 01 05 12 03 12 01 FF"), DecodeErrc::invalid_utf8},
        {"4 GiB member in a short input", hex("A2 01 FF FF FF FF 0F"),
         DecodeErrc::length_out_of_bounds},
        {"4 GiB unknown bytes", hex("0A FF FF FF FF 0F 01"), DecodeErrc::length_out_of_bounds},
        {"4 GiB bytes inside a member", hex("C2 01 06 0A FF FF FF FF 0F"),
         DecodeErrc::length_out_of_bounds},
        {"4 GiB string inside a group", hex("0B 0A FF FF FF FF 0F 0C"),
         DecodeErrc::length_out_of_bounds},
        {"101 nested groups", groups(101), DecodeErrc::too_deep},
        {"100 nested groups in a member", in_member(groups(100)), DecodeErrc::too_deep},
    };
}

TEST(RendezvousCodec, MalformedInputIsRefusedWithItsReason) {
    for (const RefusalCase& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_rendezvous_packet(c.input);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().code, c.error) << decoded.error().message;
        EXPECT_EQ(decoded.error().message, make_error_code(c.error).message());
    }
}

TEST(RendezvousCodec, NestingUpToTheLimitIsSkipped) {
    // The packet is level 0; each group and each nested message opens one more.
    const Wire at_packet = concat({repeat("0B", 100), repeat("0C", 100)});
    // The member takes one of the 100 levels, leaving 99 for groups. Its length is 2 * 99 = 198,
    // which is C6 01.
    const Wire in_member = concat({hex("A2 01 C6 01"), repeat("0B", 99), repeat("0C", 99)});
    for (const Wire& input : {at_packet, in_member}) {
        auto decoded = decode_rendezvous_packet(input);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded->unknown, UnknownFields{});
    }
    EXPECT_EQ(decode_rendezvous_packet(in_member).value(), nat_request(0));
}

// Each input whole and cut short at every point: a cut either fails cleanly or decodes to a
// packet that survives a round trip.
TEST(RendezvousCodec, EveryPrefixDecodesOrFailsCleanly) {
    std::vector<Wire> inputs;
    for (const VectorCase& c : part_vectors())
        inputs.push_back(c.wire);
    for (const CanonicalCase& c : canonical_cases())
        inputs.push_back(c.input);
    for (const Wire& input : inputs) {
        SCOPED_TRACE(describe(input));
        for (std::size_t n = 0; n <= input.size(); ++n) {
            // A copy of exactly n bytes, so the sanitizer sees any read past the cut.
            const Wire prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
            auto decoded = decode_rendezvous_packet(prefix);
            if (n == input.size()) {
                EXPECT_TRUE(decoded.ok());
            }
            // Which error a cut gives is left open. Some cuts land between fields and decode: 08
            // 05 A2 01 00 cut to two bytes is an unknown field alone.
            if (!decoded.ok()) continue;
            // Packets are compared and not bytes, because the encoder may reorder or shorten what
            // the prefix held.
            const Wire again = encode_rendezvous_packet(*decoded);
            auto redecoded = decode_rendezvous_packet(again);
            ASSERT_TRUE(redecoded.ok());
            EXPECT_EQ(*redecoded, *decoded);
        }
    }
}

TEST(RendezvousCodec, BytesAreCopiedOutOfTheInputAndSharedByCopies) {
    const Wire input = hex("CA 01 05 0A 00 0A 01 01");
    auto decoded = decode_rendezvous_packet(input);
    ASSERT_TRUE(decoded.ok());
    const Bytes& payload = decoded->member<kDiscardedNoticeField>()->payload[1];
    // The address must lie outside the input's buffer, so the packet can outlive the bytes it was
    // decoded from.
    EXPECT_TRUE(payload.data() < input.data() || payload.data() >= input.data() + input.size());
    const RendezvousPacket copy = *decoded;
    // Equal addresses show that copying a packet shares the content instead of duplicating it.
    EXPECT_EQ(copy.member<kDiscardedNoticeField>()->payload[1].data(), payload.data());
}

TEST(RendezvousCodec, EncodeAppendsToACallersBuffer) {
    Wire out = hex("01 02");
    encode_rendezvous_packet(nat_request(3), out);
    EXPECT_EQ(describe(out), describe(hex("01 02 A2 01 02 08 03")));
    // Counts the whole packet with tag and length: A2 01 03 08 AC 02 is six bytes.
    EXPECT_EQ(encoded_size(nat_request(300)), 6U);
}

TEST(RendezvousMessageSet, NatTypesHaveTheirTextForms) {
    EXPECT_EQ(nat_type_name(NatType::UNKNOWN_NAT), "UNKNOWN_NAT");
    EXPECT_EQ(nat_type_name(NatType::ASYMMETRIC), "ASYMMETRIC");
    EXPECT_EQ(nat_type_name(NatType::SYMMETRIC), "SYMMETRIC");
}

}  // namespace
