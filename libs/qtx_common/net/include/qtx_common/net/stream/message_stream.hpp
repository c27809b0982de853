// A connection to a rendezvous or relay endpoint that carries whole frames.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>
#include <variant>

#include "qtx_common/net/tcp/tcp_stream.hpp"
#include "qtx_common/net/websocket/websocket.hpp"
#include "qtx_common/rendezvous/message_set.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::stream {

class MessageStream {
public:
    using Tcp = tcp::TcpMessageStream;
    using WebSocket = websocket::WsMessageStream;
    using Variant = std::variant<Tcp, WebSocket>;

    explicit MessageStream(Tcp tcp) : v_(std::move(tcp)) {}
    explicit MessageStream(WebSocket ws) : v_(std::move(ws)) {}

    // One frame holding the encoded packet.
    boost::asio::awaitable<Status> send(const rendezvous::RendezvousPacket& packet);

    Variant& variant() { return v_; }
    Tcp* tcp() { return std::get_if<Tcp>(&v_); }
    WebSocket* websocket() { return std::get_if<WebSocket>(&v_); }

private:
    Variant v_;
};

}  // namespace qtx_common::stream
