#include "qtx_common/net/tcp/connect.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qtx_common/endpoint.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/posix/fd.hpp"

namespace qtx_common::tcp {

namespace {

// "a.b.c.d:port" or "[v6]:port", parsed without a lookup.
std::optional<Endpoint> socket_address_literal(std::string_view text);

std::optional<Endpoint> socket_address_literal(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    const auto port = read_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return Endpoint(v6, *port);
    }
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return Endpoint(v4, *port);
}

// A lookup with the one who waits for it; it lives until the lookup returns.
struct PendingLookup {
    explicit PendingLookup(const asio::any_io_executor& executor)
        : resolver(executor), wake(executor, asio::steady_timer::time_point::max()) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer wake;
    std::optional<std::pair<boost::system::error_code, asio::ip::tcp::resolver::results_type>>
        result;
};

}  // namespace

Endpoint to_endpoint(const SocketAddress& address) {
    if (!address.is_v6()) return {asio::ip::address_v4(address.v4_bytes()), address.port};
    return {asio::ip::address_v6(address.bytes, address.scope_id), address.port};
}

SocketAddress to_socket_address(const Endpoint& endpoint) {
    const auto& address = endpoint.address();
    if (address.is_v4()) return SocketAddress::v4(address.to_v4().to_bytes(), endpoint.port());
    const auto v6 = address.to_v6();
    return SocketAddress::v6(v6.to_bytes(), endpoint.port(),
                             static_cast<std::uint32_t>(v6.scope_id()));
}

Endpoint any_address_like(const Endpoint& target) {
    if (target.address().is_v6()) return {asio::ip::address_v6::any(), 0};
    return {asio::ip::address_v4::any(), 0};
}

asio::awaitable<Result<std::vector<Endpoint>>> resolve_target(std::string_view target) {
    if (auto literal = socket_address_literal(target)) co_return std::vector<Endpoint>{*literal};
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos)
        co_return make_error("invalid socket address",
                             std::make_error_code(std::errc::invalid_argument));
    const auto port = read_port(target.substr(colon + 1));
    if (!port)
        co_return make_error("invalid port value",
                             std::make_error_code(std::errc::invalid_argument));
    // Asio's resolver blocks on a thread of its own, and cancelling it takes effect only when
    // the lookup returns. So the lookup reports to shared state and the coroutine waits on a
    // timer: cancelling this coroutine ends the wait at once and the late result is dropped.
    auto lookup = std::make_shared<PendingLookup>(co_await asio::this_coro::executor);
    lookup->resolver.async_resolve(
        std::string(target.substr(0, colon)), std::to_string(*port),
        asio::ip::tcp::resolver::numeric_service,
        [lookup](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type r) {
            lookup->result.emplace(ec, std::move(r));
            lookup->wake.cancel();
        });
    (void)co_await lookup->wake.async_wait(net::kAwait);
    if (!lookup->result) co_return net::cancelled();
    const auto& [ec, results] = *lookup->result;
    if (ec) co_return make_error(ec);
    std::vector<Endpoint> out;
    for (const auto& entry : results)
        out.push_back(entry.endpoint());
    co_return out;
}

Result<asio::ip::tcp::socket> create_reusable_socket(const asio::any_io_executor& executor,
                                                     const Endpoint& bind) {
    const bool v6 = bind.address().is_v6();
    // Close-on-exec and non-blocking from the start; Linux has no SO_NOSIGPIPE, so every
    // send passes MSG_NOSIGNAL instead.
    posix::UniqueFd fd(
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (fd.get() < 0) return make_error(last_os_error());
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // bind.size() is 16 for IPv4 and 28 for IPv6 (flow information and scope id included).
    if (::bind(fd.get(), bind.data(), static_cast<socklen_t>(bind.size())) != 0)
        return make_error(last_os_error());
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) return make_error(ec);
    // The socket owns it now.
    (void)fd.release();
    return socket;
}

asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect_with_deadline(const Endpoint& bind,
                                                                         const Endpoint& target,
                                                                         std::uint64_t ms) {
    const auto executor = co_await asio::this_coro::executor;
    auto made = create_reusable_socket(executor, bind);
    if (!made) co_return made.error();
    auto socket = std::move(made.value());
    net::DeadlineGuard guard(executor, net::deadline_after(ms));
    const asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    guard.follow(outer.slot());
    auto [ec] = co_await socket.async_connect(
        target, asio::bind_cancellation_slot(guard.slot(), net::kAwait));
    guard.done();
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
        if (guard.fired() && ec == asio::error::operation_aborted)
            co_return net::deadline_elapsed();
        co_return make_error(ec);
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

}  // namespace qtx_common::tcp
