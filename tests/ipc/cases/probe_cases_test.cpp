// The option and proxy writes, which restart the network probes on a change of the connection
// mode, and the latency test, through a real IPC server on the empty postfix. The probe
// threads meet the fake rendezvous server and WebSocket peers on loopback; each test waits
// for the threads it let run.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvoran/common/probes/latency.hpp"
#include "halvoran/common/probes/nat_probe.hpp"
#include "halvoran/common/probes/probe_start.hpp"
#include "halvoran/common/probes/probe_timing.hpp"
#include "halvoran/common/probes/public_ipv6.hpp"
#include "halvoran/ipc/handler.hpp"
#include "halvoran/privacy_mode/privacy_mode.hpp"
#include "mac_platform/testing.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "support/fake_rendezvous.hpp"
#include "support/ipc_case_server.hpp"
#include "support/tls_peers.hpp"

namespace {

using namespace ipc_settings_test;
using namespace std::chrono_literals;
namespace common = libhalvoran::common;
namespace privacy = libhalvoran::privacy_mode;
using Body = void (*)();
using test_support::FakeRendezvous;

const std::vector<Body> kProbeBodies{&common::public_ipv6_thread, &common::nat_probe_thread};
const cfg::Socks5Server kProxy{"socks5://127.0.0.1:1080", "user", "pass"};

class ProbeCasesTest : public IpcCaseServerTest {
protected:
    void SetUp() override {
        mac_platform::testing::reset();
        IpcCaseServerTest::SetUp();
        if (HasFatalFailure()) return;
        common::testing::set_probe_timeout_ms(2000);
        common::testing::set_retry_sleeper(
            [](std::chrono::seconds) { ADD_FAILURE() << "a retry slept for real"; });
        common::testing::set_thread_start([this](Body body) {
            std::lock_guard guard(lock_);
            started_.push_back(body);
            restarts_at_start_.push_back(count_containing("server restart"));
            if (body != &common::public_ipv6_thread && run_threads_) threads_.emplace_back(body);
        });
    }

    void TearDown() override {
        join_threads();
        common::testing::set_thread_start({});
        common::testing::set_retry_sleeper({});
        common::testing::set_probe_timeout_ms(std::nullopt);
        IpcCaseServerTest::TearDown();
        mac_platform::testing::reset();
    }

    // The NAT probe and the latency test run for real from now on; the IPv6 detection, which
    // would ask STUN servers, is only recorded.
    void run_threads() { run_threads_ = true; }

    void join_threads() {
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(lock_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            t.join();
    }

    // The bodies started so far, each with the "server restart" lines logged when it started;
    // both are emptied.
    std::vector<Body> take_started(std::vector<std::size_t>* restarts = nullptr) {
        std::lock_guard guard(lock_);
        if (restarts) *restarts = std::exchange(restarts_at_start_, {});
        restarts_at_start_.clear();
        return std::exchange(started_, {});
    }

    // Bounded wait until n bodies were started.
    bool wait_started(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(lock_);
                if (started_.size() >= n) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The next message, the main queue pumped meanwhile: a case may hand work to the main
    // thread and wait for it.
    std::optional<ipc::Data> next_pumping(std::chrono::milliseconds limit = 5s) {
        std::optional<ipc::Data> out;
        bool done = false;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto reply = co_await client_->next_timeout(limit.count());
                if (reply && reply.value()) out = std::move(*reply.value());
                done = true;
            },
            asio::detached);
        io_.restart();
        while (!done) {
            io_.run_for(5ms);
            mac_platform::testing::pump();
        }
        return out;
    }

    FakeRendezvous fake_rendezvous() {
        auto started = FakeRendezvous::start({}, root_);
        if (!started) throw std::runtime_error(started.error().message);
        return std::move(started).value();
    }

