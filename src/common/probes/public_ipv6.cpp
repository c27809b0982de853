#include "halvoran/common/probes/public_ipv6.hpp"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "halvoran/common/probes/stun_client.hpp"
#include "qtx_common/endpoint.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/process_state.hpp"

#ifndef HALVORAN_STUN_SERVER_1
#define HALVORAN_STUN_SERVER_1 "stun.l.google.com"
#endif
#ifndef HALVORAN_STUN_SERVER_2
#define HALVORAN_STUN_SERVER_2 "stun.cloudflare.com"
#endif
#ifndef HALVORAN_STUN_SERVER_3
#define HALVORAN_STUN_SERVER_3 "stun.nextcloud.com"
#endif

namespace libhalvoran::common {

namespace {

namespace asio = boost::asio;
namespace net = qtx_common::net;
namespace ps = qtx_common::process_state;
using asio::ip::udp;
using qtx_common::Error;
using qtx_common::make_error;
using qtx_common::Result;
using qtx_common::SocketAddress;
using ServerAddress = std::pair<std::string, SocketAddress>;

constexpr std::string_view kTarget = "libhalvoran::common";
constexpr auto kThrottle = std::chrono::seconds(60);

constinit ps::Global<PublicIpv6> g_public_ipv6;

struct Hooks {
    std::mutex lock;
    std::optional<std::array<std::string, 3>> servers;
    std::function<Result<SocketAddress>()> local_address;
};
constinit ps::Global<Hooks> g_hooks;

std::function<Result<SocketAddress>()> local_address_hook() {
    auto& hooks = g_hooks.get();
    std::lock_guard guard(hooks.lock);
    return hooks.local_address;
}

[[noreturn]] void end_process(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// "host:port" or "[v6]:port" through the system resolver: its first IPv6 address.
Result<udp::endpoint> resolve_ipv6(const std::string& server) {
    const auto colon = server.rfind(':');
    const auto port =
        colon == std::string::npos ? std::nullopt : qtx_common::read_port(server.substr(colon + 1));
    if (!port) return make_error("invalid socket address");
    std::string host = server.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto found = qtx_common::platform::lookup_host(host, *port);
    if (!found) return found.error();
    for (const auto& address : *found)
        if (address.is_v6())
            return udp::endpoint(qtx_common::tcp::to_endpoint(address).address(), address.port);
    return make_error(fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
}

Result<udp::socket> bind_any_ipv6(const asio::any_io_executor& executor) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v6(), ec);
    if (!ec) socket.bind({asio::ip::address_v6::any(), 0}, ec);
    if (ec) return net::io_error(ec);
    return socket;
}

// 2000::/3; the unspecified, loopback and multicast addresses lie outside it.
bool is_global_unicast(const SocketAddress& address) {
    return address.is_v6() && (address.bytes[0] & 0xE0) == 0x20;
}

void store_address(SocketAddress address) {
    address.port = 0;
    auto& state = PUBLIC_IPV6();
    std::lock_guard guard(state.lock);
    state.address = address;
}

// The local address the system would use towards the first server; a UDP connect sends
// nothing.
Result<SocketAddress> local_ipv6_address(const asio::any_io_executor& executor) {
    auto socket = bind_any_ipv6(executor);
    if (!socket) return socket.error();
    auto server = resolve_ipv6(stun_servers()[0]);
    if (!server) return server.error();
    boost::system::error_code ec;
    socket->connect(*server, ec);
    if (ec) return net::io_error(ec);
    if (auto hook = local_address_hook()) return hook();
    const auto local = socket->local_endpoint(ec);
    if (ec) return net::io_error(ec);
    return qtx_common::tcp::to_socket_address({local.address(), local.port()});
}

// Awaits the end of a task spawned on the same runtime.
class TaskEnd {
public:
    explicit TaskEnd(const asio::any_io_executor& executor)
        : state_(std::make_shared<State>(executor)) {}
    // The completion handler of the task.
    auto on_end() {
        return [state = state_](const std::exception_ptr& e) {
            state->ended = true;
            state->wake.cancel();
            if (e) std::rethrow_exception(e);
        };
    }
    asio::awaitable<void> wait() {
        while (!state_->ended)
            co_await state_->wake.async_wait(net::kAwait);
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& executor)
            : wake(executor, asio::steady_timer::time_point::max()) {}
        bool ended = false;
        asio::steady_timer wake;
    };
    std::shared_ptr<State> state_;
};

asio::awaitable<std::optional<TaskEnd>> detect_public_ipv6() {
    const auto now = qtx_common::clock::monotonic_now();
    auto& state = PUBLIC_IPV6();
    {
        std::lock_guard guard(state.lock);
        if (state.last_start && (now < *state.last_start || now - *state.last_start < kThrottle))
            co_return std::nullopt;
    }
    {
        std::lock_guard guard(state.lock);
        state.last_start = now;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto local = local_ipv6_address(executor);
    if (!local) {
        LOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error().message);
    } else if (is_global_unicast(*local)) {
        local->port = 0;
        store_address(*local);
        LOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", local->to_string());
    }
    TaskEnd end(executor);
    asio::co_spawn(executor, stun_ipv6_race(), end.on_end());
    co_return end;
}

// The three queries of one race, on one runtime.
struct Race {
    explicit Race(const asio::any_io_executor& executor)
        : all_ended(executor, asio::steady_timer::time_point::max()) {}
    std::array<asio::cancellation_signal, 3> signals;
    std::size_t running = 0;
    std::optional<ServerAddress> winner;
    std::optional<Error> last_failure;
    asio::steady_timer all_ended;
};

asio::awaitable<void> race_entry(std::shared_ptr<Race> race, std::size_t index,
                                 std::string server) {
    auto result = co_await net::ending_cancellation(query_stun_ipv6(std::move(server)));
    if (race->winner) co_return;
    if (!result) {
        race->last_failure = result.error();
        co_return;
    }
    race->winner = std::move(*result);
    for (std::size_t i = 0; i < race->signals.size(); ++i)
        if (i != index) race->signals[i].emit(asio::cancellation_type::terminal);
}

// Counts an entry as ended once its coroutine is done. The race's cancellation signals are
// still in use until then, so the handler keeps the race alive.
auto on_entry_end(std::shared_ptr<Race> race) {
    return [race = std::move(race)](const std::exception_ptr& e) {
        if (--race->running == 0) race->all_ended.cancel();
        if (e) std::rethrow_exception(e);
    };
}

}  // namespace

