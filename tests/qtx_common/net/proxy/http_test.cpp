#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/net/proxy/buffered_stream.hpp"
#include "qtx_common/net/proxy/http_handshake.hpp"
#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/proxy/server.hpp"
#include "qtx_common/proxy/target.hpp"
#include "support/asio_run.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_peers.hpp"

namespace qtx_common::proxy {
namespace {

namespace asio = boost::asio;
using test_support::PeerConnection;
using test_support::ScriptedPeer;

ProxyServer http_proxy(std::uint16_t port, std::optional<ProxyCredentials> credentials = {}) {
    ProxyServer proxy;
    proxy.kind = ProxyKind::Http;
    proxy.host = "127.0.0.1:" + std::to_string(port);
    proxy.credentials = std::move(credentials);
    proxy.timeout_ms = 5000;
    return proxy;
}

ProxyTarget target_of(const std::string& text) {
    auto parsed = parse_proxy_target(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? parsed.value() : ProxyTarget{};
}

// Connects to the peer and runs the exchange over that connection within ms.
asio::awaitable<Result<std::unique_ptr<BufferedStream>>> exchange(const ProxyServer& proxy,
                                                                  const ProxyTarget& target) {
    const asio::ip::tcp::endpoint peer(
        asio::ip::make_address("127.0.0.1"),
        static_cast<std::uint16_t>(std::stoi(proxy.host.substr(10))));
    auto socket = co_await qtx_common::tcp::tcp_connect_with_deadline(
        {asio::ip::address_v4::any(), 0}, peer, 5000);
    if (!socket) co_return socket.error();
    auto shaken = co_await http_connect_handshake(
        std::make_unique<qtx_common::tcp::TcpByteStream>(std::move(socket.value())), proxy, target);
    co_return shaken;
}

// Reads the request head, sends reply, then closes at once or waits for the client to.
ScriptedPeer::Script answer(std::string reply, bool close_after = false) {
    return [reply = std::move(reply), close_after](PeerConnection& c) {
        c.read_until("\r\n\r\n");
        c.send(reply);
        if (!close_after) c.wait_for_close();
    };
}

std::string outcome(const Result<std::unique_ptr<BufferedStream>>& r) {
    return r.ok() ? "ok" : r.error().message;
}

class HttpConnect : public proxy_test::ProxyTest {
protected:
    Result<std::unique_ptr<BufferedStream>> run_exchange(const ProxyServer& proxy,
                                                         const ProxyTarget& target,
                                                         std::uint64_t ms = 5000) {
        return test_support::run(io, net::with_timeout_ms(ms, exchange(proxy, target)));
    }
};

TEST_F(HttpConnect, TheRequestIsExactlyTheConnectLineTheHostLineAndTheAuthorisation) {
    struct Case {
        std::string target;
        std::optional<ProxyCredentials> credentials;
        std::string request;
    };
    const Case cases[] = {
        {"127.0.0.1:9", {}, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"},
        {"127.0.0.1:9", ProxyCredentials{"u", "p"},
         "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
         "Proxy-Authorization: Basic dTpw\r\n\r\n"},
        {"[::1]:9", {}, "CONNECT [::1]:9 HTTP/1.1\r\nHost: [::1]:9\r\n\r\n"},
        {"Relay.Example:21117",
         {},
         "CONNECT Relay.Example:21117 HTTP/1.1\r\nHost: Relay.Example:21117\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto peer = ScriptedPeer::start(answer("HTTP/1.1 200 Connection established\r\n\r\n"));
        ASSERT_TRUE(peer) << peer.error().message;
        auto shaken =
            run_exchange(http_proxy(peer.value()->port(), c.credentials), target_of(c.target));
        EXPECT_EQ(outcome(shaken), "ok") << c.target;
        shaken = Result<std::unique_ptr<BufferedStream>>(make_error("closed"));
        ASSERT_TRUE(peer.value()->wait_for_seen(1));
        EXPECT_EQ(peer.value()->seen()[0].received, c.request) << c.target;
    }
}

TEST_F(HttpConnect, TheReplyHeadDecidesTheOutcome) {
    std::string seventeen = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 17; ++i)
        seventeen += "H" + std::to_string(i) + ": v\r\n";
    seventeen += "\r\n";
    // 17 + 3 + n + 2 + 2 bytes.
    auto padded = [](std::size_t total) {
        return "HTTP/1.1 200 OK\r\nX: " + std::string(total - 24, 'a') + "\r\n\r\n";
    };
    struct Case {
        std::string name;
        std::string reply;
        bool close_after;
        std::string outcome;
    };
    const Case cases[] = {
        {"1.1 200", "HTTP/1.1 200 Connection established\r\n\r\n", false, "ok"},
        {"1.0 200 with fields", "HTTP/1.0 200 Fine By Me\r\nVia: x\r\nA: b\r\n\r\n", false, "ok"},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         false, "The HTTP code is not equal 200: 407"},
        {"17 fields", seventeen, false, "HTTP parse error: too many headers"},
        {"4096 bytes", padded(4096), false, "ok"},
        {"4097 bytes", padded(4097), false, "The maximum response header length is exceeded: 4097"},
        {"endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(6000, 'a'), false,
         "The maximum response header length is exceeded: 4097"},
        {"closed mid-reply", "HTTP/1.1 200 OK\r\nVia: x\r\n", true, "The end of file is reached"},
        {"closed at once", "", true, "The end of file is reached"},
        {"only empty lines", "\r\n\r\n", false, "No HTTP code was found in the response"},
        {"bad version", "HTTP/2 200 OK\r\n\r\n", false, "HTTP parse error: invalid HTTP version"},
    };
    for (const auto& c : cases) {
        auto peer = ScriptedPeer::start(answer(c.reply, c.close_after));
        ASSERT_TRUE(peer) << peer.error().message;
        EXPECT_EQ(outcome(run_exchange(http_proxy(peer.value()->port()), target_of("127.0.0.1:9"))),
                  c.outcome)
            << c.name;
    }

    // Bytes that are not UTF-8: an I/O error of invalid data, whatever its wording.
    auto peer = ScriptedPeer::start(answer("HTTP/1.1 200 \xff\xfe\r\n\r\n"));
    ASSERT_TRUE(peer) << peer.error().message;
    const auto r =
        outcome(run_exchange(http_proxy(peer.value()->port()), target_of("127.0.0.1:9")));
    EXPECT_TRUE(r.starts_with("IO Error: ")) << r;
}

TEST_F(HttpConnect, BytesRightAfterTheHeadAreTheFirstRead) {
    auto peer = ScriptedPeer::start([](PeerConnection& c) {
        c.read_until("\r\n\r\n");
        c.send("HTTP/1.1 200 OK\r\n\r\nHELLO");
        c.send(c.read_exact(4));  // then the tunnel carries bytes both ways
        c.wait_for_close();
    });
    ASSERT_TRUE(peer) << peer.error().message;
    auto shaken = run_exchange(http_proxy(peer.value()->port()), target_of("127.0.0.1:9"));
    ASSERT_TRUE(shaken.ok()) << shaken.error().message;
    auto& stream = *shaken.value();

    std::vector<std::uint8_t> first(64);
    auto [ec, n] = test_support::run(io, stream.read_some(first));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n)), "HELLO");

