// A caller's cancellation at a random point of every connect path, against the real peers:
// each ends at once with "Operation canceled" as a value, logs nothing after the cancel and
// leaves no descriptor open.
//
// The seed is fixed; QTX_CANCELLATION_SEED sets another. Each path draws from its own
// sequence, so one path can be replayed alone with --gtest_filter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/net/socket_client/socket_client.hpp"
#include "qtx_common/net/tls/native_tls.hpp"
#include "qtx_common/net/tls/tls.hpp"
#include "qtx_common/net/websocket/websocket.hpp"
#include "support/https_proxy_peers.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_peers.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_peers.hpp"

namespace qtx_common::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tls::TlsType;

constexpr std::uint32_t kDefaultSeed = 20270105;
constexpr const char* kSeedVariable = "QTX_CANCELLATION_SEED";
// A cancelled connect ends within this: "at once". Half the connects' own time-out, so a
// cancellation that goes unheard shows; a loaded machine under the sanitizers has been seen
// to take over 2 s for a round.
constexpr std::chrono::seconds kAtOnce(5);
// The connects' own time-out, far beyond any round.
constexpr std::uint64_t kTimeOutMs = 10'000;

std::uint32_t seed() {
    const char* text = std::getenv(kSeedVariable);
    if (text == nullptr || *text == '\0') return kDefaultSeed;
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// The port of a socket's own end, 0 for any other descriptor.
std::uint16_t local_port(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    return 0;
}

// The process's open descriptors, less the sockets of the peers that live in this process
// (the echo targets, on their ports), whose threads accept and close on their own time.
std::size_t open_descriptors(const std::vector<std::uint16_t>& peer_ports) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;
        (void)std::filesystem::read_symlink(entry.path(), gone);
        if (gone) continue;  // closed while listed
        const std::uint16_t port = local_port(std::atoi(entry.path().filename().c_str()));
        if (port == 0 || std::find(peer_ports.begin(), peer_ports.end(), port) == peer_ports.end())
            ++n;
    }
    return n;
}

// The count once two looks a moment apart agree, or once it equals expected: a peer's thread
// may be between its accept and its close.
std::size_t settled_descriptors(const std::vector<std::uint16_t>& peer_ports,
                                std::optional<std::size_t> expected = std::nullopt) {
    const auto until = Clock::now() + std::chrono::seconds(2);
    std::size_t n = open_descriptors(peer_ports);
    for (;;) {
        if (expected && n == *expected) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t again = open_descriptors(peer_ports);
        if ((!expected && again == n) || Clock::now() >= until) return again;
        n = again;
    }
}

// A connect as the rounds run it: its result without the stream, which is closed at once.
using Connect = std::function<asio::awaitable<Status>()>;

template <class T>
asio::awaitable<Status> without_stream(asio::awaitable<Result<T>> connect) {
    auto opened = co_await std::move(connect);
    if (!opened) co_return opened.error();
    co_return success();
}

// TCP to the server, blocking (a loopback connect is done at once), then the handshake alone:
// every suspension of the round is the handshake's.
asio::awaitable<Status> handshake_with(TlsType stack, tcp::endpoint server) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.connect(server, ec);
    if (ec) co_return make_error(static_cast<std::error_code>(ec));
    co_return co_await without_stream(
        tls::handshake(stack, std::nullopt, "localhost", std::move(socket)));
}

// Counts what the io_context hands the connect's executor to run, the completions of its
// operations, and calls fire just before the n-th of them once armed: the operation has ended
// and can no longer be cancelled, while the coroutine that waits for it has not resumed, as
// when a handler that ran before it in the same turn cancels. What the connect's own code
// hands over while it runs (a dispatch) is no such point and is not counted.
struct Hook {
    std::size_t handed = 0;
    std::size_t countdown = 0;  // 0: not armed
    std::function<void()> fire;
    int depth = 0;  // within a function handed over
};

// The io_context's executor with the hook in front of execute().
template <class Inner>
class HookedExecutor {
public:
    HookedExecutor(Inner inner, std::shared_ptr<Hook> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}

