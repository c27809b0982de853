// Rendezvous packet codec: whatever decodes re-encodes to canonical bytes that decode to an
// equal packet and re-encode to the same bytes; canonical bytes are never longer than the
// input (defaults, repeats and groups only drop out, varints only shrink).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "qtx_common/rendezvous/codec.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qtx_common::rendezvous;
    auto decoded = decode_rendezvous_packet(std::span(data, size));
    if (!decoded.ok()) {
        check(!decoded.error().message.empty());
        return 0;
    }
    const std::vector<std::uint8_t> canonical = encode_rendezvous_packet(*decoded);
    check(canonical.size() <= size);
    check(canonical.capacity() == canonical.size());
    auto again = decode_rendezvous_packet(canonical);
    check(again.ok());
    check(*again == *decoded);
    check(encode_rendezvous_packet(*again) == canonical);
    // A copy shares its bytes values and still encodes the same.
    const RendezvousPacket copy = *again;
    check(copy == *decoded && encode_rendezvous_packet(copy) == canonical);
    return 0;
}