    std::mutex lock_;
    std::vector<Body> started_;
    std::vector<std::size_t> restarts_at_start_;
    std::vector<std::thread> threads_;
    bool run_threads_ = false;
};

TEST_F(ProbeCasesTest, OptionsWriteIsStoredAcknowledgedAndStartsTheProbesOnAModeChange) {
    const FakeRendezvous fake = fake_rendezvous();
    const std::string server = fake.endpoint();
    run_threads();
    struct Case {
        const char* name;
        bool proxy;
        const char* websocket_before;
        cfg::StringMap map;
        bool probes;
        bool restart;
        std::int32_t nat_type;  // what the NAT probe stored
        std::size_t connections;
    };
    const Case cases[] = {
        {"WebSocket to direct",
         false,
         "Y",
         {{"custom-rendezvous-server", server}},
         true,
         true,
         1,
         2},
        {"direct to WebSocket",
         false,
         "",
         {{"custom-rendezvous-server", server}, {"allow-websocket", "Y"}},
         true,
         true,
         2,
         0},
        {"direct stays direct",
         false,
         "",
         {{"custom-rendezvous-server", server}, {"allow-websocket", "y"}},
         false,
         true,
         0,
         0},
        {"the proxy stays",
         true,
         "",
         {{"custom-rendezvous-server", server}, {"allow-websocket", "Y"}},
         false,
         true,
         0,
         0},
        {"nothing compared changes",
         false,
         "",
         {{"custom-rendezvous-server", server}, {"some-option", "v"}},
         false,
         false,
         0,
         0},
    };
    std::size_t connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::set_socks(c.proxy ? std::optional(kProxy) : std::nullopt);
        cfg::set_options(
            {{"custom-rendezvous-server", server}, {"allow-websocket", c.websocket_before}});
        cfg::set_nat_type(0);
        clear_captured();

        auto reply = ask(data::Options{c.map});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value, std::nullopt) << "the acknowledgement carries no map";
        for (const auto& [key, value] : c.map)
            EXPECT_EQ(cfg::get_option(key), value) << key;
        EXPECT_EQ(cfg::get_config2().options, c.map);

        if (c.probes) {
            ASSERT_TRUE(wait_started(2));
        }
        join_threads();
        std::vector<std::size_t> restarts;
        EXPECT_EQ(take_started(&restarts), c.probes ? kProbeBodies : std::vector<Body>{});
        // The probes start before the restart check.
        EXPECT_EQ(restarts,
                  (c.probes ? std::vector<std::size_t>{0, 0} : std::vector<std::size_t>{}));
        EXPECT_EQ(count_lines(Level::Info, "libhalvoran::rendezvous_mediator", "server restart"),
                  c.restart ? 1u : 0u);
        EXPECT_EQ(cfg::get_nat_type(), c.nat_type);
        connections += c.connections;
        if (c.connections > 0) {
            EXPECT_TRUE(fake.wait_for_closed(fake.port(), 1));
        }
        EXPECT_EQ(fake.accepted().size(), connections) << "only a direct probe reaches the server";
    }
}