    template <class Property>
    auto query(const Property& property) const
        -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }
    template <class Property>
    auto require(const Property& property) const -> HookedExecutor<
        std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {asio::require(inner_, property), hook_};
    }
    template <class Property>
    auto prefer(const Property& property) const -> HookedExecutor<
        std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {asio::prefer(inner_, property), hook_};
    }

    template <class Function>
    void execute(Function&& f) const {
        Hook& hook = *hook_;
        if (hook.depth == 0) {
            ++hook.handed;
            if (hook.countdown != 0 && --hook.countdown == 0) hook.fire();
        }
        // Whether it runs now or later, what it hands over in turn is its own code's.
        inner_.execute(
            [f = std::decay_t<Function>(std::forward<Function>(f)), hook = hook_]() mutable {
                struct Depth {
                    explicit Depth(Hook& h) : of(h) { ++of.depth; }
                    ~Depth() { --of.depth; }
                    Depth(const Depth&) = delete;
                    Depth& operator=(const Depth&) = delete;
                    Hook& of;
                } within(*hook);
                std::move(f)();
            });
    }

    bool operator==(const HookedExecutor& other) const noexcept {
        return inner_ == other.inner_ && hook_ == other.hook_;
    }
    bool operator!=(const HookedExecutor& other) const noexcept { return !(*this == other); }

private:
    Inner inner_;
    std::shared_ptr<Hook> hook_;
};

// One spawned connect: whether it has begun, its result, whether the spawn completed and
// what it threw.
struct Run {
    std::function<void()> on_entry;  // called just before the connect starts
    bool entered = false;
    std::optional<Status> result;
    bool completed = false;
    std::exception_ptr thrown;
};

// The spawn's completion. It has no executor of its own, so a cancellation emitted on its
// slot reaches the connect within emit(), as from a caller on the same thread.
struct Completion {
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    void operator()(std::exception_ptr e) const {
        run->completed = true;
        run->thrown = e;
    }
    std::shared_ptr<Run> run;
    asio::cancellation_slot slot;
};

// The connect on io through the hook.
std::shared_ptr<Run> spawn(
    asio::io_context& io, const std::shared_ptr<Hook>& hook, const Connect& connect,
    asio::cancellation_slot slot, std::function<void()> on_entry = [] {}) {
    auto run = std::make_shared<Run>();
    run->on_entry = std::move(on_entry);
    asio::co_spawn(
        HookedExecutor(io.get_executor(), hook),
        [](std::shared_ptr<Run> to, Connect op) -> asio::awaitable<void> {
            to->entered = true;
            to->on_entry();
            to->result.emplace(co_await op());
        }(run, connect),
        Completion{run, slot});
    return run;
}

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

// Runs io until done() holds or limit passes.
template <class Done>
void run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    io.restart();
    while (!done() && Clock::now() < until) {
        io.run_one_for(std::chrono::milliseconds(20));
        if (io.stopped()) io.restart();
    }
}

// Runs io until run completed or limit passed; whatever a handler throws is kept in run.
void run_until_completed(asio::io_context& io, Run& run, std::chrono::milliseconds limit) {
    try {
        run_until(
            io, [&] { return run.completed; }, limit);
    } catch (...) {
        run.thrown = std::current_exception();
    }
}

// What an uncancelled connect runs from its start to its end: the io_context's handlers,
// and what its executor is handed after it entered the connect.
struct Counts {
    std::size_t handlers = 0;
    std::size_t handed = 0;
};

Counts counts_of(const Connect& connect) {
    asio::io_context io(1);
    auto hook = std::make_shared<Hook>();
    auto run = spawn(io, hook, connect, {}, [&] { hook->handed = 0; });
    Counts counts;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!run->completed && Clock::now() < until) {
        counts.handlers += io.run_one_for(std::chrono::milliseconds(200));
        if (io.stopped()) io.restart();
    }
    counts.handed = hook->handed;
    EXPECT_TRUE(run->completed) << "the uncancelled connect did not end";
    EXPECT_FALSE(run->thrown) << describe(run->thrown);
    return counts;
}

