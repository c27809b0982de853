// Frame opening: any bytes a peer sends either open or fail with the frame left as it came;
// every frame sealed here opens to what was sealed, and a damaged one does not.
//
// Input: [counter][frame...]; the counter byte fills all 8 bytes of the starting counter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "qtx_common/rendezvous/sealing.hpp"

using fuzz::check;

namespace {

namespace rz = qtx_common::rendezvous;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kKey[rz::kSessionKeyBytes] = {
    0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88, 0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1, 0x00,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint64_t start = data[0] * 0x0101010101010101ULL;
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    // As received from a peer.
    {
        rz::SessionKey key(kKey, 0, start);
        Bytes frame(input.begin(), input.end());
        const bool opened = rz::open_frame(key, frame).ok();
        check(key.recv_seq() == (input.size() < 2 ? start : start + 1));
        if (opened) {
            check(input.size() < 2 ? frame.size() == input.size()
                                   : frame.size() + rz::kSealOverhead == input.size());
        } else {
            check(frame == Bytes(input.begin(), input.end()));
        }
    }

    // Sealed here, then opened as it is and with one bit flipped.
    rz::SessionKey sender(kKey, start, 0);
    const Bytes sealed = rz::seal_frame(sender, input);
    check(sender.send_seq() == start + 1 && sealed.size() == input.size() + rz::kSealOverhead);
    {
        rz::SessionKey receiver(kKey, 0, start);
        Bytes frame = sealed;
        check(rz::open_frame(receiver, frame).ok());
        check(frame == Bytes(input.begin(), input.end()));
    }
    {
        rz::SessionKey receiver(kKey, 0, start);
        Bytes frame = sealed;
        const std::size_t at = start % frame.size();
        frame[at] ^= static_cast<std::uint8_t>(1U << (data[0] & 7U));
        const Bytes damaged = frame;
        check(!rz::open_frame(receiver, frame).ok());
        check(frame == damaged);
    }
    return 0;
}
