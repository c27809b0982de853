#include "halvoran/common/probes/probe_start.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "halvoran/common/probes/nat_probe.hpp"
#include "halvoran/common/probes/public_ipv6.hpp"
#include "own_runtime.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"

namespace libhalvoran::common {

namespace {

struct ThreadStart {
    std::mutex lock;
    std::function<void(void (*)())> start;
};

ThreadStart& thread_start() {
    static ThreadStart s;
    return s;
}

}  // namespace

void detail::end_process(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

bool use_direct_connection() {
    if (qtx_common::config::get_socks()) return false;
    return qtx_common::config::get_option("allow-websocket") != "Y";
}

void start_network_probes_on_change(bool was_direct) {
    if (use_direct_connection() == was_direct) return;
    spawn_network_probe_threads();
}

void spawn_network_probe_threads() {
    spawn_detached(&public_ipv6_thread);
    spawn_detached(&nat_probe_thread);
}

void spawn_detached(void (*body)()) {
    std::function<void(void (*)())> replaced;
    {
        std::lock_guard guard(thread_start().lock);
        replaced = thread_start().start;
    }
    if (replaced) return replaced(body);
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        detail::end_process("failed to spawn thread");
    }
}

void testing::set_thread_start(std::function<void(void (*body)())> start) {
    std::lock_guard guard(thread_start().lock);
    thread_start().start = std::move(start);
}

}  // namespace libhalvoran::common
