#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "support/proxy_fixture.hpp"
#include "support/proxy_peers.hpp"

namespace qtx_common::proxy {
namespace {

namespace asio = boost::asio;
using test_support::PeerConnection;
using test_support::ScriptedPeer;

// An HTTP proxy that admits every CONNECT and then echoes.
void http_echo(PeerConnection& c) {
    if (c.read_until("\r\n\r\n").empty()) return;
    c.send("HTTP/1.1 200 Connection established\r\n\r\n");
    for (std::string bytes = c.read_some(); !bytes.empty(); bytes = c.read_some())
        c.send(bytes);
}

// A SOCKS5 proxy without authentication, for IPv4 targets, that then echoes.
void socks5_echo(PeerConnection& c) {
    if (c.read_exact(3).size() < 3) return;
    c.send({"\x05\x00", 2});
    if (c.read_exact(10).size() < 10) return;
    c.send(proxy_test::kSocks5Succeeded);
    for (std::string bytes = c.read_some(); !bytes.empty(); bytes = c.read_some())
        c.send(bytes);
}

std::string text_of(const asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

using Dispatch = proxy_test::ProxyTest;

TEST_F(Dispatch, EachKindLogsItsLinesInOrderCarriesFramesAndReportsTheProxyConnection) {
    struct Case {
        std::string scheme;
        ScriptedPeer::Script script;
        std::string line;
    };
    const Case cases[] = {
        {"http://", http_echo, "Connect to remote http proxy server: "},
        {"socks5://", socks5_echo, "Connect to remote socket5 proxy server: "},
    };
    for (const auto& c : cases) {
        auto peer = ScriptedPeer::start(c.script);
        ASSERT_TRUE(peer) << peer.error().message;
        use_proxy(c.scheme + peer.value()->address());
        settings_test::clear_captured();
        {
            auto opened = open("127.0.0.1:9");
            ASSERT_TRUE(opened.ok()) << c.scheme << ": " << opened.error().message;
            EXPECT_EQ(proxy_trace(), (std::vector<std::string>{"Connect to proxy server",
                                                               "Resolving socket address",
                                                               c.line + peer.value()->address()}))
                << c.scheme;
            EXPECT_EQ(round_trip(opened.value(), {"to the target", "and back"}),
                      (std::vector<std::string>{"to the target", "and back"}))
                << c.scheme;
            const auto local = text_of(opened.value().tcp()->local_addr);
            opened = Result<stream::MessageStream>(make_error("closed"));
            ASSERT_TRUE(peer.value()->wait_for_seen(1));
            EXPECT_EQ(local, peer.value()->seen()[0].client) << c.scheme;
        }
    }
}

TEST_F(Dispatch, AGivenLocalAddressIsTheBindAddressOfTheProxyConnection) {
    auto peer = ScriptedPeer::start(http_echo);
    ASSERT_TRUE(peer) << peer.error().message;
    use_proxy("http://" + peer.value()->address());
    // A free port, asked of the kernel.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto local = probe.local_endpoint();
    probe.close();
    auto opened = open("127.0.0.1:9", 5000, local);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened.value().tcp()->local_addr, local);
}

TEST_F(Dispatch, AFailureEndsTheConnectWithoutARetryOrADirectConnect) {
    // The target itself listens: a direct connect would reach it.
    auto target = ScriptedPeer::start([](PeerConnection& c) { c.wait_for_close(); });
    ASSERT_TRUE(target) << target.error().message;
    auto refusing = ScriptedPeer::start([](PeerConnection& c) {
        c.read_until("\r\n\r\n");
        c.send("HTTP/1.1 403 Forbidden\r\n\r\n");
    });
    ASSERT_TRUE(refusing) << refusing.error().message;

    // A port nothing listens on.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = std::to_string(probe.local_endpoint().port());
    probe.close();

    struct Case {
        std::string url;
        std::string target;
        std::string error;  // empty: the system's text for a refused connect
        std::size_t lines;  // trace lines before the failure
    };
    const Case cases[] = {
        {"http://" + refusing.value()->address(), target.value()->address(),
         "The HTTP code is not equal 200: 403", 3},
        {"http://127.0.0.1:" + closed_port, target.value()->address(), "", 2},
        {"socks5://127.0.0.1:" + closed_port, target.value()->address(), "", 2},
        {"http://user-Z:pw-F9@127.0.0.1:" + closed_port, target.value()->address(), "", 2},
        {"http://" + refusing.value()->address(), "no-port",
         "Target parse error: Target address is invalid: invalid address format", 2},
        {"http://" + refusing.value()->address(), std::string(256, 'h') + ":80",
         "Target parse error: Target address is invalid: overlong domain", 2},
        {"proxy.example:3128", target.value()->address(), "The url is error: proxy.example:3128",
         0},
        {"ftp://u:pw-F9@h", target.value()->address(), "The url is error: ftp", 0},
    };
    forbid_text("pw-F9");
    forbid_text("user-Z");
    for (const auto& c : cases) {
        use_proxy(c.url);
        settings_test::clear_captured();
        const auto accepted_before = refusing.value()->accepted();
        auto opened = open(c.target);
        ASSERT_FALSE(opened.ok()) << c.url;
        if (c.error.empty()) {
            EXPECT_EQ(opened.error().code, std::errc::connection_refused) << opened.error().message;
        } else {
            EXPECT_EQ(opened.error().message, c.error) << c.url;
        }
        EXPECT_EQ(proxy_trace().size(), c.lines) << c.url;
        if (c.lines < 3) {
            EXPECT_EQ(refusing.value()->accepted(), accepted_before) << c.url;
        }
    }
    EXPECT_EQ(refusing.value()->accepted(), 1U);
    EXPECT_EQ(target.value()->accepted(), 0U);
}

TEST_F(Dispatch, AProxyThatStallsRunsIntoTheDeadlineOfTheExchange) {
    const auto silent = [](PeerConnection& c) { c.wait_for_close(); };
    struct Case {
        std::string name;
        std::string scheme;
        ScriptedPeer::Script script;
    };
    const Case cases[] = {
        {"http, silent", "http://", silent},
        {"socks5, silent", "socks5://", silent},
        {"socks5, silent after the method", "socks5://",
         [](PeerConnection& c) {
             c.read_exact(3);
             c.send({"\x05\x00", 2});
             c.wait_for_close();
         }},
    };
    for (const auto& c : cases) {
        auto peer = ScriptedPeer::start(c.script);
        ASSERT_TRUE(peer) << peer.error().message;
        use_proxy(c.scheme + peer.value()->address());
        auto opened = open("127.0.0.1:9", 300);
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(opened.error().message, "deadline has elapsed") << c.name;
        EXPECT_EQ(peer.value()->accepted(), 1U) << c.name;
    }
}

TEST_F(Dispatch, AnHttpsProxyLogsItsLineAfterTheConnect) {
    auto peer = ScriptedPeer::start([](PeerConnection& c) { c.wait_for_close(); });
    ASSERT_TRUE(peer) << peer.error().message;
    use_proxy("https://" + peer.value()->address());
    settings_test::clear_captured();
    (void)open("127.0.0.1:9", 500);
    EXPECT_EQ(proxy_trace(),
              (std::vector<std::string>{
                  "Connect to proxy server", "Resolving socket address",
                  "Connect to remote https proxy server: " + peer.value()->address()}));
}

}  // namespace
}  // namespace qtx_common::proxy
