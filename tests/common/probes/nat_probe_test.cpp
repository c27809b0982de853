#include "halvoran/common/probes/nat_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/probes/probe_fixture.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "support/asio_run.hpp"
#include "support/fake_rendezvous.hpp"

namespace {

using namespace probe_test;
using test_support::FakeRendezvous;
using test_support::FakeRendezvousOptions;

class NatProbeTest : public ProbeTest {
protected:
    // Starts the fake server and makes it the custom rendezvous server.
    FakeRendezvous& serve(FakeRendezvousOptions options) {
        auto started = FakeRendezvous::start(options, peers_);
        if (!started) {
            ADD_FAILURE() << started.error().message;
            throw std::runtime_error("no fake rendezvous server");
        }
        server_.emplace(std::move(started).value());
        cfg::set_option("custom-rendezvous-server", server_->endpoint());
        return *server_;
    }

    static qtx_common::Result<bool> attempt() {
        boost::asio::io_context io(1);
        return test_support::run(io, common::probe_nat_type(), std::chrono::seconds(30));
    }

    // Each connection's close has been seen, so the output is complete.
    void wait_until_done(std::size_t main_closed, std::size_t second_closed) {
        EXPECT_TRUE(server_->wait_for_closed(server_->port(), main_closed));
        if (second_closed > 0) {
            EXPECT_TRUE(server_->wait_for_closed(server_->second_port(), second_closed));
        }
    }

    std::optional<FakeRendezvous> server_;
};

// ---- one attempt ------------------------------------------------------------------------

TEST_F(NatProbeTest, SamePortTwiceIsAsymmetric) {
    struct Case {
        std::int32_t stored_serial;
        const char* request;  // the frame as sent: header, then the packet
    };
    const Case cases[] = {
        {0, "14a201020803"},
        {3, "14a201020803"},
        {4, "14a201020804"},
        {300, "18a2010308ac02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_serial);
        cfg::set_nat_type(0);
        cfg::set_serial(c.stored_serial);
        settings_test::clear_captured();
        auto& server = serve({});
        auto result = attempt();
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_TRUE(result.value());
        wait_until_done(1, 1);
        EXPECT_EQ(server.frames(server.port()), std::vector<std::string>{c.request});
        EXPECT_EQ(server.frames(server.second_port()), std::vector<std::string>{c.request});
        // Both passes leave from one local port.
        const auto accepted = server.accepted();
        ASSERT_EQ(accepted.size(), 2u);
        EXPECT_EQ(accepted[0].local, server.port());
        EXPECT_EQ(accepted[1].local, server.second_port());
        EXPECT_EQ(accepted[0].peer_port, accepted[1].peer_port);

        EXPECT_EQ(stored_line("nat_type"), "1");
        EXPECT_EQ(cfg::get_option("local-ip-addr"), "127.0.0.1");
        const std::string port = std::to_string(accepted[0].peer_port);
        const auto info = probe_lines(Level::Info);
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(info[0], "Testing nat ...");
        EXPECT_TRUE(info[1].starts_with("Tested nat type: ASYMMETRIC in ")) << info[1];
        EXPECT_EQ(probe_lines(Level::Debug),
                  (std::vector<std::string>{
                      "Got nat response from " + server.endpoint() + ": port=" + port,
                      "Got nat response from 127.0.0.1:" + std::to_string(server.second_port()) +
                          ": port=" + port}));
        server_.reset();
    }
}

TEST_F(NatProbeTest, DifferentPortsAreSymmetric) {
    serve({.main = "reply=40000", .second_steps = "reply=40001"});
    auto result = attempt();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result.value());
    EXPECT_EQ(stored_line("nat_type"), "2");
    const auto info = probe_lines(Level::Info);
    ASSERT_FALSE(info.empty());
    EXPECT_TRUE(info.back().starts_with("Tested nat type: SYMMETRIC in ")) << info.back();
}

TEST_F(NatProbeTest, OverIpv6TheLocalAddressIsTheIpv6One) {
    auto& server = serve({.host = "::1"});
    // Written out in full: the port of "[::1]:P" is not moved, as that text does not pass the
    // IPv6 pattern, and pass 1 would go to the same port.
    cfg::set_option("custom-rendezvous-server",
                    "[0:0:0:0:0:0:0:1]:" + std::to_string(server.port()));
    auto result = attempt();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result.value());
    EXPECT_EQ(cfg::get_option("local-ip-addr"), "::1");
    EXPECT_EQ(stored_line("nat_type"), "1");
    wait_until_done(1, 1);
    const auto accepted = server.accepted();
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[1].local, server.second_port());
    EXPECT_EQ(accepted[0].peer_port, accepted[1].peer_port);
}