    const std::string ping = "ping";
    auto [wec, wn] = test_support::run(
        io, stream.write_some({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, 4U);
    EXPECT_FALSE(test_support::run(io, stream.flush()));
    auto [rec, rn] = test_support::run(io, stream.read_some(first));
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(rn)), "ping");
}

// Takes no byte of any write: no real connection does that.
class ZeroWriteStream final : public qtx_common::tcp::ByteStream {
public:
    asio::awaitable<qtx_common::tcp::IoResult> read_some(std::span<std::uint8_t>) override {
        co_return qtx_common::tcp::IoResult{asio::error::eof, 0};
    }
    asio::awaitable<qtx_common::tcp::IoResult> write_some(std::span<const std::uint8_t>) override {
        co_return qtx_common::tcp::IoResult{{}, 0};
    }
    asio::awaitable<boost::system::error_code> flush() override {
        co_return boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> shutdown() override {
        co_return boost::system::error_code{};
    }
};

TEST_F(HttpConnect, AWriteOfNothingIsAWriteZeroIoError) {
    auto shake = [](ProxyServer proxy, ProxyTarget target) -> asio::awaitable<std::string> {
        auto r =
            co_await http_connect_handshake(std::make_unique<ZeroWriteStream>(), proxy, target);
        if (r.ok()) co_return "ok";
        co_return r.error().message;
    };
    EXPECT_EQ(test_support::run(io, shake(http_proxy(1), target_of("127.0.0.1:9"))),
              "IO Error: a write accepted zero bytes");
}

// ---- through tinyproxy ---------------------------------------------------------------------

TEST_F(HttpConnect, FramesFlowThroughTinyproxyOnBothFamilies) {
    auto echo = test_support::LoopbackEcho::start({"127.0.0.1", "::1"});
    ASSERT_TRUE(echo) << echo.error().message;
    const auto port = std::to_string(echo.value()->port());
    for (const auto& host : {std::string("127.0.0.1"), std::string("::1")}) {
        auto proxy = test_support::start_tinyproxy(peer_dir(), host);
        ASSERT_TRUE(proxy) << proxy.error().message;
        use_proxy("http://" + proxy.value()->address());
        for (const auto& target : {"127.0.0.1:" + port, "[::1]:" + port}) {
            auto opened = open(target);
            ASSERT_TRUE(opened.ok()) << host << " to " << target << ": " << opened.error().message;
            EXPECT_EQ(round_trip(opened.value(), {"first frame", std::string(20000, 'z'), ""}),
                      (std::vector<std::string>{"first frame", std::string(20000, 'z'), ""}))
                << host << " to " << target;
        }
    }
}

TEST_F(HttpConnect, TinyproxyAsksForCredentialsRefusesWrongOnesAndAdmitsTheRightOnes) {
    auto echo = test_support::LoopbackEcho::start();
    ASSERT_TRUE(echo) << echo.error().message;
    const auto target = "127.0.0.1:" + std::to_string(echo.value()->port());
    auto proxy = test_support::start_tinyproxy(peer_dir(), "127.0.0.1",
                                               test_support::PeerCredentials{"u", "pw-Q7v"});
    ASSERT_TRUE(proxy) << proxy.error().message;
    forbid_text("pw-Q7v");
    forbid_text("pw%2DQ7v");
    forbid_text("pw-wrong-X3");
    forbid_text("dTpwdy13cm9uZy1YMw==");  // Basic token of u:pw-wrong-X3
    forbid_text("dTpwdy1RN3Y=");          // Basic token of u:pw-Q7v

    // tinyproxy asks for credentials with 407 and refuses wrong ones with 401. A user name
    // without a password sends none.
    use_proxy("http://" + proxy.value()->address(), "u", "");
    auto asked = open(target);
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error().message, "The HTTP code is not equal 200: 407");
    use_proxy("http://" + proxy.value()->address(), "u", "pw-wrong-X3");
    auto refused = open(target);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The HTTP code is not equal 200: 401");

    // The same credentials in the URL, percent-encoding and all, and then in the settings.
    // A settings pair with an empty half leaves the URL's credentials in place.
    for (const auto& user : {std::string(), std::string("other")}) {
        use_proxy("http://u:pw%2DQ7v@" + proxy.value()->address(), user, "");
        auto from_url = open(target);
        ASSERT_TRUE(from_url.ok()) << from_url.error().message;
        EXPECT_EQ(round_trip(from_url.value(), {"through"}), (std::vector<std::string>{"through"}));
    }

    use_proxy("http://" + proxy.value()->address(), "u", "pw-Q7v");
    auto from_settings = open(target);
    ASSERT_TRUE(from_settings.ok()) << from_settings.error().message;
    EXPECT_EQ(round_trip(from_settings.value(), {"through"}),
              (std::vector<std::string>{"through"}));
}

}  // namespace
}  // namespace qtx_common::proxy
