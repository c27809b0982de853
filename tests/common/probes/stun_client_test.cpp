#include "halvoran/common/probes/stun_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qtx_common/socket_address.hpp"
#include "support/asio_run.hpp"
#include "support/stun_peers.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using libhalvoran::common::stun_binding_query;
using libhalvoran::common::StunTiming;
using qtx_common::Result;
using qtx_common::SocketAddress;
using Clock = std::chrono::steady_clock;

class StunClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "stun_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // One query from a fresh socket on [::1] to the peer; also gives the socket's own address.
    Result<SocketAddress> query(const test_support::PeerProcess& peer, StunTiming timing = {},
                                SocketAddress* local = nullptr) {
        udp::socket socket(io_, udp::endpoint(asio::ip::make_address("::1"), 0));
        if (local)
            *local = qtx_common::parse_ipv6_address("::1", socket.local_endpoint().port()).value();
        const udp::endpoint server(asio::ip::make_address("::1"), peer.port());
        return test_support::run(io_, stun_binding_query(socket, server, timing),
                                 std::chrono::seconds(15));
    }

    test_support::PeerProcess responder(std::vector<std::string> args) {
        auto peer = test_support::start_stun_responder(dir_, std::move(args));
        if (!peer) throw std::runtime_error(peer.error().message);
        return std::move(peer).value();
    }

    asio::io_context io_{1};
    std::string dir_;
};

// The address each answer maps is the socket's own: the source the server saw.
TEST_F(StunClientTest, ReadsWhatTheServerSaw) {
    auto coturn = test_support::start_coturn(dir_);
    ASSERT_TRUE(coturn.ok()) << coturn.error().message;
    auto mapped_only = responder({"--mode", "mapped"});
    auto ignored_first = responder({"--mode", "foreign"});
    struct Case {
        const char* name;
        const test_support::PeerProcess* peer;
    };
    // coturn answers XOR-MAPPED-ADDRESS only; the responder MAPPED-ADDRESS alone; the third
    // sends an answer with another id and one without the cookie, mapping another address,
    // before the right one.
    const Case cases[] = {
        {"coturn", &coturn.value()},
        {"mapped-address only", &mapped_only},
        {"foreign id and no cookie first", &ignored_first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketAddress local;
        auto mapped = query(*c.peer, {}, &local);
        ASSERT_TRUE(mapped.ok()) << mapped.error().message;
        EXPECT_EQ(mapped->to_string(), local.to_string());
    }
}

TEST_F(StunClientTest, ErrorResponseEndsTheQuery) {
    auto peer = responder({"--mode", "error"});
    auto mapped = query(peer);
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error().message, "STUN error response: 400 Bad Request");
}

// A request every second for ten seconds, all with one id, our cookie and our SOFTWARE text;
// then "deadline has elapsed".
TEST_F(StunClientTest, SilenceEndsAfterTenSecondsOfRequests) {
    auto peer = responder({"--mode", "silent"});
    const auto start = Clock::now();
    auto mapped = query(peer);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error().message, "deadline has elapsed");
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(13));
    ASSERT_TRUE(peer.wait_for_output("request", std::chrono::seconds(1)));
    const auto requests = test_support::responder_requests(peer);
    ASSERT_EQ(requests.size(), 10u) << peer.output();
    for (const auto& line : requests) {
        // "request <24 hex digits> cookie=2112a442 software=<text>"
        EXPECT_EQ(line.substr(0, 8 + 24), requests[0].substr(0, 8 + 24));
        EXPECT_NE(line.find(" cookie=2112a442 software=" +
                            std::string(libhalvoran::common::kStunSoftware)),
                  std::string::npos)
            << line;
    }
}

// An answer to the second request only arrives a second later and counts; each query draws a
// new random id.
TEST_F(StunClientTest, LateAnswerToTheSecondRequest) {
    auto peer = responder({"--mode", "mapped", "--ignore", "1"});
    const auto start = Clock::now();
    auto mapped = query(peer);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(mapped.ok()) << mapped.error().message;
    // The first request went unanswered; the count below shows it was the second that counted.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    auto second = query(peer, {std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
    ASSERT_TRUE(second.ok()) << second.error().message;
    const auto requests = test_support::responder_requests(peer);
    std::set<std::string> ids;
    for (const auto& line : requests)
        ids.insert(line.substr(8, 24));
    ASSERT_EQ(requests.size(), 3u) << peer.output();
    EXPECT_EQ(ids.size(), 2u) << peer.output();
}

}  // namespace