PublicIpv6& PUBLIC_IPV6() {
    return g_public_ipv6.get();
}

std::array<std::string, 3> stun_servers() {
    {
        auto& hooks = g_hooks.get();
        std::lock_guard guard(hooks.lock);
        if (hooks.servers) return *hooks.servers;
    }
    return {std::string(HALVORAN_STUN_SERVER_1) + ":19302",
            std::string(HALVORAN_STUN_SERVER_2) + ":3478",
            std::string(HALVORAN_STUN_SERVER_3) + ":3478"};
}

void public_ipv6_thread() {
    std::optional<asio::io_context> runtime;
    try {
        runtime.emplace(1);
        // The event queue is built with the first I/O object, so build it here.
        asio::steady_timer first(*runtime);
    } catch (const std::exception&) {
        end_process("Failed building the Runtime");
    }
    asio::co_spawn(*runtime, public_ipv6_probe(), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    runtime->run();
}

asio::awaitable<void> public_ipv6_probe() {
    if (auto task = co_await detect_public_ipv6()) co_await task->wait();
}

asio::awaitable<void> stun_ipv6_race() {
    const auto executor = co_await asio::this_coro::executor;
    const auto servers = stun_servers();
    auto race = std::make_shared<Race>(executor);
    race->running = servers.size();
    for (std::size_t i = 0; i < servers.size(); ++i)
        asio::co_spawn(executor, race_entry(race, i, servers[i]),
                       asio::bind_cancellation_slot(race->signals[i].slot(), on_entry_end(race)));
    while (race->running > 0)
        co_await race->all_ended.async_wait(net::kAwait);
    if (race->winner) {
        race->winner->second.port = 0;
        store_address(race->winner->second);
        LOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", race->winner->first,
                  race->winner->second.to_string());
    } else if (race->last_failure) {
        LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", race->last_failure->message);
    }
}

asio::awaitable<Result<ServerAddress>> query_stun_ipv6(std::string server) {
    const auto executor = co_await asio::this_coro::executor;
    auto socket = bind_any_ipv6(executor);
    if (!socket) co_return socket.error();
    auto target = resolve_ipv6(server);
    if (!target) co_return target.error();
    auto mapped = co_await stun_binding_query(*socket, *target);
    if (!mapped) co_return mapped.error();
    if (!mapped->is_v6())
        co_return make_error(
            fmt::format("STUN server returned non-IPv6 address: {}", mapped->to_string()));
    co_return ServerAddress(std::move(server), *mapped);
}

namespace testing {

void set_stun_servers(std::array<std::string, 3> servers) {
    auto& hooks = g_hooks.get();
    std::lock_guard guard(hooks.lock);
    hooks.servers = std::move(servers);
}

void set_local_address(std::function<Result<SocketAddress>()> read) {
    auto& hooks = g_hooks.get();
    std::lock_guard guard(hooks.lock);
    hooks.local_address = std::move(read);
}

void reset() {
    g_hooks.reset();
}

}  // namespace testing

}  // namespace libhalvoran::common
