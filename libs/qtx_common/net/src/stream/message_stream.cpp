#include "qtx_common/net/stream/message_stream.hpp"

#include "qtx_common/rendezvous/codec.hpp"

namespace qtx_common::stream {

boost::asio::awaitable<Status> MessageStream::send(const rendezvous::RendezvousPacket& packet) {
    auto bytes = rendezvous::encode_rendezvous_packet(packet);
    return std::visit([&](auto& s) { return s.send_bytes(std::move(bytes)); }, v_);
}

}  // namespace qtx_common::stream
