// What both message streams share: the frame type, and sealing while a session key is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qtx_common/rendezvous/sealing.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::net {

using Frame = std::vector<std::uint8_t>;
// A frame, an error, or nullopt at the end of the stream.
using NextFrame = Result<std::optional<Frame>>;

// The payload as it is sent: sealed when keyed, the empty one included, and shared with the
// write that may outlive the caller's wait. Call it only when the send runs: a send that
// never runs must not step the counter.
inline std::shared_ptr<const Frame> sealed_when_keyed(std::optional<rendezvous::SessionKey>& key,
                                                      Frame payload) {
    if (key) payload = rendezvous::seal_frame(*key, payload);
    return std::make_shared<const Frame>(std::move(payload));
}

// The frame as delivered: opened in place when keyed; a frame that does not open is dropped
// and gives "decryption error", which ends nothing.
inline NextFrame open_when_keyed(std::optional<rendezvous::SessionKey>& key, Frame frame) {
    if (key) {
        if (auto opened = rendezvous::open_frame(*key, frame); !opened) return opened.error();
    }
    return std::optional<Frame>(std::move(frame));
}

}  // namespace qtx_common::net