struct Round {
    bool finished_first = false;  // the connect had ended before the cancel came
    std::optional<Status> result;
    std::string thrown;
    bool in_time = false;
    std::vector<test_support::LoggedRecord> logged_after;
};

// Where a round cancels. Either the test cancels between two handlers, once handler k has
// run (handler 0 enters the connect); or the executor does as it is handed its k-th function
// after the entry, before that function runs.
struct CancelPoint {
    std::size_t k = 0;
    bool in_completion = false;
};

// Starts the connect, cancels it as a caller does at the point, and runs it to its end.
Round cancelled_at(asio::io_context& io, const std::shared_ptr<Hook>& hook, const Connect& connect,
                   const CancelPoint& at) {
    Round round;
    asio::cancellation_signal cancel;
    // What earlier rounds left ready goes first, so that every handler counted is this one's.
    io.restart();
    io.poll();
    io.restart();
    std::shared_ptr<Run> run;
    bool emitted = false;
    Clock::time_point emitted_at;
    auto emit = [&] {
        if (run->result) return;  // too late: the connect has ended
        test_support::clear_log();
        emitted = true;
        emitted_at = Clock::now();
        cancel.emit(asio::cancellation_type::terminal);
    };
    hook->countdown = 0;
    hook->fire = emit;
    run = spawn(io, hook, connect, cancel.slot(), [&] {
        if (at.in_completion) hook->countdown = at.k + 1;
    });
    try {
        // Handler 0 is the one that enters the connect, whatever an earlier round left to run
        // before it.
        while (!run->entered && io.run_one_for(kAtOnce) != 0) {
        }
        if (!at.in_completion) {
            for (std::size_t i = 1; i <= at.k && !run->result; ++i)
                if (io.run_one_for(kAtOnce) == 0) break;
            emit();
        }
    } catch (...) {
        run->thrown = std::current_exception();
    }
    if (!run->thrown) run_until_completed(io, *run, std::chrono::seconds(20));
    hook->countdown = 0;
    round.finished_first = !emitted && !run->thrown;
    if (emitted) {
        round.in_time = run->completed && Clock::now() - emitted_at < kAtOnce;
        // Whatever the connect left ready to run counts as after the cancel too.
        io.restart();
        io.poll();
        round.logged_after = test_support::take_logged();
    }
    round.result = std::move(run->result);
    if (run->thrown) round.thrown = describe(run->thrown);
    return round;
}

// What is wrong with a cancelled round; empty when nothing is.
std::string fault_of(const Round& round) {
    if (!round.thrown.empty()) return "threw: " + round.thrown;
    if (!round.in_time)
        return "did not end within " + std::to_string(kAtOnce.count()) + " s of the cancel";
    if (!round.result) return "ended without a result";
    if (round.result->ok()) return "succeeded";
    const Error& e = round.result->error();
    if (e.code != std::errc::operation_canceled || e.message != "Operation canceled")
        return "gave \"" + e.message + "\" (" + e.code.category().name() + " " +
               std::to_string(e.code.value()) + ")";
    if (!round.logged_after.empty())
        return "logged after the cancel: " + round.logged_after.front().message;
    return {};
}

// What a path needs to run its connect, made by its prepare function.
struct Prepared {
    Connect connect;
    // Before every round: a cache to forget, for paths that start from nothing remembered.
    std::function<void()> before_round = [] {};
    // The URL whose TLS choice the connect keeps, if it keeps one: a cancelled connect
    // records nothing.
    std::string tls_url = {};
};

// What the TLS cache holds for a URL.
struct Remembered {
    std::optional<TlsType> type;
    std::optional<bool> accept_invalid;
    bool operator==(const Remembered&) const = default;
};

Remembered remembered(const std::string& url) {
    return {tls::cached_tls_type(url), tls::cached_accept_invalid_cert(url)};
}

class ConnectCancellation;
using Prepare = Prepared (*)(ConnectCancellation&);

struct PathCase {
    const char* name;
    std::size_t rounds;
    Prepare prepare;
};

