// One STUN Binding query (RFC 5389/8489) over UDP: what address a server sees us coming from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string_view>

#include "qtx_common/result.hpp"
#include "qtx_common/socket_address.hpp"

namespace libhalvoran::common {

// The SOFTWARE attribute of our requests.
inline constexpr std::string_view kStunSoftware = "Halvoran STUN client";

struct StunTiming {
    std::chrono::milliseconds limit{10000};    // for the whole query
    std::chrono::milliseconds interval{1000};  // between two requests
};

// Sends Binding requests with one fresh random 96-bit transaction id from socket to server, one
// now and one every interval, until a response with our cookie and our id arrives; its mapped
// address (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS). Other datagrams are ignored. Errors: an
// error response, a response without an address, a socket error, and "deadline has elapsed"
// once limit has passed. Cancelling ends it with net::cancelled().
boost::asio::awaitable<qtx_common::Result<qtx_common::SocketAddress>> stun_binding_query(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint server,
    StunTiming timing = {});

}  // namespace libhalvoran::common
