#include "qtx_common/net/socket_client/socket_client.hpp"

#include "qtx_common/net/tcp/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/asio_run.hpp"
#include "support/settings_fixture.hpp"

namespace qtx_common::socket_client {
namespace {

namespace asio = boost::asio;
namespace tcp_connect = qtx_common::tcp;
using asio::ip::tcp;
using tcp_connect::create_reusable_socket;
using tcp_connect::tcp_connect_with_deadline;
using test_support::run;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// In a child: its own mount namespace (plus the namespaces in extra_flags) with each file
// bind-mounted over its system path. Empty on success, else a kChildSkip text saying what the
// system refused.
struct BindMount {
    const std::string& file;
    const char* over;
};
std::string enter_namespaces(int extra_flags, std::initializer_list<BindMount> mounts) {
    const std::string skip(test_support::kChildSkip);
    if (::unshare(CLONE_NEWNS | extra_flags) != 0) return skip + "unshare: " + std::strerror(errno);
    bool ok = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const auto& m : mounts)
        ok = ok && ::mount(m.file.c_str(), m.over, nullptr, MS_BIND, nullptr) == 0;
    if (!ok) return skip + "mount: " + std::strerror(errno);
    return {};
}

// Each test has its own HOME, so no proxy is configured unless the test sets one.
class SocketClient : public settings_test::SettingsTest {
protected:
    Result<stream::MessageStream> open(const std::string& target,
                                       std::optional<Endpoint> local = std::nullopt,
                                       std::uint64_t ms = 5000) {
        return run(io, open_tcp_stream(target, local, ms));
    }

    asio::io_context io;
};

TEST_F(SocketClient, LiteralsConnectWithoutALookupAndNamesThroughTheResolver) {
    tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::acceptor v6(io, {asio::ip::make_address("::1"), 0});
    const auto p4 = std::to_string(v4.local_endpoint().port());
    const auto p6 = std::to_string(v6.local_endpoint().port());
    // localhost may give ::1 first, where nothing listens on p4: the next address is tried.
    for (auto [target, acceptor] :
         {std::pair{"127.0.0.1:" + p4, &v4}, std::pair{"[::1]:" + p6, &v6},
          std::pair{"localhost:" + p4, &v4}}) {
        auto opened = open(target);
        ASSERT_TRUE(opened.ok()) << target << ": " << opened.error().message;
        auto* s = opened->tcp();
        ASSERT_NE(s, nullptr);
        tcp::socket peer(io);
        acceptor->accept(peer);
        EXPECT_EQ(s->local_addr, peer.remote_endpoint()) << target;
        EXPECT_FALSE(s->session_key().has_value());
        EXPECT_EQ(s->send_timeout_ms, 0U);
    }
}

TEST_F(SocketClient, BadTargetsGiveTheirErrorAndMakeNoSocket) {
    (void)open("localhost:1");  // the resolver's own thread and descriptors, once
    struct Case {
        std::string target;
        std::string error;  // empty: the resolver's text, whatever it is
    };
    const Case cases[] = {
        {"127.0.0.1", "invalid socket address"},   {"localhost", "invalid socket address"},
        {"localhost:65536", "invalid port value"}, {"localhost:-1", "invalid port value"},
        {"localhost:", "invalid port value"},      {"no-such-host.invalid:80", ""},
    };
    for (const auto& c : cases) {
        const auto before = open_descriptors();
        auto opened = open(c.target);
        ASSERT_FALSE(opened.ok()) << c.target;
        if (c.error.empty()) {
            EXPECT_EQ(opened.error().message.find("Failed to connect"), std::string::npos);
        } else {
            EXPECT_EQ(opened.error().message, c.error) << c.target;
        }
        EXPECT_EQ(open_descriptors(), before) << c.target;
    }
}

TEST_F(SocketClient, EveryAddressFailingIsFailedToConnectToTheTarget) {
    // A port nothing listens on: taken, then given back.
    std::uint16_t port = 0;
    {
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    const auto refused = "127.0.0.1:" + std::to_string(port);
    auto opened = open(refused);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "Failed to connect to " + refused);

    // A local address of the other family fails the only try.
    tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto target = "127.0.0.1:" + std::to_string(v4.local_endpoint().port());
    opened = open(target, Endpoint(asio::ip::make_address("::1"), 0));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "Failed to connect to " + target);
}

