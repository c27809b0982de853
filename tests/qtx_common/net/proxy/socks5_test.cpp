#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/proxy_fixture.hpp"
#include "support/proxy_peers.hpp"

namespace qtx_common::proxy {
namespace {

using test_support::PeerConnection;
using test_support::ScriptedPeer;

// A SOCKS5 proxy without authentication that answers every CONNECT with success and then
// echoes; what it received shows the greeting and the request as sent.
void socks5_echo(PeerConnection& c) {
    const std::string greeting = c.read_exact(2);
    if (greeting.size() < 2) return;
    c.read_exact(static_cast<unsigned char>(greeting[1]));
    c.send({"\x05\x00", 2});
    const std::string head = c.read_exact(4);
    if (head.size() < 4) return;
    switch (head[3]) {
        case 1:
            c.read_exact(4 + 2);
            break;
        case 4:
            c.read_exact(16 + 2);
            break;
        case 3: {
            const std::string length = c.read_exact(1);
            if (length.empty()) return;
            c.read_exact(static_cast<unsigned char>(length[0]) + 2U);
            break;
        }
        default:
            return;
    }
    c.send(proxy_test::kSocks5Succeeded);
    for (std::string bytes = c.read_some(); !bytes.empty(); bytes = c.read_some())
        c.send(bytes);
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

using Socks5 = proxy_test::ProxyTest;

TEST_F(Socks5, FramesFlowThroughMicrosocksToEveryKindOfTarget) {
    auto echo = test_support::LoopbackEcho::start({"127.0.0.1", "::1"});
    ASSERT_TRUE(echo) << echo.error().message;
    auto proxy = test_support::start_microsocks(peer_dir());
    ASSERT_TRUE(proxy) << proxy.error().message;
    const auto port = std::to_string(echo.value()->port());
    for (const auto& url : {"socks5://" + proxy.value()->address(), proxy.value()->address()}) {
        use_proxy(url);
        for (const auto& target : {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port}) {
            auto opened = open(target);
            ASSERT_TRUE(opened.ok()) << url << " to " << target << ": " << opened.error().message;
            EXPECT_EQ(round_trip(opened.value(), {"one", std::string(9000, 'q')}),
                      (std::vector<std::string>{"one", std::string(9000, 'q')}))
                << url << " to " << target;
        }
    }
}

TEST_F(Socks5, MicrosocksWithAPasswordTakesOnlyTheSettingsPair) {
    auto echo = test_support::LoopbackEcho::start();
    ASSERT_TRUE(echo) << echo.error().message;
    const auto target = "127.0.0.1:" + std::to_string(echo.value()->port());
    auto proxy =
        test_support::start_microsocks(peer_dir(), test_support::PeerCredentials{"u", "pw-K4s"});
    ASSERT_TRUE(proxy) << proxy.error().message;
    const auto url = "socks5://" + proxy.value()->address();
    forbid_text("pw-K4s");

    use_proxy(url, "u", "pw-K4s");
    auto opened = open(target);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(round_trip(opened.value(), {"authorised"}), (std::vector<std::string>{"authorised"}));

    // A user name without a password: no credentials, so no authentication is offered.
    use_proxy(url, "u", "");
    auto refused = open(target);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "SOCKS5 proxy: no acceptable authentication method");

    use_proxy(url, "u", "pw-wrong-M1");
    auto wrong = open(target);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "SOCKS5 proxy: user name or password refused");
}

TEST_F(Socks5, TheRequestCarriesTheTargetsAddressType) {
    struct Case {
        std::string target;
        std::string request;  // after the greeting
    };
    const Case cases[] = {
        {"127.0.0.1:9", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 9})},
        {"[::1]:258", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2})},
        {"relay.example:21117", bytes({5, 1, 0, 3, 13}) + "relay.example" + bytes({0x52, 0x7d})},
    };
    for (const auto& c : cases) {
        auto peer = ScriptedPeer::start(socks5_echo);
        ASSERT_TRUE(peer) << peer.error().message;
        use_proxy("socks5://" + peer.value()->address());
        {
            auto opened = open(c.target);
            ASSERT_TRUE(opened.ok()) << c.target << ": " << opened.error().message;
            EXPECT_EQ(round_trip(opened.value(), {"x"}), (std::vector<std::string>{"x"}));
        }
        ASSERT_TRUE(peer.value()->wait_for_seen(1));
        const std::string greeting = bytes({5, 1, 0});
        const std::string frame = bytes({4}) + "x";
        EXPECT_EQ(peer.value()->seen()[0].received, greeting + c.request + frame) << c.target;
    }
}

TEST_F(Socks5, CredentialsTooLongFailBeforeAnythingIsSent) {
    const std::string long_password(256, 'p');
    auto peer = ScriptedPeer::start([](PeerConnection& c) { c.wait_for_close(); });
    ASSERT_TRUE(peer) << peer.error().message;
    for (const auto& [user, password] : {std::pair{std::string(256, 'u'), std::string("pw-L2")},
                                         std::pair{std::string("u"), long_password}}) {
        use_proxy("socks5://" + peer.value()->address(), user, password);
        auto opened = open("127.0.0.1:9");
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message,
                  "SOCKS5 proxy: user name and password must each be 1 to 255 bytes");
    }
    ASSERT_TRUE(peer.value()->wait_for_seen(2));
    for (const auto& seen : peer.value()->seen())
        EXPECT_EQ(seen.received, "");
}

}  // namespace
}  // namespace qtx_common::proxy
