// The rendezvous packet's wire form: one packet per frame, protocol-buffers encoding with
// this protocol's own canonical rules (a repeated singular field replaces, a nested message
// arriving twice is replaced rather than merged, unrecognised fields are kept and written
// back grouped by field number).
#pragma once

#include <cstdint>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "qtx_common/error_category.hpp"
#include "qtx_common/rendezvous/message_set.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::rendezvous {

enum class DecodeErrc {
    truncated = 1,         // the input ends inside a tag or a value
    length_out_of_bounds,  // a declared length runs past the enclosing message
    varint_too_long,       // more than 10 bytes
    tag_too_large,         // a tag that does not fit in 32 bits
    invalid_tag,           // field number 0, or wire type 6 or 7
    unmatched_end_group,   // an end of group with no group open
    invalid_utf8,          // a string field that is not UTF-8
    int32_out_of_range,    // an int32 field whose varint lies outside the int32 range
    too_deep,              // messages and groups nested deeper than 100 levels
};
using qtx_common::make_error_code;

// Messages and groups open at most this many levels below the packet.
inline constexpr int kMaxNestingDepth = 100;

// One allocation of exactly the packet's size. The packet's recorded sizes are refreshed.
std::vector<std::uint8_t> encode_rendezvous_packet(const RendezvousPacket& packet);
// Appends the packet to out, growing it at most once.
void encode_rendezvous_packet(const RendezvousPacket& packet, std::vector<std::uint8_t>& out);
// The encoded size; also refreshes the recorded sizes.
std::size_t encoded_size(const RendezvousPacket& packet);

// The whole frame payload. Bytes values are copied out of the input.
Result<RendezvousPacket> decode_rendezvous_packet(std::span<const std::uint8_t> input);

}  // namespace qtx_common::rendezvous

template <>
struct qtx_common::ErrorTable<qtx_common::rendezvous::DecodeErrc> {
    using Errc = qtx_common::rendezvous::DecodeErrc;
    static constexpr const char* name = "rendezvous packet";
    static constexpr ErrorEntry<Errc> entries[] = {
        {Errc::truncated, "input ends inside a field"},
        {Errc::length_out_of_bounds, "length runs past the enclosing message"},
        {Errc::varint_too_long, "varint longer than 10 bytes"},
        {Errc::tag_too_large, "tag does not fit in 32 bits"},
        {Errc::invalid_tag, "invalid tag"},
        {Errc::unmatched_end_group, "end of group with no group open"},
        {Errc::invalid_utf8, "string is not valid UTF-8"},
        {Errc::int32_out_of_range, "int32 value out of range"},
        {Errc::too_deep, "messages nested too deeply"},
    };
};

template <>
struct std::is_error_code_enum<qtx_common::rendezvous::DecodeErrc> : std::true_type {};