std::ostream& operator<<(std::ostream& out, const PathCase& c) {
    return out << c.name;
}

// The proxy fixture (temporary HOME, settings, log captured at trace) with the test
// certificates; each path starts the peers it needs.
class ConnectCancellation : public proxy_test::ProxyTest,
                            public ::testing::WithParamInterface<PathCase> {
public:
    static void SetUpTestSuite() { suite_.make("qtx_cancel"); }
    static void TearDownTestSuite() { suite_.drop(); }

    void SetUp() override {
        ProxyTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(suite_.pki(), nullptr);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        peers_.clear();
        ProxyTest::TearDown();
    }

    static const test_support::TestPki& pki() { return *suite_.pki(); }

    // Keeps a started peer for the test; the test fails when it did not start.
    template <class Peer>
    Peer* keep(Result<std::unique_ptr<Peer>> started) {
        EXPECT_TRUE(started) << started.error().message;
        if (!started) return nullptr;
        Peer* peer = started.value().get();
        peers_.push_back(std::shared_ptr<Peer>(std::move(started.value())));
        return peer;
    }

    // "127.0.0.1:P" of an echo target.
    std::string echo_target() {
        auto* echo = keep(test_support::LoopbackEcho::start());
        if (echo == nullptr) return "127.0.0.1:1";
        in_process_ports_.push_back(echo->port());
        return "127.0.0.1:" + std::to_string(echo->port());
    }

    // The ports of the peers that run in this process.
    const std::vector<std::uint16_t>& in_process_ports() const { return in_process_ports_; }

    void proxy(std::string url, std::string user = {}, std::string password = {}) {
        use_proxy(std::move(url), std::move(user), std::move(password));
    }

    const std::string& dir() const { return root_; }

private:
    static inline test_support::SuitePki suite_;
    std::vector<std::shared_ptr<void>> peers_;
    std::vector<std::uint16_t> in_process_ports_;
};

Connect tcp_connect(std::string target) {
    return [target] {
        return without_stream(socket_client::open_tcp_stream(target, std::nullopt, kTimeOutMs));
    };
}

Connect message_stream_connect(std::string target) {
    return
        [target] { return without_stream(socket_client::open_message_stream(target, kTimeOutMs)); };
}

Connect websocket_connect(std::string url) {
    return [url] { return without_stream(websocket::open_websocket_stream(url, kTimeOutMs)); };
}

void forget_tls_choices() {
    tls::reset_tls_cache();
}

// ---- the paths ----------------------------------------------------------------------------

Prepared direct_literal(ConnectCancellation& t) {
    return {tcp_connect(t.echo_target())};
}

Prepared direct_by_name(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    return {tcp_connect("localhost" + target.substr(target.rfind(':')))};
}

Prepared http_proxy(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    if (auto* tinyproxy = t.keep(test_support::start_tinyproxy(t.dir())))
        t.proxy("http://" + tinyproxy->address());
    return {tcp_connect(target)};
}

// stunnel with a self-signed certificate before tinyproxy (asking for a password when auth
// is given, which the settings do not have); any certificate is allowed as a fall-back.
std::string https_proxy(ConnectCancellation& t,
                        std::optional<test_support::PeerCredentials> auth = std::nullopt) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto* tinyproxy = t.keep(test_support::start_tinyproxy(t.dir(), "127.0.0.1", auth));
    if (tinyproxy == nullptr) return "https://127.0.0.1:1";
    auto* stunnel = t.keep(test_support::StunnelProxy::start(ConnectCancellation::pki().self_signed,
                                                             tinyproxy->port(), t.dir()));
    const std::string url = "https://127.0.0.1:" + std::to_string(stunnel ? stunnel->port() : 1);
    t.proxy(url);
    return url;
}

// Nothing remembered: built-in verifying fails, built-in accepting any certificate succeeds.
Prepared https_proxy_fall_back(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    const std::string url = https_proxy(t);
    return {tcp_connect(target), forget_tls_choices, url};
}

