#include "qtx_common/net/proxy/https_proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/net/proxy/connect.hpp"
#include "qtx_common/net/stream/message_stream.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/tcp/tcp_stream.hpp"
#include "qtx_common/net/tls/builtin_tls.hpp"
#include "qtx_common/net/tls/native_tls.hpp"
#include "qtx_common/net/verifier/verifier.hpp"
#include "support/asio_run.hpp"
#include "support/https_proxy_peers.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_peers.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_peers.hpp"

namespace qtx_common::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qtx_common::log::Level;
using test_support::CountingRelay;
using test_support::PeerCredentials;
using tls::TlsType;

// The three log lines of the fall-backs, told apart by what they say.
enum class Line { AnyCertificate, SystemStack, Failed };

std::vector<Line> fallback_lines() {
    std::vector<Line> out;
    for (const auto& r : test_support::logged()) {
        if (r.target != "qtx_common::proxy" || r.level > Level::Warn) continue;
        if (r.level == Level::Error && r.message.starts_with("Failed to connect to the HTTPS"))
            out.push_back(Line::Failed);
        else if (r.message.find("accepting invalid certificates") != std::string::npos)
            out.push_back(Line::AnyCertificate);
        else if (r.message.find("system's TLS stack") != std::string::npos)
            out.push_back(Line::SystemStack);
        else
            ADD_FAILURE() << "unexpected line: " << r.message;
    }
    return out;
}

struct Choice {
    std::optional<TlsType> type;
    std::optional<bool> accept_invalid;
    bool operator==(const Choice&) const = default;
};

// What is remembered for url; the option is on for the lookup, which otherwise says false.
Choice cached(const std::string& url) {
    constexpr const char* kOption = "allow-insecure-tls-fallback";
    const std::string saved = config::get_option(kOption);
    config::set_option(kOption, "Y");
    Choice out{tls::cached_tls_type(url), tls::cached_accept_invalid_cert(url)};
    config::set_option(kOption, saved);
    return out;
}

// stunnel with a certificate in front of tinyproxy, behind a relay that counts connections.
struct HttpsProxy {
    std::unique_ptr<test_support::PeerProcess> tinyproxy;
    std::unique_ptr<test_support::StunnelProxy> stunnel;
    std::unique_ptr<CountingRelay> relay;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(relay->port()); }
    tcp::endpoint address() const { return {asio::ip::address_v4::loopback(), relay->port()}; }
};

class HttpsProxyTest : public proxy_test::ProxyTest {
protected:
    static void SetUpTestSuite() { suite_.make("qtx_hp"); }
    static void TearDownTestSuite() { suite_.drop(); }

    void SetUp() override {
        ProxyTest::SetUp();
        ASSERT_NE(suite_.pki(), nullptr);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        auto echo = test_support::LoopbackEcho::start();
        ASSERT_TRUE(echo) << echo.error().message;
        echo_ = std::move(echo.value());
        target_ = SocketAddress::v4({127, 0, 0, 1}, echo_->port());
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ProxyTest::TearDown();
    }

    static const test_support::TestPki& pki() { return *suite_.pki(); }

    // The relay goes to target_port when given, else to stunnel.
    static HttpsProxy start_proxy(const test_support::CertKey& cert,
                                  std::optional<PeerCredentials> auth = std::nullopt) {
        HttpsProxy p;
        auto tinyproxy = test_support::start_tinyproxy(suite_.dir(), "127.0.0.1", auth);
        EXPECT_TRUE(tinyproxy) << tinyproxy.error().message;
        if (!tinyproxy) return p;
        p.tinyproxy = std::move(tinyproxy.value());
        auto stunnel = test_support::StunnelProxy::start(cert, p.tinyproxy->port(), suite_.dir());
        EXPECT_TRUE(stunnel) << stunnel.error().message;
        if (!stunnel) return p;
        p.stunnel = std::move(stunnel.value());
        auto relay = CountingRelay::start(p.stunnel->port());
        EXPECT_TRUE(relay) << relay.error().message;
        if (relay) p.relay = std::move(relay.value());
        return p;
    }

    static ProxyServer proxy_server(const std::string& host, std::uint16_t port,
                                    std::uint64_t ms = 5000) {
        ProxyServer proxy;
        proxy.kind = ProxyKind::Https;
        proxy.host = host + ":" + std::to_string(port);
        proxy.timeout_ms = ms;
        return proxy;
    }

    // The connection the dispatch opens before either connect.
    static asio::awaitable<Result<tcp::socket>> dial(tcp::endpoint to) {
        const tcp::endpoint bind(asio::ip::address_v4::any(), 0);
        co_return co_await qtx_common::tcp::tcp_connect_with_deadline(bind, to, 5000);
    }

