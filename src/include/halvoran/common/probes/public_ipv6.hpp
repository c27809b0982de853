// The public IPv6 address: found locally, then by a race of STUN queries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qtx_common/clock.hpp"
#include "qtx_common/result.hpp"
#include "qtx_common/socket_address.hpp"

namespace libhalvoran::common {

struct PublicIpv6 {
    std::mutex lock;
    std::optional<qtx_common::SocketAddress> address;  // always with port 0
    // When a detection last began, on the uptime clock.
    std::optional<qtx_common::clock::MonotonicTime> last_start;
};
PublicIpv6& PUBLIC_IPV6();

// The three STUN servers, "host:port"; the first also serves the local check.
std::array<std::string, 3> stun_servers();

// Thread body; a run that begins within 60 s of the previous start does nothing.
void public_ipv6_thread();
// The detection on the caller's runtime, to the end of its STUN race.
boost::asio::awaitable<void> public_ipv6_probe();
// The three queries at once; the first success is stored, the others are cancelled.
boost::asio::awaitable<void> stun_ipv6_race();
// One query: the server entry and the IPv6 address it saw us coming from.
boost::asio::awaitable<qtx_common::Result<std::pair<std::string, qtx_common::SocketAddress>>>
query_stun_ipv6(std::string server);

namespace testing {
// Process-wide, for tests only.
void set_stun_servers(std::array<std::string, 3> servers);
// What the local check takes for the local address the system chose towards the first server,
// instead of the connected socket's own.
void set_local_address(std::function<qtx_common::Result<qtx_common::SocketAddress>()> read);
// Both back to the built-in servers and the socket's address.
void reset();
}  // namespace testing

}  // namespace libhalvoran::common
