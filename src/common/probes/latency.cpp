#include "halvoran/common/probes/latency.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvoran/common/probes/probe_timing.hpp"
#include "own_runtime.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/endpoint.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/net/socket_client/socket_client.hpp"

namespace libhalvoran::common {

namespace asio = boost::asio;
namespace cfg = qtx_common::config;

std::int64_t latency_micros(qtx_common::clock::MonotonicTime start,
                            qtx_common::clock::MonotonicTime end) {
    if (end < start) return 0;
    return std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
}

asio::awaitable<void> measure_server_latency(std::string server) {
    const auto start = qtx_common::clock::monotonic_now();
    std::string target = qtx_common::socket_client::with_default_port(server);
    std::int64_t latency = -1;
    {
        auto stream = co_await qtx_common::socket_client::open_message_stream(std::move(target),
                                                                              probe_timeout_ms());
        // Released at once, unused: only the time to open counts.
        if (stream.ok()) latency = latency_micros(start, qtx_common::clock::monotonic_now());
    }
    cfg::record_server_latency(server, latency);
}

asio::awaitable<void> test_rendezvous_servers() {
    const std::vector<std::string> servers = cfg::get_rendezvous_servers();
    if (servers.size() < 2) co_return;
    const auto executor = co_await asio::this_coro::executor;
    // The last task to end wakes the wait below.
    struct Join {
        std::size_t pending;
        asio::steady_timer wake;
        std::exception_ptr failure;
    };
    auto join = std::make_shared<Join>(
        Join{servers.size(), asio::steady_timer(executor, asio::steady_timer::time_point::max()),
             nullptr});
    for (const auto& server : servers)
        asio::co_spawn(executor, measure_server_latency(server),
                       [join](const std::exception_ptr& e) {
                           if (e && !join->failure) join->failure = e;
                           if (--join->pending == 0) join->wake.cancel();
                       });
    // One thread: the count cannot change between the test and the wait.
    while (join->pending > 0)
        static_cast<void>(co_await join->wake.async_wait(qtx_common::net::kAwait));
    if (join->failure) std::rethrow_exception(join->failure);
    cfg::reset_server_latency();
}

void rendezvous_latency_thread() {
    detail::run_on_own_runtime(test_rendezvous_servers());
}

}  // namespace libhalvoran::common