TEST_F(SocketClient, ALocalPortHeldWithTheReuseFlagsStillBinds) {
    auto held = create_reusable_socket(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(held.ok()) << held.error().message;
    const auto local = held->local_endpoint();
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto opened = open("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), local);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->tcp()->local_addr, local);
}

// A listener whose accept queue is full, so a further connect stays pending. An IPv6 one is
// IPv6-only, leaving its port number free for an IPv4 listener.
class FullBacklog {
public:
    explicit FullBacklog(const Endpoint& at = {asio::ip::make_address("127.0.0.1"), 0}) {
        const int family = at.address().is_v6() ? AF_INET6 : AF_INET;
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        endpoint_ = at;
        socklen_t len = static_cast<socklen_t>(endpoint_.capacity());
        if ((family == AF_INET6 &&
             ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
            ::bind(listener_, endpoint_.data(), static_cast<socklen_t>(endpoint_.size())) != 0 ||
            ::listen(listener_, 0) != 0 || ::getsockname(listener_, endpoint_.data(), &len) != 0) {
            ::close(listener_);
            throw std::runtime_error("listener");
        }
        endpoint_.resize(len);
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(fd, endpoint_.data(), static_cast<socklen_t>(endpoint_.size()));
            fillers_.push_back(fd);
        }
    }
    ~FullBacklog() {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    const Endpoint& endpoint() const { return endpoint_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    Endpoint endpoint_;
};

const Endpoint kAnyV4{asio::ip::address_v4::any(), 0};

TEST_F(SocketClient, AConnectThatStaysPendingTimesOut) {
    FullBacklog backlog;
    for (std::uint64_t ms : {0U, 300U}) {
        const auto start = std::chrono::steady_clock::now();
        auto connected = run(io, tcp_connect_with_deadline(kAnyV4, backlog.endpoint(), ms));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(connected.ok()) << ms;
        EXPECT_EQ(connected.error().message, "deadline has elapsed");
        EXPECT_GE(took, std::chrono::milliseconds(ms));
        EXPECT_LT(took, std::chrono::milliseconds(ms) + std::chrono::seconds(3));
    }
    // Through the stream connect the try's error is dropped.
    auto opened = run(io, open_tcp_stream("127.0.0.1:" + std::to_string(backlog.endpoint().port()),
                                          std::nullopt, 0));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message,
              "Failed to connect to 127.0.0.1:" + std::to_string(backlog.endpoint().port()));
}

TEST_F(SocketClient, TheLargestTimeOutWaitsUntilCancelledAndLeavesNoDescriptor) {
    FullBacklog backlog;
    (void)open("127.0.0.1:1");  // the runtime's own descriptors and the settings, once
    const auto before = open_descriptors();
    asio::cancellation_signal cancel;
    std::optional<bool> finished;
    auto connect = [](std::string target) -> asio::awaitable<bool> {
        auto r = co_await open_tcp_stream(target, std::nullopt,
                                          std::numeric_limits<std::uint64_t>::max());
        co_return r.ok();
    };
    asio::co_spawn(io, connect("127.0.0.1:" + std::to_string(backlog.endpoint().port())),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr, bool ok) { finished = ok; }));
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.has_value());
    EXPECT_GT(open_descriptors(), before);  // the pending connect's socket
    cancel.emit(asio::cancellation_type::terminal);
    test_support::run_until_done(io, finished);
    EXPECT_FALSE(*finished);
    EXPECT_EQ(open_descriptors(), before);
}