TEST_F(ProbeCasesTest, PeerThatLeavesBeforeTheOptionsAcknowledgementStillGetsProbesAndCheck) {
    cfg::set_option("allow-websocket", "Y");
    send(data::Options{cfg::StringMap{{"other", "1"}}});
    client_.reset();
    ASSERT_TRUE(wait_started(2));
    for (int i = 0; i < 500 && count_containing("server restart") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(take_started(), kProbeBodies);
    EXPECT_EQ(count_containing("server restart"), 1u);
    EXPECT_EQ(cfg::get_option("other"), "1");
    EXPECT_EQ(cfg::get_option("allow-websocket"), "");
}

asio::awaitable<void> write_options(ipc::Stream server, bool& completed) {
    ipc::IpcConnection connection(std::move(server));
    ipc::Data message(data::Options{cfg::StringMap{{"other", "1"}}});
    co_await ipc::handle_ipc_message(connection, std::move(message));
    completed = true;
}

TEST_F(ProbeCasesTest, TaskDroppedWhileTheOptionsAcknowledgementIsPendingStartsProbesThenChecks) {
    cfg::set_option("allow-websocket", "Y");
    bool completed = false;
    {
        asio::io_context io;
        ipc::Stream server(io), client(io);
        asio::local::connect_pair(server, client);
        // The peer reads nothing and the server end's buffer is full: the acknowledgement
        // cannot leave.
        const int smallest = 1;
        ASSERT_EQ(
            ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest),
            0);
        const std::vector<char> fill(4096, 'x');
        while (::send(server.native_handle(), fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
        }
        asio::co_spawn(io, write_options(std::move(server), completed), asio::detached);
        io.run_for(300ms);
        EXPECT_FALSE(completed) << "the acknowledgement was written";
        EXPECT_EQ(cfg::get_option("other"), "1") << "stored before the acknowledgement";
        EXPECT_TRUE(take_started().empty());
        EXPECT_EQ(count_containing("server restart"), 0u);
    }
    // The runtime is gone, and the task with it.
    std::vector<std::size_t> restarts;
    EXPECT_EQ(take_started(&restarts), kProbeBodies);
    EXPECT_EQ(restarts, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(count_lines(Level::Info, "libhalvoran::rendezvous_mediator", "server restart"), 1u);
    EXPECT_FALSE(completed);
}

// A second implementation key the switch can reach.
constexpr std::string_view kOtherImplKey = "privacy_mode_impl_test";

std::string current_impl_key() {
    std::string key;
    privacy::with_privacy_mode([&key](privacy::PrivacyMode* object) {
        if (object) key = std::string(object->impl_key());
    });
    return key;
}

TEST_F(ProbeCasesTest, PrivacyModeKeySwitchesOnlyToAnotherRegisteredImplementation) {
    {
        auto& impls = privacy::PRIVACY_MODE_IMPLS();
        std::lock_guard guard(impls.lock);
        impls.map.emplace(kOtherImplKey,
                          [](std::string_view key) -> std::unique_ptr<privacy::PrivacyMode> {
                              return std::make_unique<privacy::MacPrivacyMode>(key);
                          });
    }
    EXPECT_EQ(current_impl_key(), privacy::kMacImplKey);
    const privacy::PrivacyMode* first = nullptr;
    privacy::with_privacy_mode([&first](privacy::PrivacyMode* object) { first = object; });

    struct Case {
        std::string key;
        std::string impl_after;
        bool same_object;
    };
    const Case cases[] = {
        {std::string(privacy::kMacImplKey), std::string(privacy::kMacImplKey), true},
        {"no_such_impl", std::string(privacy::kMacImplKey), true},
        {std::string(kOtherImplKey), std::string(kOtherImplKey), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        send(data::Options{cfg::StringMap{{"privacy-mode-impl-key", c.key}}});
        auto reply = next_pumping();
        ASSERT_TRUE(reply);
        ASSERT_NE(reply->get<data::Options>(), nullptr);
        EXPECT_EQ(reply->get<data::Options>()->value, std::nullopt);
        EXPECT_EQ(cfg::get_option("privacy-mode-impl-key"), c.key) << "stored either way";
        EXPECT_EQ(current_impl_key(), c.impl_after);
        const privacy::PrivacyMode* now = nullptr;
        privacy::with_privacy_mode([&now](privacy::PrivacyMode* object) { now = object; });
        EXPECT_EQ(now == first, c.same_object);
    }
}

TEST_F(ProbeCasesTest, SocksWriteStoresTheProxyRestartsAndStartsTheProbesOnAModeChange) {
    struct Case {
        const char* name;
        cfg::Socks5Server settings;
        std::optional<cfg::Socks5Server> stored;
        bool probes;
    };
    const Case cases[] = {
        {"a proxy where there was none", kProxy, kProxy, true},
        {"another proxy",
         {"http://127.0.0.1:3128", "", ""},
         {{"http://127.0.0.1:3128", "", ""}},
         false},
        {"an empty address with a user and password", {"", "user", "pass"}, std::nullopt, true},
        {"again no proxy", {"", "", ""}, std::nullopt, false},
    };
    forbid(kProxy.password);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_captured();
        tell(data::Socks{c.settings});
        EXPECT_EQ(cfg::get_socks(), c.stored);
        EXPECT_EQ(count_lines(Level::Info, "libhalvoran::rendezvous_mediator", "server restart"),
                  1u);
        EXPECT_EQ(count_lines(Level::Info, "libhalvoran::ipc", "socks updated"), 1u);
        EXPECT_EQ(take_started(), c.probes ? kProbeBodies : std::vector<Body>{});
    }
}

TEST_F(ProbeCasesTest, EachLatencyRequestStartsOneThreadAndTheFasterServerIsStored) {
    // Reached over WebSocket, the open includes the upgrade, which the slower peer delays.
    test_support::WsServerOptions late;
    late.mode = "delay:400";
    auto slow = test_support::WsServer::start(late, root_);
    ASSERT_TRUE(slow.ok()) << slow.error().message;
    auto fast = test_support::WsServer::start({}, root_);
    ASSERT_TRUE(fast.ok()) << fast.error().message;
    auto entry = [](const test_support::WsServer& ws) {
        return "127.0.0.1:" + std::to_string(ws.port() - 2);
    };
    const std::string slow_entry = entry(**slow);
    const std::string fast_entry = entry(**fast);
    cfg::set_option("allow-websocket", "Y");
    cfg::set_serial(4);
    cfg::set_option("rendezvous-servers", slow_entry + "," + fast_entry);
    run_threads();

    // One run at a time: two at once share the latency map, and the later one's results
    // may come after the other emptied it.
    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        tell(data::TestRendezvousServer{});
        ASSERT_TRUE(wait_started(run));
        join_threads();
        EXPECT_EQ(cfg::get_config2().rendezvous_server, fast_entry);
    }
    EXPECT_EQ(take_started(), (std::vector<Body>{&common::rendezvous_latency_thread,
                                                 &common::rendezvous_latency_thread}));
    EXPECT_EQ(cfg::largest_server_latency(), 0) << "the map is emptied after each run";
}

}  // namespace
