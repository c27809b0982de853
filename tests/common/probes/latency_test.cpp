#include "halvoran/common/probes/latency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/probes/probe_fixture.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "support/fake_rendezvous.hpp"
#include "support/tls_peers.hpp"

namespace {

using namespace probe_test;
using test_support::FakeRendezvous;
using Entries = std::vector<std::pair<std::string, std::int64_t>>;

class LatencyTest : public ProbeTest {
protected:
    void SetUp() override {
        ProbeTest::SetUp();
        cfg::reset_server_latency();
    }
    void TearDown() override {
        cfg::reset_server_latency();
        ProbeTest::TearDown();
    }

    FakeRendezvous listener(std::uint16_t port = 0) {
        auto started = FakeRendezvous::start({.port = port, .second = false}, peers_);
        if (!started) throw std::runtime_error(started.error().message);
        return std::move(started).value();
    }

    static void list_servers(const std::string& servers) {
        cfg::set_serial(4);
        cfg::set_option("rendezvous-servers", servers);
    }

    static Entries entries() {
        auto out = cfg::testing::server_latency_entries();
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(LatencyTest, FastestReachableServerIsStoredAndTheMapEmptiedAfter) {
    const FakeRendezvous p1 = listener();
    const std::string reachable = "127.0.0.1:" + std::to_string(p1.port());
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
    list_servers(reachable + "," + closed);
    common::rendezvous_latency_thread();
    EXPECT_EQ(stored_line("rendezvous_server"), "'" + reachable + "'");
    EXPECT_TRUE(entries().empty());
    // Opened and closed without a frame.
    EXPECT_TRUE(p1.wait_for_closed(p1.port(), 1));
    EXPECT_EQ(p1.accepted().size(), 1u);
    EXPECT_TRUE(p1.frames(p1.port()).empty());
}

TEST_F(LatencyTest, EveryServerFailingKeepsTheStoredServer) {
    list_servers("127.0.0.1:" + std::to_string(closed_port()) +
                 ",127.0.0.1:" + std::to_string(closed_port()));
    common::rendezvous_latency_thread();
    EXPECT_EQ(cfg::get_config2().rendezvous_server, "");
    EXPECT_TRUE(entries().empty());
}

TEST_F(LatencyTest, OneServerIsNotMeasured) {
    const FakeRendezvous p1 = listener();
    const std::string server = "127.0.0.1:" + std::to_string(p1.port());
    struct Case {
        const char* name;
        std::int32_t serial;
        std::string servers;
        std::string custom;
    };
    const Case cases[] = {
        {"one listed server", 4, server, ""},
        {"the list before serial 4", 3, server + ",127.0.0.2:9", ""},
        {"a custom server", 4, server + ",127.0.0.2:9", server},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::set_serial(c.serial);
        cfg::set_option("rendezvous-servers", c.servers);
        cfg::set_option("custom-rendezvous-server", c.custom);
        cfg::reset_server_latency();
        cfg::record_server_latency("earlier.example", 7);
        common::rendezvous_latency_thread();
        EXPECT_EQ(entries(), (Entries{{"earlier.example", 7}}));
    }
    EXPECT_TRUE(p1.accepted().empty());
}

TEST_F(LatencyTest, ServerWithoutAPortIsReachedAtTheDefaultPort) {
    if (test_support::connects("127.0.0.1", 21116))
        GTEST_SKIP() << "something else listens at 127.0.0.1:21116";
    auto started = FakeRendezvous::start({.port = 21116, .second = false}, peers_);
    if (!started) GTEST_SKIP() << "127.0.0.1:21116 cannot be bound: " << started.error().message;
    const FakeRendezvous p1 = std::move(started).value();
    list_servers("127.0.0.1,127.0.0.1:" + std::to_string(closed_port()));
    common::rendezvous_latency_thread();
    // Recorded under the text as listed.
    EXPECT_EQ(stored_line("rendezvous_server"), "'127.0.0.1'");
    EXPECT_EQ(p1.accepted().size(), 1u);
}

TEST_F(LatencyTest, WithWebSocketTheServerIsReachedOverWebSocket) {
    auto ws = test_support::WsServer::start({}, peers_);
    ASSERT_TRUE(ws.ok()) << ws.error().message;
    const std::uint16_t w = (*ws)->port();
    ASSERT_GT(w, 2);
    // Nothing listens at the port the entry names: only its WebSocket port answers.
    ASSERT_FALSE(test_support::connects("127.0.0.1", static_cast<std::uint16_t>(w - 2)));
    const std::string over_ws = "127.0.0.1:" + std::to_string(w - 2);
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port() - 2);
    cfg::set_option("allow-websocket", "Y");
    list_servers(over_ws + "," + closed);
    common::rendezvous_latency_thread();
    EXPECT_EQ(stored_line("rendezvous_server"), "'" + over_ws + "'");
    EXPECT_TRUE(entries().empty());
}

// Every open is under way at once: three upgrades that each answer 1.5 s late take about
// 1.5 s together, where one after another would take 4.5 s.
TEST_F(LatencyTest, AllServersAreMeasuredAtOnce) {
    test_support::WsServerOptions late;
    late.mode = "delay:1500";
    std::vector<std::unique_ptr<test_support::WsServer>> peers;
    std::string servers;
    for (int i = 0; i < 3; ++i) {
        auto ws = test_support::WsServer::start(late, peers_);
        ASSERT_TRUE(ws.ok()) << ws.error().message;
        ASSERT_GT((*ws)->port(), 2);
        if (!servers.empty()) servers += ',';
        servers += "127.0.0.1:" + std::to_string((*ws)->port() - 2);
        peers.push_back(std::move(*ws));
    }
    cfg::set_option("allow-websocket", "Y");
    list_servers(servers);
    const auto start = std::chrono::steady_clock::now();
    common::rendezvous_latency_thread();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_NE(cfg::get_config2().rendezvous_server, "");
}

TEST_F(LatencyTest, LatencyIsTheWholeMicrosecondsSinceTheStart) {
    using namespace std::chrono_literals;
    const qtx_common::clock::MonotonicTime start{100s};
    struct Case {
        std::chrono::nanoseconds after;
        std::int64_t micros;
    };
    const Case cases[] = {
        {2500us, 2500},      {2500999ns, 2500}, {999ns, 0},   {0ns, 0},
        {1s + 1us, 1000001}, {-1ns, 0},         {-2500us, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(common::latency_micros(start, start + c.after), c.micros) << c.after.count();
}

}  // namespace