TEST_F(NatProbeTest, SecondConnectFailingKeepsTheLocalAddress) {
    auto& server = serve({.second = false});
    auto result = attempt();
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(cfg::get_option("local-ip-addr"), "127.0.0.1");
    EXPECT_EQ(cfg::get_nat_type(), 0);
    wait_until_done(1, 0);
    EXPECT_EQ(server.accepted().size(), 1u);
}

TEST_F(NatProbeTest, DiscardedNoticesBeforeTheResponse) {
    struct Case {
        const char* steps;
        bool typed;
    };
    const Case cases[] = {
        {"discard+reply", true},
        {"discard+discard+reply", false},
        {"discard", false},
    };
    // The lone notice's pass waits out its second read.
    common::testing::set_probe_timeout_ms(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        cfg::set_nat_type(0);
        auto& server = serve({.main = c.steps, .second_steps = c.steps});
        auto result = attempt();
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result.value(), c.typed);
        EXPECT_EQ(cfg::get_nat_type(), c.typed ? 1 : 0);
        wait_until_done(1, c.typed ? 1 : 0);
        // Without a reply in pass 0 there is no pass 1.
        EXPECT_EQ(server.accepted().size(), c.typed ? 2u : 1u);
        server_.reset();
    }
}

TEST_F(NatProbeTest, SilentFirstServerMeansNoSecondPass) {
    common::testing::set_probe_timeout_ms(1000);
    auto& server = serve({.main = "silent"});
    const auto begun = std::chrono::steady_clock::now();
    auto result = attempt();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_FALSE(result.value());
    // Two reads of 1 s at most: the first one times out and ends the pass.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    wait_until_done(1, 0);
    EXPECT_EQ(server.accepted().size(), 1u);
    EXPECT_EQ(cfg::get_nat_type(), 0);
    // Stored before the request went.
    EXPECT_EQ(cfg::get_option("local-ip-addr"), "127.0.0.1");
    EXPECT_EQ(probe_lines(Level::Info), std::vector<std::string>{"Testing nat ..."});
}

TEST_F(NatProbeTest, PortZeroStoresNoTypeButItsServerUpdate) {
    struct Case {
        const char* main;
        const char* second;
    };
    const Case cases[] = {{"reply=0", "reply"}, {"reply", "reply=0"}, {"reply=-5", "reply"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.main) + " / " + c.second);
        cfg::set_option("rendezvous-servers", "");
        cfg::set_serial(0);
        serve({.main = c.main,
               .second_steps = c.second,
               .main_update = "5:a.example,b.example",
               .second_update = "5:a.example,b.example"});
        auto result = attempt();
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_FALSE(result.value());
        EXPECT_EQ(cfg::get_nat_type(), 0);
        EXPECT_EQ(cfg::get_option("rendezvous-servers"), "a.example,b.example");
        EXPECT_EQ(stored_line("serial"), "5");
        server_.reset();
    }
}

TEST_F(NatProbeTest, ServerListUpdatesAreStoredInEachPassThatCarriesOne) {
    struct Case {
        const char* name;
        std::optional<std::string> main_update;
        std::optional<std::string> second_update;
        const char* servers;  // the option afterwards; "" when it is removed
        const char* serial;
    };
    const Case cases[] = {
        {"pass 0 only", "5:a.example,b.example", std::nullopt, "a.example,b.example", "5"},
        {"pass 1 only", std::nullopt, "6:c.example", "c.example", "6"},
        {"both, pass 1 last", "5:a.example,b.example", "7:c.example,d.example",
         "c.example,d.example", "7"},
        {"an empty list", std::nullopt, "8:", "", "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::set_option("rendezvous-servers", "old.example");
        cfg::set_serial(4);
        serve({.main_update = c.main_update, .second_update = c.second_update});
        auto result = attempt();
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_TRUE(result.value());
        EXPECT_EQ(cfg::get_option("rendezvous-servers"), c.servers);
        EXPECT_EQ(stored_line("serial"), c.serial);
        if (std::string(c.servers).empty()) {
            EXPECT_EQ(cfg::get_config2().options.count("rendezvous-servers"), 0u);
        }
        server_.reset();
    }
}

// ---- the thread -------------------------------------------------------------------------

TEST_F(NatProbeTest, ProxyOrWebSocketStoresSymmetricAtOnce) {
    const qtx_common::config::Socks5Server proxy{"http://127.0.0.1:9", "", ""};
    struct Mode {
        const char* name;
        std::optional<qtx_common::config::Socks5Server> local_proxy;
        const char* local_websocket;
        std::optional<std::string> main_server_reply;
    };
    const Mode modes[] = {
        {"a proxy", proxy, "", std::nullopt},
        {"allow-websocket Y", std::nullopt, "Y", std::nullopt},
        {"the main server's SocksWs answer", std::nullopt, "", R"({"t":"SocksWs","c":[null,"Y"]})"},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        cfg::set_nat_type(0);
        cfg::set_socks(m.local_proxy);
        cfg::set_option("allow-websocket", m.local_websocket);
        auto& server = serve({});
        std::unique_ptr<MainIpcServer> ipc;
        if (m.main_server_reply) ipc = serve_main_ipc(*m.main_server_reply);
        settings_test::clear_captured();
        common::nat_probe_thread();
        EXPECT_EQ(stored_line("nat_type"), "2");
        EXPECT_FALSE(common::NAT_PROBE_RUNNING().load());
        EXPECT_TRUE(probe_lines().empty()) << probe_lines().front();
        if (ipc) {
            EXPECT_EQ(ipc->connections(), 1);
        }
        EXPECT_TRUE(server.accepted().empty());
        ipc.reset();
        server_.reset();
        std::filesystem::remove_all(ipc_dir_);
    }
}

TEST_F(NatProbeTest, FoundTypeEndsTheThread) {
    serve({});
    common::nat_probe_thread();
    EXPECT_EQ(stored_line("nat_type"), "1");
    EXPECT_FALSE(common::NAT_PROBE_RUNNING().load());
    EXPECT_EQ(probe_lines(Level::Error), std::vector<std::string>{});
}

TEST_F(NatProbeTest, FailingAttemptsPauseLongerEachTimeUpTo300Seconds) {
    cfg::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(closed_port()));
    const auto& pauses = record_pauses(10);
    common::nat_probe_thread();
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
    const auto errors = probe_lines(Level::Error);
    EXPECT_EQ(errors.size(), 10u);
    for (const auto& e : errors)
        EXPECT_TRUE(e.starts_with("test nat: ") && e.size() > 10) << e;
    // WebSocket came on during the last pause: SYMMETRIC, without an eleventh attempt.
    EXPECT_EQ(probe_lines(Level::Info).size(), 10u);
    EXPECT_EQ(stored_line("nat_type"), "2");
    EXPECT_FALSE(common::NAT_PROBE_RUNNING().load());
}