    // The whole connect through the proxy settings, as the TCP connect makes it.
    Result<ProxiedStream> connect(const HttpsProxy& p, std::uint64_t ms = 5000) {
        config::Socks5Server settings;
        settings.proxy = p.url();
        const std::string target = "127.0.0.1:" + std::to_string(echo_->port());
        return test_support::run(io, connect_via_proxy(settings, target, std::nullopt, ms),
                                 std::chrono::seconds(30));
    }

    // bind is where the connects' own connections come from; the dispatch's is any address.
    Result<ProxiedStream> through(const ProxyServer& proxy, tcp::endpoint address,
                                  std::optional<TlsType> stack, std::optional<bool> choice,
                                  tcp::endpoint bind = tcp::endpoint(asio::ip::address_v4::any(),
                                                                     0)) {
        const std::string url = "https://" + proxy_address_text(proxy);
        return test_support::run(
            io,
            [](ProxyServer proxy, std::string url, tcp::endpoint bind, tcp::endpoint address,
               ProxyTarget target, std::optional<TlsType> stack,
               std::optional<bool> choice) -> asio::awaitable<Result<ProxiedStream>> {
                auto socket = co_await dial(address);
                if (!socket) co_return socket.error();
                if (stack == TlsType::NativeTls)
                    co_return co_await connect_https_proxy_native_tls(
                        bind, address, proxy, url, target, choice, std::move(socket.value()));
                co_return co_await connect_via_https_proxy(
                    boxed_https_proxy_connect(proxy, url, bind, address, std::move(socket.value()),
                                              target, stack.has_value(), choice));
            }(proxy, url, bind, address, target_, stack, choice),
            std::chrono::seconds(30));
    }

    // Frames go out through the tunnel and come back from the echo.
    void expect_frames_flow(Result<ProxiedStream>& result) {
        ASSERT_TRUE(result) << result.error().message;
        stream::MessageStream stream(
            qtx_common::tcp::TcpMessageStream(std::move(result->stream), result->local_addr));
        const std::vector<std::string> frames{"hello", std::string(20000, 'x')};
        EXPECT_EQ(round_trip(stream, frames), frames);
    }

    // A connect after one that fell back goes straight to the stack the cache holds: one
    // more connection to the proxy, no fall-back line.
    void expect_next_connect_uses_the_remembered_stack(const HttpsProxy& p) {
        test_support::clear_log();
        const std::size_t before = p.relay->connections();
        auto next = connect(p);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(p.relay->connections(), before + 1);
        EXPECT_TRUE(fallback_lines().empty());
        expect_carried_by_last(next, *p.relay);
        expect_frames_flow(next);
    }

    // The stream's local address is the one of the relay's latest connection.
    static void expect_carried_by_last(const Result<ProxiedStream>& result,
                                       const CountingRelay& relay) {
        ASSERT_TRUE(result);
        const auto clients = relay.clients();
        ASSERT_FALSE(clients.empty());
        EXPECT_EQ(result.value().local_addr, clients.back());
    }

    std::unique_ptr<test_support::LoopbackEcho> echo_;
    ProxyTarget target_;

private:
    static inline test_support::SuitePki suite_;
};

// Every attempt fails: verifying ones at the self-signed certificate, the others at the
// proxy's 407. The chain then shows whole, one attempt per relayed connection.
TEST_F(HttpsProxyTest, EachChainOfTheFallBacksRunsInOrder) {
    auto p = start_proxy(pki().self_signed, PeerCredentials{"u", "p"});
    ASSERT_TRUE(p.relay);
    const std::string native_refusal = "The native tls error: certificate verify failed";
    const std::string refused_407 = "The HTTP code is not equal 200: 407";
    struct Row {
        bool from_cache;
        std::optional<bool> choice;
        std::size_t attempts;
        std::vector<Line> lines;
        std::string error_start;
        std::string logged_debug;  // in the error line
    };
    const Row rows[] = {
        {false, std::nullopt, 3, {Line::AnyCertificate, Line::SystemStack}, native_refusal, ""},
        {false, false, 2, {Line::SystemStack}, native_refusal, ""},
        {false, true, 2, {Line::SystemStack}, refused_407, ""},
        {true,
         std::nullopt,
         2,
         {Line::AnyCertificate, Line::Failed},
         refused_407,
         "HttpCode200(407)"},
        {true, false, 1, {Line::Failed}, "IO Error: ", "IoError("},
        {true, true, 1, {Line::Failed}, refused_407, "HttpCode200(407)"},
    };
    const ProxyServer proxy = proxy_server("127.0.0.1", p.relay->port());
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "from cache " << row.from_cache << ", choice "
                     << (row.choice ? (*row.choice ? "true" : "false") : "undecided"));
        test_support::clear_log();
        const std::size_t before = p.relay->connections();
        auto result =
            through(proxy, p.address(),
                    row.from_cache ? std::optional(TlsType::BuiltinTls) : std::nullopt, row.choice);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(row.error_start)) << result.error().message;
        EXPECT_EQ(p.relay->connections() - before, row.attempts);
        EXPECT_EQ(fallback_lines(), row.lines);
        if (!row.logged_debug.empty()) {
            const auto errors = test_support::error_lines();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(row.logged_debug), std::string::npos) << errors[0];
        }
    }
    EXPECT_EQ(cached(p.url()), Choice{});
}