// A name with an IPv6 and then an IPv4 address, from an /etc/hosts bind-mounted in a child's
// own mount namespace; only the IPv4 address listens.
TEST_F(SocketClient, WhenTheFirstAddressRefusesTheNextGetsAFreshSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount /etc/hosts in a namespace";
    const std::string hosts = root_ + "/hosts";
    test_support::write_file(hosts, "::1 qtx-dual.test\n127.0.0.1 qtx-dual.test\n");
    const auto r = test_support::run_in_child([&]() -> std::string {
        if (auto refused = enter_namespaces(0, {{hosts, "/etc/hosts"}}); !refused.empty())
            return refused;
        asio::io_context child_io;
        tcp::acceptor v4(child_io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = std::to_string(v4.local_endpoint().port());
        std::string order;
        for (const auto& entry : tcp::resolver(child_io).resolve("qtx-dual.test", port))
            order += entry.endpoint().address().to_string() + " ";
        auto opened = run(child_io, open_tcp_stream("qtx-dual.test:" + port, std::nullopt, 5000));
        if (!opened.ok()) return order + "error: " + opened.error().message;
        tcp::socket peer(child_io);
        v4.accept(peer);
        const bool same = opened->tcp()->local_addr == peer.remote_endpoint();
        return order + "local " + opened->tcp()->local_addr.address().to_string() +
               (same ? " (the peer's view)" : " (not the peer's view)");
    });
    ASSERT_TRUE(r.exited) << r.output;
    if (r.output.starts_with(test_support::kChildSkip))
        GTEST_SKIP() << "namespaces refused: " << r.output;
    EXPECT_EQ(r.output, "::1 127.0.0.1 local 127.0.0.1 (the peer's view)");
}

// The same name, both its addresses stalling (full backlogs on [::1]:P and 127.0.0.1:P): the
// second try gets a socket of its own family and a whole time-out of its own, so the connect
// gives up only after twice the time-out.
TEST_F(SocketClient, WhenTheFirstAddressStallsTheNextGetsAFullTimeOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount /etc/hosts in a namespace";
    const std::string hosts = root_ + "/hosts";
    test_support::write_file(hosts, "::1 qtx-dual.test\n127.0.0.1 qtx-dual.test\n");
    constexpr std::chrono::milliseconds kTimeOut(400);
    const auto r = test_support::run_in_child([&]() -> std::string {
        if (auto refused = enter_namespaces(0, {{hosts, "/etc/hosts"}}); !refused.empty())
            return refused;
        asio::io_context child_io;
        // The IPv6 listener's port may be taken for IPv4: a few tries at a free pair.
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::optional<FullBacklog> v6;
            std::optional<FullBacklog> v4;
            try {
                v6.emplace(Endpoint(asio::ip::make_address("::1"), 0));
                v4.emplace(Endpoint(asio::ip::make_address("127.0.0.1"), v6->endpoint().port()));
            } catch (const std::runtime_error&) {
                continue;
            }
            const auto target = "qtx-dual.test:" + std::to_string(v6->endpoint().port());
            const auto start = std::chrono::steady_clock::now();
            auto opened =
                run(child_io, open_tcp_stream(target, std::nullopt,
                                              static_cast<std::uint64_t>(kTimeOut.count())));
            const auto took = std::chrono::steady_clock::now() - start;
            if (opened.ok()) return std::string("connected");
            if (opened.error().message != "Failed to connect to " + target)
                return "error: " + opened.error().message;
            return took >= 2 * kTimeOut ? "each try waited its whole time-out"
                                        : "the tries shared one time-out";
        }
        return std::string("no port free in both families");
    });
    ASSERT_TRUE(r.exited) << r.output;
    if (r.output.starts_with(test_support::kChildSkip))
        GTEST_SKIP() << "namespaces refused: " << r.output;
    EXPECT_EQ(r.output, "each try waited its whole time-out");
}

// Brings the loopback link of a fresh network namespace up.
std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) ::close(fd);
    return up ? "" : std::string("lo: ") + std::strerror(errno);
}

// A name server on loopback that never answers, in a child's own network and mount
// namespaces: cancelling the connect during the lookup ends it at once, not when the
// lookup gives up after 3 s.
TEST_F(SocketClient, ACancelledLookupEndsAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
    const std::string resolv = root_ + "/resolv.conf";
    const std::string hosts = root_ + "/hosts";
    test_support::write_file(resolv, "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n");
    test_support::write_file(hosts, "127.0.0.1 localhost\n");
    const auto r = test_support::run_in_child([&]() -> std::string {
        if (auto refused = enter_namespaces(CLONE_NEWNET,
                                            {{resolv, "/etc/resolv.conf"}, {hosts, "/etc/hosts"}});
            !refused.empty())
            return refused;
        if (auto failed = loopback_up(); !failed.empty())
            return std::string(test_support::kChildSkip) + failed;
        asio::io_context child_io;
        asio::ip::udp::socket silent(child_io,
                                     {asio::ip::make_address("127.0.0.1"), 53});  // never reads
        asio::cancellation_signal cancel;
        std::optional<std::string> finished;
        auto connect = []() -> asio::awaitable<std::string> {
            auto opened = co_await open_tcp_stream("qtx-silent.test:80", std::nullopt, 5000);
            co_return opened.ok() ? "connected" : opened.error().message;
        };
        asio::co_spawn(
            child_io, connect(),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::string text) {
                finished = std::move(text);
            }));
        child_io.run_for(std::chrono::milliseconds(300));
        if (finished) return "finished before the cancel: " + *finished;
        const auto start = std::chrono::steady_clock::now();
        cancel.emit(asio::cancellation_type::terminal);
        test_support::run_until_done(child_io, finished, std::chrono::seconds(5));
        const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
        return (quick ? "ended at once: " : "ended late: ") + *finished;
    });
    ASSERT_TRUE(r.exited) << r.output;
    if (r.output.starts_with(test_support::kChildSkip))
        GTEST_SKIP() << "namespaces refused: " << r.output;
    EXPECT_EQ(r.output, "ended at once: Operation canceled");
}

}  // namespace
}  // namespace qtx_common::socket_client
