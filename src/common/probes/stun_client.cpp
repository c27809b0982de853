#include "halvoran/common/probes/stun_client.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qtx_common/crypto.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/rendezvous/stun.hpp"

namespace libhalvoran::common {

namespace {

namespace asio = boost::asio;
namespace net = qtx_common::net;
namespace rz = qtx_common::rendezvous;
using qtx_common::Error;
using qtx_common::make_error;
using qtx_common::Result;
using qtx_common::SocketAddress;
using Clock = std::chrono::steady_clock;

// Room for the largest datagram: a cut one would not decode.
constexpr std::size_t kReceiveBytes = 65536;

asio::awaitable<Result<std::size_t>> receive_one(asio::ip::udp::socket& socket,
                                                 std::vector<std::uint8_t>& buffer) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, net::kAwait);
    if (ec) co_return net::io_error(ec);
    co_return n;
}

// The query's outcome when the datagram answers our request; none for anyone else's.
std::optional<Result<SocketAddress>> read_answer(std::span<const std::uint8_t> datagram,
                                                 const rz::StunTransactionId& id) {
    auto message = rz::decode_stun_message(datagram);
    if (!message || !rz::answers_stun_request(*message, id)) return std::nullopt;
    if (message->type == rz::kStunBindingError) {
        const auto error = rz::stun_error_code(*message);
        if (!error) return Result<SocketAddress>(make_error("STUN error response"));
        return Result<SocketAddress>(
            make_error(fmt::format("STUN error response: {} {}", error->code, error->reason)));
    }
    if (auto address = rz::stun_mapped_address(*message)) return Result<SocketAddress>(*address);
    return Result<SocketAddress>(make_error("STUN response without a mapped address"));
}

std::uint64_t ms_until(Clock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
    return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

}  // namespace

asio::awaitable<Result<SocketAddress>> stun_binding_query(asio::ip::udp::socket& socket,
                                                          asio::ip::udp::endpoint server,
                                                          StunTiming timing) {
    qtx_common::crypto::ensure_sodium();
    rz::StunTransactionId id{};
    randombytes_buf(id.data(), id.size());
    auto request = rz::encode_stun_message(rz::stun_binding_request(id, kStunSoftware));
    if (!request) co_return request.error();

    std::vector<std::uint8_t> buffer(kReceiveBytes);
    const auto end = Clock::now() + timing.limit;
    // A zero interval would flood the server.
    const auto interval = std::max(timing.interval, std::chrono::milliseconds(1));
    for (auto send_at = Clock::now(); send_at < end; send_at += interval) {
        auto [ec, sent] =
            co_await socket.async_send_to(asio::buffer(*request), server, net::kAwait);
        if (ec) co_return net::io_error(ec);
        const auto next = std::min(send_at + interval, end);
        while (Clock::now() < next) {
            auto got = co_await net::with_timeout_ms(ms_until(next), receive_one(socket, buffer));
            if (!got) {
                if (net::is_deadline_elapsed(got.error())) break;
                co_return got.error();
            }
            if (auto answer = read_answer(std::span(buffer.data(), *got), id))
                co_return std::move(*answer);
        }
    }
    co_return net::deadline_elapsed();
}

}  // namespace libhalvoran::common