// Every attempt fails (the proxy asks for a password): built-in verifying, built-in accepting
// any certificate, then the system's stack.
Prepared https_proxy_whole_chain(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    const std::string url = https_proxy(t, test_support::PeerCredentials{"u", "pw-Z8c"});
    return {tcp_connect(target), forget_tls_choices, url};
}

// What worked is remembered after the first connect: one built-in attempt.
Prepared https_proxy_remembered(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    const std::string url = https_proxy(t);
    return {tcp_connect(target), [] {}, url};
}

// The system's stack remembered: its own connect over a second connection.
Prepared https_proxy_system_stack(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    const std::string url = https_proxy(t);
    tls::record_tls_choice(url, TlsType::NativeTls, true);
    return {tcp_connect(target), [] {}, url};
}

Prepared socks5(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    if (auto* microsocks = t.keep(test_support::start_microsocks(t.dir())))
        t.proxy("socks5://" + microsocks->address());
    return {tcp_connect(target)};
}

Prepared socks5_with_password(ConnectCancellation& t) {
    const std::string target = t.echo_target();
    if (auto* microsocks = t.keep(
            test_support::start_microsocks(t.dir(), test_support::PeerCredentials{"u", "pw-R2d"})))
        t.proxy("socks5://" + microsocks->address(), "u", "pw-R2d");
    return {tcp_connect(target)};
}

std::string ws_url(ConnectCancellation& t, const std::string& mode,
                   std::optional<test_support::CertKey> cert = std::nullopt) {
    auto* server = t.keep(test_support::WsServer::start({mode, "127.0.0.1", cert}, t.dir()));
    return server ? server->url("/ws/id") : "ws://127.0.0.1:1/";
}

Prepared websocket_plain(ConnectCancellation& t) {
    return {websocket_connect(ws_url(t, "echo"))};
}

// A self-signed server, nothing remembered: built-in verifying fails, built-in accepting any
// certificate succeeds.
Prepared websocket_fall_back(ConnectCancellation& t) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    const std::string url = ws_url(t, "echo", ConnectCancellation::pki().self_signed);
    return {websocket_connect(url), forget_tls_choices, url};
}

// Every attempt fails (the upgrade is answered 404): all four attempts of the chain.
Prepared websocket_whole_chain(ConnectCancellation& t) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    const std::string url = ws_url(t, "status:404", ConnectCancellation::pki().self_signed);
    return {websocket_connect(url), forget_tls_choices, url};
}

// What worked is remembered after the first connect: one built-in attempt.
Prepared websocket_remembered(ConnectCancellation& t) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    const std::string url = ws_url(t, "echo", ConnectCancellation::pki().self_signed);
    return {websocket_connect(url), [] {}, url};
}

Prepared websocket_system_stack(ConnectCancellation& t) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    const std::string url = ws_url(t, "echo", ConnectCancellation::pki().self_signed);
    tls::record_tls_choice(url, TlsType::NativeTls, true);
    return {websocket_connect(url), [] {}, url};
}

Prepared message_stream_tcp(ConnectCancellation& t) {
    return {message_stream_connect(t.echo_target())};
}

Prepared message_stream_websocket(ConnectCancellation& t) {
    return {message_stream_connect(ws_url(t, "echo"))};
}

// openssl s_server with the CA's localhost certificate, which each stack is told to trust.
tcp::endpoint tls_server(ConnectCancellation& t) {
    ::setenv("SSL_CERT_FILE", ConnectCancellation::pki().ca_file.c_str(), 1);
    tls::testing::set_native_roots(ConnectCancellation::pki().ca_file, "");
    auto* server =
        t.keep(test_support::TlsServer::start({ConnectCancellation::pki().localhost}, t.dir()));
    return {asio::ip::address_v4::loopback(), server ? server->port() : std::uint16_t{1}};
}

Prepared handshake_builtin(ConnectCancellation& t) {
    const tcp::endpoint server = tls_server(t);
    return {[server] { return handshake_with(TlsType::BuiltinTls, server); }};
}

Prepared handshake_native(ConnectCancellation& t) {
    const tcp::endpoint server = tls_server(t);
    return {[server] { return handshake_with(TlsType::NativeTls, server); }};
}