TEST_F(HttpsProxyTest, WithTheOptionOffASelfSignedProxyFailsOnBothStacks) {
    auto p = start_proxy(pki().self_signed);
    ASSERT_TRUE(p.relay);
    auto result = connect(p);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(
        "The native tls error: certificate verify failed (self-signed certificate)"))
        << result.error().message;
    EXPECT_EQ(fallback_lines(), std::vector{Line::SystemStack});
    EXPECT_EQ(p.relay->connections(), 2u);
    EXPECT_EQ(cached(p.url()), Choice{});
}

TEST_F(HttpsProxyTest, WithTheOptionOnAnyCertificateIsAcceptedAndRemembered) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto p = start_proxy(pki().self_signed);
    ASSERT_TRUE(p.relay);
    auto first = connect(p);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fallback_lines(), std::vector{Line::AnyCertificate});
    EXPECT_EQ(p.relay->connections(), 2u);
    expect_carried_by_last(first, *p.relay);
    expect_frames_flow(first);
    EXPECT_EQ(cached(p.url()), (Choice{TlsType::BuiltinTls, true}));
    EXPECT_EQ(tls::tls_cache_key(p.url()), "127.0.0.1:" + std::to_string(p.relay->port()));

    expect_next_connect_uses_the_remembered_stack(p);
}

// The TCP connect itself with an HTTPS proxy in the settings: its trace lines, the frames
// reach the echo, and the stream reports the connection that carries it.
TEST_F(HttpsProxyTest, TheTcpConnectCarriesFramesThroughAnHttpsProxy) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto p = start_proxy(pki().self_signed);
    ASSERT_TRUE(p.relay);
    use_proxy(p.url());
    settings_test::clear_captured();
    auto opened = open("127.0.0.1:" + std::to_string(echo_->port()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(proxy_trace(),
              (std::vector<std::string>{"Connect to proxy server", "Resolving socket address",
                                        "Connect to remote https proxy server: 127.0.0.1:" +
                                            std::to_string(p.relay->port())}));
    EXPECT_EQ(round_trip(opened.value(), {"to the target", "and back"}),
              (std::vector<std::string>{"to the target", "and back"}));
    ASSERT_TRUE(p.relay->wait_for_connections(2));
    EXPECT_EQ(opened.value().tcp()->local_addr, p.relay->clients().back());
}

// The built-in stack fails for a reason of its own; the system's stack trusts the CA.
TEST_F(HttpsProxyTest, TheSystemStackThatWorkedIsUsedOverOneConnectionNextTime) {
    tls::testing::set_native_roots(pki().ca_file, "");
    tls::testing::fail_builtin_handshakes("the built-in stack is out of order");
    auto p = start_proxy(pki().localhost);
    ASSERT_TRUE(p.relay);
    auto first = connect(p);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fallback_lines(), std::vector{Line::SystemStack});
    EXPECT_EQ(p.relay->connections(), 2u);
    expect_carried_by_last(first, *p.relay);
    expect_frames_flow(first);
    EXPECT_EQ(cached(p.url()), (Choice{TlsType::NativeTls, false}));

    config::set_option("allow-insecure-tls-fallback", "");
    expect_next_connect_uses_the_remembered_stack(p);
}

