#include "halvoran/common/probes/probe_start.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/probes/probe_fixture.hpp"
#include "halvoran/common/probes/latency.hpp"
#include "halvoran/common/probes/nat_probe.hpp"
#include "halvoran/common/probes/public_ipv6.hpp"
#include "qtx_common/config/proxy_settings.hpp"

namespace {

using namespace probe_test;
using Body = void (*)();

const qtx_common::config::Socks5Server kProxy{"socks5://proxy.example:1080", "", ""};

class ProbeStartTest : public ProbeTest {
protected:
    // The bodies handed to the thread start, none of them run.
    std::vector<Body>& record_starts() {
        common::testing::set_thread_start([this](Body body) {
            std::lock_guard guard(lock_);
            started_.push_back(body);
        });
        return started_;
    }

    static void set_mode(bool proxy, const std::string& allow_websocket) {
        cfg::set_socks(proxy ? std::optional(kProxy) : std::nullopt);
        cfg::set_option("allow-websocket", allow_websocket);
    }

    std::mutex lock_;
    std::vector<Body> started_;
};

TEST_F(ProbeStartTest, DirectMeansNoProxyAndWebSocketNotExactlyY) {
    struct Case {
        bool proxy;
        const char* allow_websocket;
        bool direct;
    };
    const Case cases[] = {
        {false, "", true},  {false, "Y", false}, {false, "y", true}, {false, "Yes", true},
        {false, "N", true}, {true, "", false},   {true, "Y", false}, {true, "y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.proxy ? "proxy, " : "no proxy, ") + '"' + c.allow_websocket +
                     '"');
        set_mode(c.proxy, c.allow_websocket);
        EXPECT_EQ(common::use_direct_connection(), c.direct);
    }
}

TEST_F(ProbeStartTest, ProbesStartWhenTheModeChanged) {
    struct Case {
        bool was_direct;
        bool proxy;
        const char* allow_websocket;
        bool starts;
    };
    const Case cases[] = {
        {true, false, "Y", true},   {true, true, "", true},    {true, true, "Y", true},
        {false, false, "", true},   {false, true, "", false},  {false, true, "Y", false},
        {false, false, "Y", false}, {true, false, "y", false}, {true, false, "Yes", false},
        {true, false, "", false},
    };
    auto& started = record_starts();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("was_direct ") + (c.was_direct ? "true" : "false") +
                     (c.proxy ? ", proxy, " : ", no proxy, ") + '"' + c.allow_websocket + '"');
        set_mode(c.proxy, c.allow_websocket);
        started.clear();
        common::start_network_probes_on_change(c.was_direct);
        const std::vector<Body> both{&common::public_ipv6_thread, &common::nat_probe_thread};
        EXPECT_EQ(started, c.starts ? both : std::vector<Body>{});
    }
}

// Two starts in a row make four threads; the second NAT thread, started while the first
// still runs, returns at once without asking the main server for its settings.
TEST_F(ProbeStartTest, SecondNatThreadWhileOneRunsReturnsAtOnce) {
    auto& started = record_starts();
    common::spawn_network_probe_threads();
    common::spawn_network_probe_threads();
    ASSERT_EQ(started, (std::vector<Body>{&common::public_ipv6_thread, &common::nat_probe_thread,
                                          &common::public_ipv6_thread, &common::nat_probe_thread}));

    const auto ipc = serve_main_ipc(R"({"t":"SocksWs","c":null})");
    cfg::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(closed_port()));
    // The first thread waits in its first pause until the second has run.
    std::promise<void> paused;
    std::promise<void> resume;
    auto resumed = resume.get_future().share();
    common::testing::set_retry_sleeper([&](std::chrono::seconds) {
        paused.set_value();
        resumed.wait();
        cfg::set_option("allow-websocket", "Y");
    });
    std::thread first(started[1]);
    ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(common::NAT_PROBE_RUNNING().load());
    EXPECT_EQ(ipc->connections(), 1);
    const auto lines_before = probe_lines().size();

    std::thread second(started[3]);
    second.join();
    EXPECT_EQ(ipc->connections(), 1);
    EXPECT_EQ(probe_lines().size(), lines_before);
    EXPECT_TRUE(common::NAT_PROBE_RUNNING().load());

    resume.set_value();
    first.join();
    EXPECT_FALSE(common::NAT_PROBE_RUNNING().load());
    EXPECT_EQ(cfg::get_nat_type(), 2);
}

}  // namespace

// ---- what the system refuses ------------------------------------------------------------

// Thread stacks cannot be mapped once the address space is nearly used up.
void limit_address_space() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const auto used = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{used + (std::size_t{1} << 20), used + (std::size_t{1} << 20)};
    ::setrlimit(RLIMIT_AS, &limit);
}

// No new descriptor, so no runtime (its reactor needs one).
void limit_descriptors() {
    // The undefined-behaviour checker looks at an object's dynamic type through a pipe, once
    // per type: let it meet a runtime's services and the error the failing build throws while
    // it still can.
    {
        boost::asio::io_context runtime(1);
        boost::asio::steady_timer timer(runtime);
    }
    try {
        boost::throw_exception(boost::system::system_error(
            boost::system::error_code(EMFILE, boost::system::system_category()), "epoll"));
    } catch (const std::exception&) {
    }
    // The undefined-behaviour checker looks at an object's dynamic type once, through a
    // pipe: let it see the error category while descriptors can still be had.
    static_cast<void>(
        boost::system::error_code(EMFILE, boost::system::system_category()).message());
    const rlimit limit{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// In a fresh home, so that a runtime built after all would read no real settings.
using ProbeThreadsDeathTest = ProbeTest;

TEST_F(ProbeThreadsDeathTest, RefusedThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A body that would show itself; the probe bodies are not run here, so that no probe can
    // start should the limit fail to bite.
    EXPECT_DEATH(
        {
            limit_address_space();
            common::spawn_detached([] { std::fputs("a thread started\n", stderr); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        },
        "^failed to spawn thread\n");
}

TEST_F(ProbeThreadsDeathTest, RuntimeThatCannotBeBuiltEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            limit_descriptors();
            common::rendezvous_latency_thread();
        },
        "^Failed building the Runtime\n");
}