// Rounds: a few hundred where a round is cheap, fewer where each attempt loads the root
// certificates (the built-in stack verifying) or runs several TLS handshakes.
const PathCase kPaths[] = {
    {"DirectToALiteral", 300, direct_literal},
    {"DirectByName", 300, direct_by_name},
    {"HttpProxy", 300, http_proxy},
    {"HttpsProxyFallingBack", 100, https_proxy_fall_back},
    {"HttpsProxyWholeChain", 100, https_proxy_whole_chain},
    {"HttpsProxyRemembered", 100, https_proxy_remembered},
    {"HttpsProxySystemStack", 100, https_proxy_system_stack},
    {"Socks5", 300, socks5},
    {"Socks5WithPassword", 300, socks5_with_password},
    {"WebSocketPlain", 300, websocket_plain},
    {"WebSocketFallingBack", 100, websocket_fall_back},
    {"WebSocketWholeChain", 100, websocket_whole_chain},
    {"WebSocketRemembered", 100, websocket_remembered},
    {"WebSocketSystemStack", 150, websocket_system_stack},
    {"MessageStreamTcp", 300, message_stream_tcp},
    {"MessageStreamWebSocket", 300, message_stream_websocket},
    {"HandshakeBuiltin", 100, handshake_builtin},
    {"HandshakeNative", 200, handshake_native},
};

TEST_P(ConnectCancellation, EndsWithAnErrorValueAtOnceAndReleasesEverything) {
    const PathCase& path = GetParam();
    Prepared prepared = path.prepare(*this);
    ASSERT_FALSE(HasFailure()) << "the peers of the path did not start";

    // The first connect warms what a process keeps (and the TLS cache of a path that keeps
    // it); the second one's counts bound where the cancels fall, so some fall after the
    // connect has ended.
    prepared.before_round();
    (void)counts_of(prepared.connect);
    prepared.before_round();
    const Counts counts = counts_of(prepared.connect);
    ASSERT_FALSE(HasFailure());

    std::seed_seq sequence{seed(), static_cast<std::uint32_t>(
                                       std::hash<std::string_view>{}(std::string_view(path.name)))};
    std::mt19937 random(sequence);
    std::bernoulli_distribution draw_in_completion(0.5);

    const std::size_t before = settled_descriptors(in_process_ports());
    std::size_t cancelled = 0;
    std::size_t faults = 0;
    {
        asio::io_context io(1);
        auto hook = std::make_shared<Hook>();
        for (std::size_t r = 0; r < path.rounds && faults < 5; ++r) {
            prepared.before_round();
            const Remembered kept = remembered(prepared.tls_url);
            CancelPoint at;
            at.in_completion = draw_in_completion(random);
            at.k = std::uniform_int_distribution<std::size_t>(
                0, at.in_completion ? counts.handed : counts.handlers)(random);
            const Round round = cancelled_at(io, hook, prepared.connect, at);
            if (round.finished_first) continue;
            ++cancelled;
            std::string fault = fault_of(round);
            if (fault.empty() && !prepared.tls_url.empty() && remembered(prepared.tls_url) != kept)
                fault = "changed what is remembered for " + prepared.tls_url;
            if (!fault.empty()) {
                ++faults;
                ADD_FAILURE() << path.name << ", seed " << seed() << " (" << kSeedVariable
                              << "), round " << r << ", cancelled "
                              << (at.in_completion ? "as the executor was handed function "
                                                   : "after handler ")
                              << at.k << " (of " << counts.handlers << " handlers, "
                              << counts.handed << " handed): " << fault;
                if (!round.in_time) break;  // it still runs; the rounds after it would not tell
            }
        }
    }
    EXPECT_EQ(settled_descriptors(in_process_ports(), before), before)
        << path.name << ", seed " << seed();
    // Many cancels fall while the connect runs (a connect of two handlers has one such point),
    // the rest after it ended.
    EXPECT_GE(cancelled, path.rounds / 10) << path.name << ": " << counts.handlers << " handlers";
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ConnectCancellation, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qtx_common::net
