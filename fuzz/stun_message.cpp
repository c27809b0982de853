// STUN messages as a server's answer brings them: whatever decodes encodes again and decodes
// to an equal message; the address readers never fail hard on it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "qtx_common/rendezvous/stun.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qtx_common::rendezvous;
    auto decoded = decode_stun_message(std::span(data, size));
    if (!decoded.ok()) {
        check(!decoded.error().message.empty());
        return 0;
    }
    auto encoded = encode_stun_message(*decoded);
    check(encoded.ok());
    // Only the padding's bytes may differ.
    check(encoded->size() == size);
    auto again = decode_stun_message(*encoded);
    check(again.ok());
    check(*again == *decoded);
    (void)stun_mapped_address(*again);
    (void)stun_error_code(*again);
    (void)answers_stun_request(*again, decoded->transaction_id);
    return 0;
}
