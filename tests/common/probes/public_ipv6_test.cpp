#include "halvoran/common/probes/public_ipv6.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qtx_common/clock.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/process_state.hpp"
#include "support/asio_run.hpp"
#include "support/log_capture.hpp"
#include "support/stun_peers.hpp"

namespace {

namespace common = libhalvoran::common;
namespace platform = qtx_common::platform;
using qtx_common::Result;
using qtx_common::SocketAddress;
using qtx_common::log::Level;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "libhalvoran::common";

std::optional<SocketAddress> v6(const char* text, std::uint16_t port = 0) {
    return qtx_common::parse_ipv6_address(text, port);
}

std::optional<SocketAddress> stored_address() {
    auto& state = common::PUBLIC_IPV6();
    std::lock_guard guard(state.lock);
    return state.address;
}

void store(std::optional<SocketAddress> address) {
    auto& state = common::PUBLIC_IPV6();
    std::lock_guard guard(state.lock);
    state.address = address;
}

// The messages of one level and the target.
std::vector<std::string> lines(Level level) {
    std::vector<std::string> out;
    for (const auto& r : test_support::logged())
        if (r.level == level && r.target == kTarget) out.push_back(r.message);
    return out;
}

std::size_t lines_containing(std::string_view part) {
    std::size_t n = 0;
    for (const auto& r : test_support::logged())
        if (r.message.find(part) != std::string::npos) ++n;
    return n;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The runtime's event queue needs a descriptor.
void no_descriptors_left() {
    // The undefined-behaviour sanitizer checks an object's type through a pipe, which it cannot
    // open once no descriptor is left; its checks are cached, so make them now on a runtime
    // that builds and on the error the failing one throws.
    {
        boost::asio::io_context runtime(1);
        boost::asio::steady_timer timer(runtime);
    }
    const boost::system::error_category* volatile category = &boost::system::system_category();
    const boost::system::error_code checked(EMFILE, *category);
    if (!checked.failed()) std::abort();
    try {
        boost::throw_exception(boost::system::system_error(checked, "check"));
    } catch (const std::exception&) {
    }
    rlimit none{};
    ::setrlimit(RLIMIT_NOFILE, &none);
}

class PublicIpv6Test : public ::testing::Test {
protected:
    void SetUp() override {
        qtx_common::process_state::testing::reset_all();
        std::string pattern = (std::filesystem::temp_directory_path() / "ipv6_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        test_support::clear_log();
        qtx_common::log::install(&test_support::capture_sink, Level::Trace);
    }
    void TearDown() override {
        qtx_common::log::install(nullptr, Level::Off);
        test_support::clear_log();
        common::testing::reset();
        platform::testing::reset_host_lookup();
        qtx_common::clock::testing::reset();
        qtx_common::process_state::testing::reset_all();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    test_support::PeerProcess coturn() {
        auto peer = test_support::start_coturn(dir_);
        if (!peer) throw std::runtime_error(peer.error().message);
        return std::move(peer).value();
    }
    test_support::PeerProcess responder(std::vector<std::string> args) {
        auto peer = test_support::start_stun_responder(dir_, std::move(args));
        if (!peer) throw std::runtime_error(peer.error().message);
        return std::move(peer).value();
    }
    static void use_servers(const test_support::PeerProcess& a, const test_support::PeerProcess& b,
                            const test_support::PeerProcess& c) {
        common::testing::set_stun_servers({a.address(), b.address(), c.address()});
    }

    // The lookups of host names, answered with the IPv4 loopback only.
    struct Lookups {
        std::mutex lock;
        std::vector<std::pair<std::string, std::uint16_t>> calls;
        std::size_t count() {
            std::lock_guard guard(lock);
            return calls.size();
        }
    };
    void answer_ipv4_only(Lookups& lookups) {
        platform::testing::set_host_lookup(
            [&lookups](const std::string& host,
                       std::uint16_t port) -> Result<std::vector<SocketAddress>> {
                std::lock_guard guard(lookups.lock);
                lookups.calls.emplace_back(host, port);
                return std::vector{*qtx_common::parse_ipv4_address("127.0.0.1", port)};
            });
    }

    std::string dir_;
};

// coturn on [::1]: the local check finds the loopback address, which is not public, and the
// race stores what coturn saw, with port 0.
TEST_F(PublicIpv6Test, CoturnAnswerIsStored) {
    auto server = coturn();
    use_servers(server, server, server);
    common::public_ipv6_thread();
    EXPECT_EQ(stored_address(), v6("::1"));
    EXPECT_EQ(lines(Level::Debug),
              std::vector<std::string>{"Found public IPv6 address via STUN server " +
                                       server.address() + ": [::1]:0"});
    EXPECT_TRUE(lines(Level::Warn).empty());
    EXPECT_TRUE(lines(Level::Error).empty());
    EXPECT_EQ(lines_containing("locally"), 0u);
}

// The second server answers at once, the first only after 1.5 s and the third never: the
// second wins, the others are cancelled (no request after the race, no socket left open).
TEST_F(PublicIpv6Test, FirstAnswerWinsAndTheOthersStop) {
    auto late = responder({"--mode", "mapped", "--delay-ms", "1500"});
    auto fast = coturn();
    auto silent = responder({"--mode", "silent"});
    use_servers(late, fast, silent);
    const std::size_t descriptors = open_descriptors();
    const auto start = Clock::now();
    common::public_ipv6_thread();
    // Well before the silent server's 10 s: nobody waited for the losers.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(stored_address(), v6("::1"));
    EXPECT_EQ(lines(Level::Debug),
              std::vector<std::string>{"Found public IPv6 address via STUN server " +
                                       fast.address() + ": [::1]:0"});
    ASSERT_TRUE(silent.wait_for_output("request"));
    ASSERT_TRUE(late.wait_for_output("request"));
    // What the responders print of the race has arrived by now; a loser still running would
    // send again within its 1 s interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto silent_requests = test_support::responder_requests(silent).size();
    const auto late_requests = test_support::responder_requests(late).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(test_support::responder_requests(silent).size(), silent_requests) << silent.output();
    EXPECT_EQ(test_support::responder_requests(late).size(), late_requests) << late.output();
}

TEST_F(PublicIpv6Test, Ipv4MappedAddressFailsTheQuery) {
    auto peer = responder({"--mode", "ipv4"});
    boost::asio::io_context io(1);
    auto result = test_support::run(io, common::query_stun_ipv6(peer.address()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "STUN server returned non-IPv6 address: 203.0.113.7:4242");

    // All three so: one error line, and the address found before stays.
    use_servers(peer, peer, peer);
    store(v6("2001:db8::7"));
    common::public_ipv6_thread();
    EXPECT_EQ(lines(Level::Error),
              std::vector<std::string>{"Failed to get public IPv6 address: STUN server returned "
                                       "non-IPv6 address: 203.0.113.7:4242"});
    EXPECT_EQ(stored_address(), v6("2001:db8::7"));
}

// Servers whose names resolve to IPv4 only: the local check warns, every query fails, one
// error; the address found before stays.
TEST_F(PublicIpv6Test, Ipv4OnlyResolution) {
    Lookups lookups;
    answer_ipv4_only(lookups);
    common::testing::set_stun_servers({"a.example:19302", "b.example:3478", "[c.example]:3478"});
    store(v6("2001:db8::7"));
    common::public_ipv6_thread();
    EXPECT_EQ(lines(Level::Warn), std::vector<std::string>{"Failed to bind IPv6 socket: Failed to "
                                                           "resolve STUN ipv6 server address: "
                                                           "a.example:19302"});
    const auto errors = lines(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(
        "Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: "))
        << errors[0];
    EXPECT_EQ(stored_address(), v6("2001:db8::7"));
    // The local check, then the three queries, each through the lookup function.
    const std::vector<std::pair<std::string, std::uint16_t>> expected{
        {"a.example", 19302}, {"a.example", 19302}, {"b.example", 3478}, {"c.example", 3478}};
    EXPECT_EQ(lookups.calls, expected);
}

// The built-in servers: the first on 19302, the others on 3478.
TEST_F(PublicIpv6Test, BuiltInServerPorts) {
    Lookups lookups;
    answer_ipv4_only(lookups);
    common::public_ipv6_thread();
    ASSERT_EQ(lookups.calls.size(), 4u);
    const auto servers = common::stun_servers();
    EXPECT_EQ(servers[0], lookups.calls[0].first + ":19302");
    EXPECT_EQ(lookups.calls[1].second, 19302);
    EXPECT_EQ(lookups.calls[2].second, 3478);
    EXPECT_EQ(lookups.calls[3].second, 3478);
    EXPECT_EQ(servers[2], lookups.calls[3].first + ":3478");
}

// Each detection that runs makes four lookups; one within 60 s of the last start, or with the
// clock reading earlier than it, makes none and logs nothing.
TEST_F(PublicIpv6Test, SixtySecondThrottle) {
    Lookups lookups;
    answer_ipv4_only(lookups);
    common::testing::set_stun_servers({"a.example:19302", "b.example:3478", "c.example:3478"});
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    std::atomic<Clock::rep> now{
        Clock::time_point(std::chrono::hours(1000)).time_since_epoch().count()};
    qtx_common::clock::testing::set_monotonic(
        [&now] { return Clock::time_point(Clock::duration(now.load())); });
    const auto base = Clock::time_point(std::chrono::hours(1000));
    struct Step {
        Clock::duration at;  // after base
        bool runs;
    };
    const Step steps[] = {
        {seconds(0), true},  {seconds(59), false},  {milliseconds(59999), false},
        {seconds(60), true}, {seconds(119), false}, {seconds(59), false},
        {seconds(0), false}, {seconds(120), true},  {seconds(3600), true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(step.at).count());
        now = (base + step.at).time_since_epoch().count();
        const std::size_t before = lookups.count();
        test_support::clear_log();
        common::public_ipv6_thread();
        EXPECT_EQ(lookups.count() - before, step.runs ? 4u : 0u);
        EXPECT_EQ(test_support::logged().empty(), !step.runs);
    }
    auto& state = common::PUBLIC_IPV6();
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.last_start, base + seconds(3600));
}

// What the local check makes of the address the system would use: only 2000::/3 is public.
TEST_F(PublicIpv6Test, LocalAddressTable) {
    // The queries fail at once, so nothing replaces what the local check stored.
    auto peer = responder({"--mode", "ipv4"});
    use_servers(peer, peer, peer);
    struct Case {
        const char* local;
        bool stored;
    };
    const Case cases[] = {
        {"2001:db8::5", true}, {"2400:cb00::1", true},      {"3fff:ffff::1", true},
        {"fe80::1", false},    {"fd00::1", false},          {"::1", false},
        {"::", false},         {"ff02::1", false},          {"1fff::1", false},
        {"4000::1", false},    {"::ffff:192.0.2.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        qtx_common::process_state::testing::reset_all();
        test_support::clear_log();
        use_servers(peer, peer, peer);
        const auto local = v6(c.local, 5555);
        common::testing::set_local_address([local]() -> Result<SocketAddress> { return *local; });
        common::public_ipv6_thread();
        if (c.stored) {
            EXPECT_EQ(stored_address(), v6(c.local));
            EXPECT_EQ(lines(Level::Debug),
                      std::vector<std::string>{"Found public IPv6 address locally: " +
                                               v6(c.local)->to_string()});
        } else {
            EXPECT_EQ(stored_address(), std::nullopt);
            EXPECT_TRUE(lines(Level::Debug).empty());
        }
        EXPECT_TRUE(lines(Level::Warn).empty());
        // The race still ran.
        EXPECT_EQ(lines(Level::Error).size(), 1u);
    }
    // An IPv4 address is no IPv6 one.
    qtx_common::process_state::testing::reset_all();
    test_support::clear_log();
    use_servers(peer, peer, peer);
    common::testing::set_local_address(
        []() -> Result<SocketAddress> { return *qtx_common::parse_ipv4_address("32.1.2.3", 1); });
    common::public_ipv6_thread();
    EXPECT_EQ(stored_address(), std::nullopt);
    EXPECT_TRUE(lines(Level::Debug).empty());
}

TEST_F(PublicIpv6Test, LocalAddressThenStunReplacesIt) {
    auto server = coturn();
    use_servers(server, server, server);
    common::testing::set_local_address(
        []() -> Result<SocketAddress> { return *v6("2001:db8::5", 5555); });
    common::public_ipv6_thread();
    EXPECT_EQ(lines(Level::Debug),
              (std::vector<std::string>{
                  "Found public IPv6 address locally: [2001:db8::5]:0",
                  "Found public IPv6 address via STUN server " + server.address() + ": [::1]:0"}));
    EXPECT_EQ(stored_address(), v6("::1"));
}

using PublicIpv6DeathTest = PublicIpv6Test;

TEST_F(PublicIpv6DeathTest, NoRuntimeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            no_descriptors_left();
            common::public_ipv6_thread();
        },
        "Failed building the Runtime");
}

}  // namespace