// Neither a server name the built-in stack cannot take nor a configuration it cannot make
// ends the connect: the system's stack is tried.
TEST_F(HttpsProxyTest, AnUnusableNameOrConfigurationFallsBackToTheSystemStack) {
    tls::testing::set_native_roots(pki().ca_file, "");
    auto p = start_proxy(pki().localhost);
    ASSERT_TRUE(p.relay);
    struct Case {
        const char* name;
        std::string host;
        bool fail_configs;
        std::optional<bool> choice;  // any certificate, for a name that is not the proxy's
        std::string logged_debug;
    };
    const Case cases[] = {
        {"invalid dns name", "a..b", false, true, "AddressResolutionFailed(\"invalid dns name\")"},
        {"failed configuration", "127.0.0.1", true, false, "no configuration today"},
    };
    std::size_t expected_connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process_state::testing::reset_all();
        tls::testing::set_native_roots(pki().ca_file, "");
        if (c.fail_configs) verifier::testing::fail_client_configs("no configuration today");
        const ProxyServer proxy = proxy_server(c.host, p.relay->port());

        // Remembered, the built-in stack is not left: its error shows in the error line.
        test_support::clear_log();
        auto cached_builtin = through(proxy, p.address(), TlsType::BuiltinTls, c.choice);
        ASSERT_FALSE(cached_builtin);
        EXPECT_EQ(fallback_lines(), std::vector{Line::Failed});
        const auto errors = test_support::error_lines();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.logged_debug), std::string::npos) << errors[0];

        // The refused name never reaches the wire; the relay may see its connection late.
        ASSERT_TRUE(p.relay->wait_for_connections(++expected_connections));
        test_support::clear_log();
        const std::size_t before = p.relay->connections();
        auto fresh = through(proxy, p.address(), std::nullopt, c.choice);
        ASSERT_TRUE(fresh) << fresh.error().message;
        EXPECT_EQ(fallback_lines(), std::vector{Line::SystemStack});
        EXPECT_EQ(p.relay->connections() - before, 2u);
        expected_connections += 2;
        expect_carried_by_last(fresh, *p.relay);
        expect_frames_flow(fresh);
        EXPECT_EQ(cached("https://" + proxy_address_text(proxy)),
                  (Choice{TlsType::NativeTls, *c.choice}));
    }
}

// The system stack's own connect takes an undecided choice as false: the self-signed proxy
// is refused and nothing is remembered, where accepting any certificate connects.
TEST_F(HttpsProxyTest, TheSystemStacksConnectCountsAnUndecidedChoiceAsFalse) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto p = start_proxy(pki().self_signed);
    ASSERT_TRUE(p.relay);
    const ProxyServer proxy = proxy_server("127.0.0.1", p.relay->port());
    struct Row {
        std::optional<bool> choice;
        std::string error;
        Choice recorded;
    };
    const Row rows[] = {
        {std::nullopt, "The native tls error: certificate verify failed (self-signed certificate)",
         Choice{}},
        {true, "", Choice{TlsType::NativeTls, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.choice ? "true" : "undecided");
        const std::size_t before = p.relay->connections();
        auto result = through(proxy, p.address(), TlsType::NativeTls, row.choice);
        if (row.error.empty()) {
            expect_frames_flow(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message.starts_with(row.error)) << result.error().message;
        }
        EXPECT_EQ(p.relay->connections() - before, 1u);
        EXPECT_TRUE(fallback_lines().empty());
        EXPECT_EQ(cached(p.url()), row.recorded);
    }
}

TEST_F(HttpsProxyTest, ARefusedConnectFailsEveryAttemptWithTheLastError) {
    ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
    tls::testing::set_native_roots(pki().ca_file, "");
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto p = start_proxy(pki().localhost, PeerCredentials{"u", "p"});
    ASSERT_TRUE(p.relay);
    auto result = connect(p);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The HTTP code is not equal 200: 407");
    EXPECT_EQ(fallback_lines(), (std::vector{Line::AnyCertificate, Line::SystemStack}));
    EXPECT_EQ(p.relay->connections(), 3u);
    EXPECT_EQ(cached(p.url()), Choice{});
}

// A proxy that takes the connection and never answers: the deadline ends the connect with
// fall-backs left, on either entry.
TEST_F(HttpsProxyTest, AStalledHandshakeEndsAtTheDeadlineWithoutFallBack) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    for (const auto stack : {std::optional<TlsType>(), std::optional(TlsType::NativeTls)}) {
        SCOPED_TRACE(stack ? "native" : "built-in");
        auto stall = test_support::RawTcpPeer::start(
            "", test_support::RawTcpPeer::Close::when_client_closes);
        ASSERT_TRUE(stall) << stall.error().message;
        auto relay = CountingRelay::start(stall.value()->port());
        ASSERT_TRUE(relay);
        const ProxyServer proxy = proxy_server("127.0.0.1", relay.value()->port(), 300);
        test_support::clear_log();
        const auto started = std::chrono::steady_clock::now();
        auto result = through(proxy, {asio::ip::address_v4::loopback(), relay.value()->port()},
                              stack, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "deadline has elapsed");
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
        EXPECT_TRUE(fallback_lines().empty());
        EXPECT_EQ(relay.value()->connections(), 1u);
        EXPECT_EQ(cached("https://" + proxy_address_text(proxy)), Choice{});
    }
}

