#include "qtx_common/config/rendezvous_settings.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "held_records.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"

#ifndef HALVORAN_RENDEZVOUS_SERVER
#define HALVORAN_RENDEZVOUS_SERVER "rs-ny.halvoran.com"
#endif

namespace qtx_common::config {

namespace {

constexpr std::string_view kTarget = "qtx_common::config";
constexpr std::string_view kDefaultServer = HALVORAN_RENDEZVOUS_SERVER;
constexpr std::string_view kRendezvousPort = "21116";
// The probe's list counts only once the rendezvous service has sent a serial above this.
constexpr std::int32_t kMinSerial = 3;

struct ServerLatency {
    std::mutex lock;
    std::unordered_map<std::string, std::int64_t> map;
};

constinit process_state::Global<ServerLatency> g_server_latency;

// Only ever compared with an earlier reading, so tests never reset it.
constinit std::atomic<std::uint64_t> g_nat_type_stores{0};

ServerLatency& SERVER_LATENCY() {
    return g_server_latency.get();
}

std::int32_t stored_serial() {
    auto& held = detail::CONFIG2();
    std::shared_lock guard(held.lock);
    return held.value.serial;
}

// The map as a debug line: {"server": latency, ...}; the caller holds its lock.
std::string latency_text(const std::unordered_map<std::string, std::int64_t>& map) {
    std::string out = "{";
    for (const auto& [server, latency] : map) {
        if (out.size() > 1) out += ", ";
        json::write_string(out, server);
        out += ": ";
        out += std::to_string(latency);
    }
    out += "}";
    return out;
}

// The positive lowest latency of the map, or an empty text when none is positive.
std::string best_server() {
    auto& latency = SERVER_LATENCY();
    std::lock_guard guard(latency.lock);
    std::int64_t bound = std::numeric_limits<std::int64_t>::max();
    const std::string* chosen = nullptr;
    for (const auto& [server, value] : latency.map) {
        if (value > 0 && value < bound) {
            bound = value;
            chosen = &server;
        }
    }
    return chosen ? *chosen : std::string();
}

// Sets a numeric field of CONFIG2 and stores the file, only when it changes.
void set_config2_field(std::int32_t Config2::*field, std::int32_t value) {
    auto& held = detail::CONFIG2();
    std::unique_lock guard(held.lock);
    if (held.value.*field == value) return;
    held.value.*field = value;
    if (field == &Config2::nat_type) detail::nat_type_stored();
    store_config2(held.value);
}

}  // namespace

std::string get_rendezvous_server() {
    std::string server = get_option("custom-rendezvous-server");
    if (server.empty()) {
        auto& held = detail::CONFIG2();
        std::shared_lock guard(held.lock);
        server = held.value.rendezvous_server;
    }
    if (server.empty()) server = get_rendezvous_servers().front();
    // Any colon counts: a host with a port and an IPv6 literal are both taken as they are.
    if (server.find(':') == std::string::npos) {
        server += ':';
        server += kRendezvousPort;
    }
    return server;
}

std::vector<std::string> get_rendezvous_servers() {
    std::string custom = get_option("custom-rendezvous-server");
    if (!custom.empty()) return {std::move(custom)};
    if (stored_serial() > kMinSerial) {
        std::vector<std::string> servers;
        std::string list = get_option("rendezvous-servers");
        std::string_view rest = list;
        while (true) {
            auto comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            // Pieces are kept as written, spaces included.
            if (piece.find('.') != std::string_view::npos) servers.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!servers.empty()) return servers;
    }
    return {std::string(kDefaultServer)};
}

void reset_server_latency() {
    auto& latency = SERVER_LATENCY();
    std::lock_guard guard(latency.lock);
    latency.map = {};
}

void record_server_latency(std::string_view server, std::int64_t latency) {
    {
        auto& held = SERVER_LATENCY();
        std::lock_guard guard(held.lock);
        held.map.insert_or_assign(std::string(server), latency);
    }
    // Another thread may record in between; the choice then sees its entry too.
    std::string best = best_server();
    if (best.empty()) return;
    auto& held = detail::CONFIG2();
    std::unique_lock guard(held.lock);
    if (held.value.rendezvous_server == best) return;
    // CONFIG2 before SERVER_LATENCY.
    if (log::enabled(log::Level::Debug, kTarget)) {
        LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", best);
        auto& map = SERVER_LATENCY();
        std::lock_guard latency_guard(map.lock);
        LOG_DEBUG(kTarget, "{}", latency_text(map.map));
    }
    held.value.rendezvous_server = std::move(best);
    store_config2(held.value);
}

std::int64_t largest_server_latency() {
    auto& held = SERVER_LATENCY();
    std::lock_guard guard(held.lock);
    if (held.map.empty()) return 0;
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const auto& entry : held.map)
        largest = std::max(largest, entry.second);
    return largest;
}

void set_nat_type(std::int32_t nat_type) {
    set_config2_field(&Config2::nat_type, nat_type);
}

std::int32_t get_nat_type() {
    auto& held = detail::CONFIG2();
    std::shared_lock guard(held.lock);
    return held.value.nat_type;
}

std::uint64_t nat_type_store_count() {
    return g_nat_type_stores.load(std::memory_order_acquire);
}

void detail::nat_type_stored() {
    g_nat_type_stores.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::pair<std::string, std::int64_t>> testing::server_latency_entries() {
    auto& latency = SERVER_LATENCY();
    std::lock_guard guard(latency.lock);
    return {latency.map.begin(), latency.map.end()};
}

void set_serial(std::int32_t serial) {
    set_config2_field(&Config2::serial, serial);
}

std::int32_t get_serial() {
    std::int32_t serial = stored_serial();
    return serial > kMinSerial ? serial : kMinSerial;
}

}  // namespace qtx_common::config