TEST_F(NatProbeTest, SecondConnectFailingIsLoggedAndRetried) {
    serve({.second = false});
    const auto& pauses = record_pauses(1);
    common::nat_probe_thread();
    EXPECT_EQ(pauses, std::vector<std::int64_t>{1});
    const auto errors = probe_lines(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("test nat: ")) << errors[0];
    EXPECT_EQ(cfg::get_option("local-ip-addr"), "127.0.0.1");
}

// A type stored by another path after the thread began ends it after the attempt under way,
// without a further pause; one stored before it began does not.
TEST_F(NatProbeTest, OnlyATypeStoredAfterTheStartEndsTheRetries) {
    cfg::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(closed_port()));
    struct Case {
        const char* name;
        void (*store)();
        std::int32_t type;
    };
    const Case cases[] = {
        {"set_nat_type", [] { cfg::set_nat_type(1); }, 1},
        {"a synced record",
         [] {
             auto record = cfg::get_config2();
             record.nat_type = 2;
             cfg::set_config2(std::move(record));
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::set_nat_type(0);
        settings_test::clear_captured();
        std::vector<std::int64_t> pauses;
        common::testing::set_retry_sleeper([&](std::chrono::seconds pause) {
            pauses.push_back(pause.count());
            c.store();
        });
        common::nat_probe_thread();
        EXPECT_EQ(pauses, std::vector<std::int64_t>{1});
        EXPECT_EQ(probe_lines(Level::Info).size(), 2u);
        EXPECT_EQ(cfg::get_nat_type(), c.type);
        EXPECT_FALSE(common::NAT_PROBE_RUNNING().load());
    }
}

TEST_F(NatProbeTest, TypeStoredBeforeTheStartDoesNotEndTheRetries) {
    cfg::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(closed_port()));
    cfg::set_nat_type(1);
    const auto& pauses = record_pauses(3);
    common::nat_probe_thread();
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 3, 7}));
    EXPECT_EQ(probe_lines(Level::Error).size(), 3u);
    // Ended by WebSocket coming on, not by the type stored earlier.
    EXPECT_EQ(cfg::get_nat_type(), 2);
    EXPECT_FALSE(common::NAT_PROBE_RUNNING().load());
}

TEST_F(NatProbeTest, ElapsedTimeIsWrittenWithItsUnit) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        const char* text;
    };
    using namespace std::chrono_literals;
    const Case cases[] = {
        {0ns, "0ns"},
        {-5ns, "0ns"},
        {999ns, "999ns"},
        {1000ns, "1\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {12500us, "12.5ms"},
        {1ms + 1ns, "1.000001ms"},
        {1s, "1s"},
        {1s + 1ns, "1.000000001s"},
        {61250ms, "61.25s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(common::duration_text(c.elapsed), c.text) << c.elapsed.count();
}

}  // namespace