// A caller that gives up on a connect mid-handshake: it ends at once, without a fall-back,
// its connection closed and nothing remembered.
TEST_F(HttpsProxyTest, ACancelledConnectEndsWithoutFallBack) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    for (const auto stack : {std::optional<TlsType>(), std::optional(TlsType::NativeTls)}) {
        SCOPED_TRACE(stack ? "native" : "built-in");
        auto stall = test_support::RawTcpPeer::start(
            "", test_support::RawTcpPeer::Close::when_client_closes);
        ASSERT_TRUE(stall) << stall.error().message;
        const ProxyServer proxy = proxy_server("127.0.0.1", stall.value()->port(), 60000);
        const tcp::endpoint address(asio::ip::address_v4::loopback(), stall.value()->port());
        test_support::clear_log();
        asio::cancellation_signal cancel;
        std::optional<bool> finished;
        asio::co_spawn(
            io,
            [](ProxyServer proxy, tcp::endpoint address, ProxyTarget target,
               std::optional<TlsType> stack) -> asio::awaitable<bool> {
                const std::string url = "https://" + proxy_address_text(proxy);
                const tcp::endpoint bind(asio::ip::address_v4::any(), 0);
                auto socket = co_await dial(address);
                if (!socket) co_return true;
                if (stack)
                    co_return (co_await connect_https_proxy_native_tls(bind, address, proxy, url,
                                                                       target, std::nullopt,
                                                                       std::move(socket.value())))
                        .ok();
                co_return (co_await connect_via_https_proxy(boxed_https_proxy_connect(
                               proxy, url, bind, address, std::move(socket.value()), target, false,
                               std::nullopt)))
                    .ok();
            }(proxy, address, target_, stack),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool ok) {
                EXPECT_FALSE(e) << "the connect threw";
                finished = ok;
            }));
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
        ASSERT_FALSE(finished.has_value());
        cancel.emit(asio::cancellation_type::terminal);
        test_support::run_until_done(io, finished, std::chrono::seconds(5));
        EXPECT_FALSE(*finished);
        EXPECT_TRUE(stall.value()->wait_for_client_close());
        EXPECT_TRUE(fallback_lines().empty());
        EXPECT_EQ(cached("https://" + proxy_address_text(proxy)), Choice{});
    }
}

// A fall-back whose own TCP connect fails ends the connect with that error.
TEST_F(HttpsProxyTest, AFallBackWhoseConnectionFailsEndsTheConnect) {
    auto p = start_proxy(pki().self_signed);
    ASSERT_TRUE(p.relay);
    // No interface has this documentation address: the attempts' own sockets cannot bind.
    const tcp::endpoint unusable(asio::ip::make_address("192.0.2.1"), 0);
    auto result = through(proxy_server("127.0.0.1", p.relay->port()), p.address(), std::nullopt,
                          std::nullopt, unusable);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::errc::address_not_available) << result.error().message;
    EXPECT_EQ(fallback_lines(), std::vector{Line::AnyCertificate});
    EXPECT_EQ(p.relay->connections(), 1u);
    EXPECT_EQ(cached(p.url()), Choice{});
}

TEST_F(HttpsProxyTest, ARememberedBuiltInStackThatFailsLogsOneError) {
    auto p = start_proxy(pki().self_signed);
    ASSERT_TRUE(p.relay);
    tls::record_tls_choice(p.url(), TlsType::BuiltinTls, false);
    auto result = connect(p);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("IO Error: ")) << result.error().message;
    EXPECT_EQ(fallback_lines(), std::vector{Line::Failed});
    EXPECT_EQ(p.relay->connections(), 1u);
}

TEST_F(HttpsProxyTest, AProxyTheBuiltInStackTrustsIsRememberedAtOnce) {
    ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto p = start_proxy(pki().localhost);
    ASSERT_TRUE(p.relay);
    auto result = connect(p);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(fallback_lines().empty());
    EXPECT_EQ(p.relay->connections(), 1u);
    expect_carried_by_last(result, *p.relay);
    expect_frames_flow(result);
    EXPECT_EQ(cached(p.url()), (Choice{TlsType::BuiltinTls, false}));
}

}  // namespace
}  // namespace qtx_common::proxy
