// Connects through an HTTPS proxy (stunnel4 with a self-signed certificate in front of
// tinyproxy, over loopback): the first connect of an undecided host walks the fall-back to
// any certificate, a remembered choice goes straight to it, and the system's stack for
// comparison. Each iteration is one whole connect: TCP, TLS and CONNECT.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/proxy/https_proxy.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "support/asio_run.hpp"
#include "support/https_proxy_peers.hpp"
#include "support/proxy_peers.hpp"
#include "support/tls_peers.hpp"

namespace {

namespace asio = boost::asio;
using qtx_common::proxy::ProxyServer;
using qtx_common::proxy::ProxyTarget;
using qtx_common::tls::TlsType;
using Endpoint = asio::ip::tcp::endpoint;

struct Peers {
    std::string dir;
    std::unique_ptr<test_support::PeerProcess> tinyproxy;
    std::unique_ptr<test_support::StunnelProxy> stunnel;
    std::unique_ptr<test_support::LoopbackEcho> echo;
};

std::unique_ptr<Peers> g_peers;

// Started at the first use; nullptr when a peer did not start. main stops them.
Peers* peers() {
    static Peers* made = [] {
        g_peers = std::make_unique<Peers>();
        Peers* p = g_peers.get();
        std::string pattern = (std::filesystem::temp_directory_path() / "qtx_hpb_XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) return static_cast<Peers*>(nullptr);
        p->dir = pattern;
        auto pki = test_support::make_test_pki(p->dir);
        auto tinyproxy = test_support::start_tinyproxy(p->dir);
        auto echo = test_support::LoopbackEcho::start();
        if (!pki || !tinyproxy || !echo) return static_cast<Peers*>(nullptr);
        p->tinyproxy = std::move(tinyproxy.value());
        p->echo = std::move(echo.value());
        auto stunnel =
            test_support::StunnelProxy::start(pki->self_signed, p->tinyproxy->port(), p->dir);
        if (!stunnel) return static_cast<Peers*>(nullptr);
        p->stunnel = std::move(stunnel.value());
        return p;
    }();
    return made;
}

// One connect the way the dispatch makes it, with the stack and choice given.
asio::awaitable<bool> connect_once(Endpoint proxy_addr, ProxyTarget target,
                                   std::optional<TlsType> stack, std::optional<bool> choice) {
    ProxyServer proxy;
    proxy.kind = qtx_common::proxy::ProxyKind::Https;
    proxy.host = "127.0.0.1:" + std::to_string(proxy_addr.port());
    proxy.timeout_ms = 5000;
    const std::string url = "https://" + proxy.host;
    const Endpoint bind(asio::ip::address_v4::any(), 0);
    auto socket =
        co_await qtx_common::tcp::tcp_connect_with_deadline(bind, proxy_addr, proxy.timeout_ms);
    if (!socket) co_return false;
    if (stack == TlsType::NativeTls) {
        auto r = co_await qtx_common::proxy::connect_https_proxy_native_tls(
            bind, proxy_addr, proxy, url, target, choice, std::move(socket.value()));
        co_return r.ok();
    }
    auto r = co_await qtx_common::proxy::connect_via_https_proxy(
        qtx_common::proxy::boxed_https_proxy_connect(proxy, url, bind, proxy_addr,
                                                     std::move(socket.value()), target,
                                                     stack.has_value(), choice));
    co_return r.ok();
}

void run_connects(benchmark::State& state, std::optional<TlsType> stack,
                  std::optional<bool> choice) {
    Peers* p = peers();
    if (p == nullptr) {
        state.SkipWithError("the proxy peers did not start");
        return;
    }
    qtx_common::log::install(nullptr, qtx_common::log::Level::Off);
    const Endpoint proxy_addr(asio::ip::address_v4::loopback(), p->stunnel->port());
    const ProxyTarget target = qtx_common::SocketAddress::v4({127, 0, 0, 1}, p->echo->port());
    asio::io_context io(1);
    for (auto _ : state) {
        if (!test_support::run(io, connect_once(proxy_addr, target, stack, choice))) {
            state.SkipWithError("a connect failed");
            return;
        }
    }
    qtx_common::tls::reset_tls_cache();
}

// Verified first, refused, then any certificate: two handshakes, two TCP connects.
void BM_UndecidedFallsBackToAnyCertificate(benchmark::State& state) {
    run_connects(state, std::nullopt, std::nullopt);
}
BENCHMARK(BM_UndecidedFallsBackToAnyCertificate)->Unit(benchmark::kMillisecond);

// The remembered (BuiltinTls, true): one handshake.
void BM_RememberedAnyCertificate(benchmark::State& state) {
    run_connects(state, TlsType::BuiltinTls, true);
}
BENCHMARK(BM_RememberedAnyCertificate)->Unit(benchmark::kMillisecond);

// The system's stack accepting any certificate, over the dispatch's connection.
void BM_RememberedSystemStack(benchmark::State& state) {
    run_connects(state, TlsType::NativeTls, true);
}
BENCHMARK(BM_RememberedSystemStack)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The peer programs stop with their owners.
    if (g_peers) {
        const std::string dir = g_peers->dir;
        g_peers.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
