#include "halvoran/common/probes/nat_probe.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/common/probes/probe_start.hpp"
#include "halvoran/common/probes/probe_timing.hpp"
#include "halvoran/ipc/client.hpp"
#include "own_runtime.hpp"
#include "qtx_common/clock.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/endpoint.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/socket_client/socket_client.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/process_state.hpp"
#include "qtx_common/rendezvous/codec.hpp"

namespace libhalvoran::common {

namespace {

namespace asio = boost::asio;
namespace cfg = qtx_common::config;
namespace rv = qtx_common::rendezvous;
using qtx_common::Result;
using qtx_common::stream::MessageStream;

constexpr std::string_view kTarget = "libhalvoran::common";
constexpr std::int64_t kLongestPause = 300;

constinit qtx_common::process_state::Global<std::atomic<bool>> g_nat_probe_running;

asio::ip::tcp::endpoint local_addr(MessageStream& stream) {
    return std::visit([](auto& s) { return s.local_addr; }, stream.variant());
}

// The address alone in its standard form: no IPv6 scope.
std::string ip_text(const asio::ip::address& address) {
    if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
    return address.to_string();
}

std::string joined(const std::vector<std::string>& servers) {
    std::string out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i > 0) out += ',';
        out += servers[i];
    }
    return out;
}

asio::awaitable<qtx_common::net::NextFrame> read_frame(MessageStream& stream) {
    if (auto* tcp = stream.tcp()) co_return co_await tcp->next();
    co_return co_await stream.websocket()->next();
}

// Clears the flag on every way out of the thread, exceptions included.
class RunningGuard {
public:
    explicit RunningGuard(std::atomic<bool>& flag) : flag_(flag) {}
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;
    ~RunningGuard() { flag_.store(false); }

private:
    std::atomic<bool>& flag_;
};

// Twice the last pause plus one second, at most 300.
std::int64_t next_retry_pause(std::int64_t pause) {
    const std::int64_t next = 2 * pause + 1;
    return next >= kLongestPause ? kLongestPause : next;
}

}  // namespace

std::atomic<bool>& NAT_PROBE_RUNNING() {
    return g_nat_probe_running.get();
}

asio::awaitable<std::optional<rv::RendezvousPacket>> next_rendezvous_message(
    MessageStream& stream, std::optional<std::uint64_t> timeout_ms) {
    const std::uint64_t ms = timeout_ms.value_or(probe_timeout_ms());
    for (int read = 0; read < 2; ++read) {
        auto frame = co_await qtx_common::net::with_timeout_ms(ms, read_frame(stream));
        if (!frame.ok() || !frame.value()) co_return std::nullopt;
        const auto& bytes = *frame.value();
        auto packet = rv::decode_rendezvous_packet(std::span(bytes.data(), bytes.size()));
        if (!packet.ok()) co_return std::nullopt;
        if (packet->member_field() != rv::kDiscardedNoticeField) co_return std::move(*packet);
    }
    co_return std::nullopt;
}

asio::awaitable<Result<bool>> probe_nat_type() {
    LOG_INFO(kTarget, "Testing nat ...");
    const auto start = qtx_common::clock::monotonic_now();
    const std::string server = cfg::get_rendezvous_server();
    const std::string second_server = qtx_common::socket_client::offset_endpoint_port(server, -1);
    rv::RendezvousPacket request;
    request.set_member<rv::kNatProbeRequestField>().serial = cfg::get_serial();
    std::array<std::int32_t, 2> ports{0, 0};
    std::optional<asio::ip::tcp::endpoint> local;
    for (std::size_t pass = 0; pass < ports.size(); ++pass) {
        const std::string& target = pass == 0 ? server : second_server;
        auto stream =
            co_await qtx_common::socket_client::open_tcp_stream(target, local, probe_timeout_ms());
        if (!stream.ok()) co_return stream.error();
        if (pass == 0) {
            // Stored before the request goes, so a later failure keeps it.
            local = local_addr(*stream);
            cfg::set_option("local-ip-addr", ip_text(local->address()));
        }
        if (auto sent = co_await stream->send(request); !sent.ok()) co_return sent.error();
        auto reply = co_await next_rendezvous_message(*stream, std::nullopt);
        if (!reply) break;
        if (const auto* response = reply->member<rv::kNatProbeResponseField>()) {
            LOG_DEBUG(kTarget, "Got nat response from {}: port={}", target, response->port);
            ports[pass] = response->port;
            if (response->server_update) {
                cfg::set_option("rendezvous-servers", joined(response->server_update->servers));
                cfg::set_serial(response->server_update->serial);
            }
        }
    }
    if (ports[0] <= 0 || ports[1] <= 0) co_return false;
    const auto type = ports[0] == ports[1] ? rv::NatType::ASYMMETRIC : rv::NatType::SYMMETRIC;
    cfg::set_nat_type(static_cast<std::int32_t>(type));
    const auto elapsed = qtx_common::clock::monotonic_now() - start;
    LOG_INFO(kTarget, "Tested nat type: {} in {}", rv::nat_type_name(type),
             duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    co_return true;
}

void nat_probe_thread() {
    std::atomic<bool>& running = NAT_PROBE_RUNNING();
    if (running.exchange(true)) return;
    const RunningGuard guard(running);
    // Only a type stored after this point ends the retries early.
    const std::uint64_t stores_at_start = cfg::nat_type_store_count();
    // Its effect counts: the main server's proxy and WebSocket choice, stored locally.
    static_cast<void>(detail::run_on_own_runtime(ipc::fetch_socks_ws()));
    std::int64_t pause = 0;
    for (;;) {
        // A proxy or WebSocket may have come since the last attempt.
        if (!use_direct_connection()) {
            cfg::set_nat_type(static_cast<std::int32_t>(rv::NatType::SYMMETRIC));
            return;
        }
        auto result = detail::run_on_own_runtime(probe_nat_type());
        if (result.ok() && result.value()) return;
        if (!result.ok()) LOG_ERROR(kTarget, "test nat: {}", result.error().message);
        if (cfg::nat_type_store_count() != stores_at_start && cfg::get_nat_type() != 0) return;
        pause = next_retry_pause(pause);
        sleep_before_retry(std::chrono::seconds(pause));
    }
}

}  // namespace libhalvoran::common
