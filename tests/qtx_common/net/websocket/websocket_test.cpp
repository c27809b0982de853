/*
 * Drives the WebSocket client against local scripted servers: first the connect with its chain of
 * TLS fall-backs, then reads and sends on an open stream, last the choice of transport in
 * `open_message_stream`. `ws_server` starts a server whose mode string sets its behaviour, and
 * `connect` runs `open_websocket_stream` to its end on the fixture's io_context. A connect is
 * judged by its result, by the lines logged under this module's target and by the TLS choice
 * cached for the URL. Options, cache, log and failure seams outlive a single connect, so tests
 * that loop over cases clear what an earlier case left behind.
 */
#include "qtx_common/net/websocket/websocket.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/net/socket_client/socket_client.hpp"
#include "qtx_common/net/stream/message_stream.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/net/tls/builtin_tls.hpp"
#include "qtx_common/net/tls/native_tls.hpp"
#include "qtx_common/net/verifier/verifier.hpp"
#include "qtx_common/rendezvous/codec.hpp"
#include "support/asio_run.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_peers.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_peers.hpp"

namespace qtx_common::websocket {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using log::Level;
using test_support::WsServer;
using tls::TlsType;

// The log target that `lines` filters by; it has to match the one the module logs under.
constexpr std::string_view kTarget = "qtx_common::websocket";

Frame bytes_of(std::string_view text) {
    return Frame(text.begin(), text.end());
}

// The text of an error, "<end>" at the end of the stream, else "frame:" and the payload.
std::string describe(const NextFrame& next) {
    // The error is tested first, since a value exists only on success. A success that holds an
    // empty optional is the regular end of the stream.
    if (!next.ok()) return next.error().message;
    if (!next.value()) return "<end>";
    return "frame:" + std::string(next.value()->begin(), next.value()->end());
}

// The messages this module logged at a level.
std::vector<std::string> lines(Level level) {
    std::vector<std::string> out;
    // Lines from other modules are left out here. Tests that want complete silence check
    // `logged()` itself.
    for (const auto& r : test_support::logged())
        if (r.level == level && r.target == kTarget) out.push_back(r.message);
    return out;
}

// `substr` shortens the count to the text's length, so a text shorter than the prefix compares
// unequal and nothing throws.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A port nothing listens on: bound once by the kernel's choice, then released.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The TLS fixture (certificates, SSL_CERT_* unset, log captured, process state reset) with a
// HOME of its own, so the options a test sets go to a settings file of its own.
class WsTest : public test_support::TlsTest {
protected:
    void SetUp() override {
        TlsTest::SetUp();
        // A fatal failure in the base `SetUp` merely returns from it; going on would build on a
        // fixture that is not ready.
        if (HasFatalFailure()) return;
        // The value is copied at once, because the `setenv` below may invalidate the pointer from
        // `getenv`.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // The counter gives each test a directory of its own, even where `dir()` is the same for
        // several tests.
        home_ = dir() + "/home-" + std::to_string(++homes_);
        std::filesystem::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        tls::reset_tls_cache();
        // `sodium_init` returns 0 the first time and 1 when the library is already initialised;
        // only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
    }
    void TearDown() override {
        TlsTest::TearDown();
        // A HOME that was unset before is unset again and not left as an empty string.
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // Without a certificate the server speaks plain `ws`. A failed start is reported here and
    // gives a null pointer, so callers assert on it before use.
    std::unique_ptr<WsServer> ws_server(const std::string& mode,
                                        std::optional<test_support::CertKey> cert = std::nullopt,
                                        const std::string& host = "127.0.0.1") {
        auto server = WsServer::start({mode, host, std::move(cert)}, dir());
        EXPECT_TRUE(server) << server.error().message;
        return server ? std::move(server.value()) : nullptr;
    }

    // The time-out bounds the connect and stays with the stream as the limit for its sends.
    Result<WsMessageStream> connect(const std::string& url, std::uint64_t ms = 5000) {
        return test_support::run(io_, open_websocket_stream(url, ms));
    }

    // Runs one coroutine on the fixture's context, which a stream must keep using after its
    // connect.
    template <class T>
    T run(asio::awaitable<T> task) {
        return test_support::run(io_, std::move(task));
    }

    asio::io_context io_{1};

private:
    // Empty when HOME was not set, which `TearDown` tells apart from an empty value.
    std::optional<std::string> saved_home_;
    std::string home_;
    // Static because GoogleTest builds a new fixture object for each test.
    static inline int homes_ = 0;
};

// ---- The connect and its fall-back chain --------------------------------------------------

TEST_F(WsTest, RefusedPlainConnectIsOneAttemptNamingPlain) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws/id";
    auto result = connect(url);
    ASSERT_FALSE(result);
    EXPECT_TRUE(starts_with(result.error().message, "WebSocket error: ")) << result.error().message;
    // A `ws` URL has nothing to fall back to: no warning, and a single error line for the one
    // attempt.
    EXPECT_TRUE(lines(Level::Warn).empty());
    // The number looked for in this line is ECONNREFUSED on Linux, which a port without a listener
    // gives.
    const auto errors = lines(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        starts_with(errors[0], "WebSocket connection failed with tls_type Plain: " + url + ", "))
        << errors[0];
    // The debug form names the category and the value beside the message.
    EXPECT_NE(errors[0].find(" error 111: "), std::string::npos) << errors[0];
}

// Over wss: the attempts the chain makes, read from its warnings, and what it remembers.
TEST_F(WsTest, TlsChainsFollowTheCacheAndTheOption) {
    // With the option on the chain runs: built-in verifying, built-in accepting any certificate,
    // native verifying, native accepting any. Each warning is logged between two attempts, `w1`,
    // `w2` and `w3` in that order. With the option off, `w1` and `w3` drop out and one change of
    // stack remains.
    const std::string w1 =
        "WebSocket connection with BuiltinTls failed, try accept invalid certs: ";
    const std::string w2 = "WebSocket connection with BuiltinTls failed, try NativeTls: ";
    const std::string w3 = "WebSocket connection with NativeTls failed, try accept invalid certs: ";
    struct Recorded {
        TlsType stack;
        bool accept_invalid;
    };
    // One row sets up the option, the cache and the seam, then states what must follow. The number
    // of warnings is one less than the number of attempts.
    struct Case {
        const char* name;
        const char* option;                  // "allow-insecure-tls-fallback"
        std::optional<Recorded> cached;      // recorded before the connect
        bool builtin_handshakes_fail;        // the built-in stack's failure seam
        std::vector<std::string> warnings;   // prefixes, in order
        std::optional<TlsType> final_stack;  // the final error's stack; none: success
        std::optional<Recorded> recorded;    // afterwards
    };
    // In the last row both built-in attempts fail by the seam, the native one fails on the
    // self-signed certificate, and the fourth attempt accepts it: three warnings, then success. A
    // cached choice with a decided `false` gets a single attempt even with the option at `Y`. The
    // row with `y` shows that the option's value is case-sensitive.
    const Case cases[] = {
        {"option off", "", std::nullopt, false, {w2}, TlsType::NativeTls, std::nullopt},
        {"lower-case y", "y", std::nullopt, false, {w2}, TlsType::NativeTls, std::nullopt},
        {"option on",
         "Y",
         std::nullopt,
         false,
         {w1},
         std::nullopt,
         Recorded{TlsType::BuiltinTls, true}},
        {"cached system stack",
         "",
         Recorded{TlsType::NativeTls, false},
         false,
         {},
         TlsType::NativeTls,
         Recorded{TlsType::NativeTls, false}},
        {"cached built-in, verified",
         "Y",
         Recorded{TlsType::BuiltinTls, false},
         false,
         {},
         TlsType::BuiltinTls,
         Recorded{TlsType::BuiltinTls, false}},
        {"built-in stack broken",
         "Y",
         std::nullopt,
         true,
         {w1, w2, w3},
         std::nullopt,
         Recorded{TlsType::NativeTls, true}},
    };
    // The certificate is self-signed, so an attempt that verifies fails on either stack and the
    // rows can see where the chain goes next.
    auto server = ws_server("echo", pki().self_signed);
    ASSERT_TRUE(server);
    const std::string url = server->url("/ws/id");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset precedes the row's own setup. The last row has no cached choice and must not
        // inherit the one that the row before it recorded.
        process_state::testing::reset_all();
        test_support::clear_log();
        config::set_option("allow-insecure-tls-fallback", c.option);
        if (c.cached) tls::record_tls_choice(url, c.cached->stack, c.cached->accept_invalid);
        if (c.builtin_handshakes_fail) tls::testing::fail_builtin_handshakes("the wire is down");

        auto result = connect(url);
        const auto warnings = lines(Level::Warn);
        // The counts must match before the loop indexes both lists by the same `i`.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i)
            EXPECT_TRUE(starts_with(warnings[i], c.warnings[i] + url + ", ")) << warnings[i];
        const auto errors = lines(Level::Error);
        if (c.final_stack) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(starts_with(result.error().message, "WebSocket error: "))
                << result.error().message;
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(starts_with(errors[0], "WebSocket connection failed with tls_type " +
                                                   std::string(tls_type_name(*c.final_stack)) +
                                                   ": " + url + ", "))
                << errors[0];
        } else {
            EXPECT_TRUE(result) << result.error().message;
            EXPECT_TRUE(errors.empty());
        }
        // A failed connect adds nothing to the cache: rows without a cached choice stay empty, the
        // others keep what they had.
        EXPECT_EQ(tls::cached_tls_type(url),
                  c.recorded ? std::optional(c.recorded->stack) : std::nullopt);
        // Reading the flag depends on the option, so it is compared only in rows that switch the
        // option on.
        if (c.recorded && std::string_view(c.option) == "Y") {
            EXPECT_EQ(tls::cached_accept_invalid_cert(url), c.recorded->accept_invalid);
        }
    }
}

TEST_F(WsTest, WhatWorkedIsWhereTheNextConnectStarts) {
    auto server = ws_server("echo", pki().self_signed);
    ASSERT_TRUE(server);
    config::set_option("allow-insecure-tls-fallback", "Y");
    const std::string url = server->url("/ws/relay");
    ASSERT_TRUE(connect(url));
    // The first connect needs two attempts, verifying and then accepting, and warns once between
    // them.
    EXPECT_EQ(lines(Level::Warn).size(), 1u);
    test_support::clear_log();
    // One handshake: the built-in stack taking any certificate, with nothing to warn about.
    auto again = connect(url);
    ASSERT_TRUE(again) << again.error().message;
    // The whole log is checked, not just this module's lines, so a repeated first attempt would
    // show up.
    EXPECT_TRUE(test_support::logged().empty());
    // `std::get` throws unless the connection runs over TLS; the layer below the WebSocket stream
    // is the TLS stream, which knows its stack.
    EXPECT_EQ(std::get<WsMessageStream::TlsSocket>(again->connection()).next_layer().stack(),
              TlsType::BuiltinTls);
}

// The upgrade request as a server reads it, and log lines that never show the URL's user
// information.
TEST_F(WsTest, TheUpgradeRequestAndTheLogLinesCarryNoUserInformation) {
    // The peer reads up to the blank line that ends the request and then leaves without an answer.
    // The connect therefore fails, but the recorded request is complete.
    auto peer = test_support::ScriptedPeer::start(
        [](test_support::PeerConnection& c) { (void)c.read_until("\r\n\r\n"); });
    ASSERT_TRUE(peer) << peer.error().message;
    const std::string authority = "127.0.0.1:" + std::to_string(peer.value()->port());
    EXPECT_FALSE(connect("ws://user:pw@" + authority + "/ws/id?x=1"));
    ASSERT_TRUE(peer.value()->wait_for_seen(1));
    const std::string request = peer.value()->seen().at(0).received;
    // The leading line break in the header patterns ties each one to the start of a line.
    for (const std::string& line :
         {std::string("GET /ws/id?x=1 HTTP/1.1\r\n"), "\r\nHost: " + authority + "\r\n",
          std::string("\r\nConnection: Upgrade\r\n"), std::string("\r\nUpgrade: websocket\r\n"),
          std::string("\r\nSec-WebSocket-Version: 13\r\n")})
        EXPECT_NE(request.find(line), std::string::npos) << line << " in " << request;
    EXPECT_EQ(request.find("user"), std::string::npos) << request;
    ASSERT_EQ(lines(Level::Error).size(), 1u);
    // The error line shows the URL with its path and query but without the part before the `@`.
    EXPECT_NE(lines(Level::Error)[0].find(": ws://" + authority + "/ws/id?x=1, "),
              std::string::npos)
        << lines(Level::Error)[0];

    // Every TLS attempt fails against a plain server: three fall-back lines and the final one.
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto server = ws_server("echo");
    ASSERT_TRUE(server);
    test_support::clear_log();
    const std::string plain = server->url("/ws/id");
    const std::string url = "wss://user:pw@" + plain.substr(std::string_view("ws://").size());
    EXPECT_FALSE(connect(url));
    auto shown = lines(Level::Warn);
    EXPECT_EQ(shown.size(), 3u);
    ASSERT_EQ(lines(Level::Error).size(), 1u);
    // The error line joins the warnings so that one loop checks the four lines alike.
    shown.push_back(lines(Level::Error)[0]);
    for (const auto& line : shown) {
        EXPECT_EQ(line.find("user"), std::string::npos) << line;
        EXPECT_NE(line.find("wss://" + plain.substr(5)), std::string::npos) << line;
    }
}

TEST_F(WsTest, UpgradeAnswersOtherThanSwitchingNameTheirStatus) {
    // The redirect statuses have a message of their own that hints at missing WebSocket support.
    // The other two, even a 200, keep the general `WebSocket error: ` prefix.
    const std::pair<int, std::string> cases[] = {
        {300,
         "WebSocket connection failed (HTTP error: 300 Multiple Choices). The server may not "
         "support WebSocket."},
        {301,
         "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not "
         "support WebSocket."},
        {302,
         "WebSocket connection failed (HTTP error: 302 Found). The server may not support "
         "WebSocket."},
        {307,
         "WebSocket connection failed (HTTP error: 307 Temporary Redirect). The server may not "
         "support WebSocket."},
        {308,
         "WebSocket connection failed (HTTP error: 308 Permanent Redirect). The server may not "
         "support WebSocket."},
        {404, "WebSocket error: HTTP error: 404 Not Found"},
        {200, "WebSocket error: HTTP error: 200 OK"},
    };
    for (const auto& [status, text] : cases) {
        // The status is part of the server's mode, so each case needs a new server.
        auto server = ws_server("status:" + std::to_string(status));
        ASSERT_TRUE(server);
        test_support::clear_log();
        auto result = connect(server->url("/ws/id"));
        ASSERT_FALSE(result) << status;
        EXPECT_EQ(result.error().message, text);
        EXPECT_EQ(lines(Level::Error).size(), 1u) << status;
    }
}

// A peer that accepts and never answers: the first attempt's time-out ends the chain, with
// fall-backs left, nothing logged and nothing recorded.
TEST_F(WsTest, AStalledAttemptEndsTheChainAtItsDeadline) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    for (const char* scheme : {"ws", "wss"}) {
        // The TCP connect succeeds and then nothing is answered: `ws` stalls waiting for the
        // upgrade reply, `wss` already in the TLS handshake.
        auto peer = test_support::RawTcpPeer::start(
            "", test_support::RawTcpPeer::Close::when_client_closes);
        ASSERT_TRUE(peer) << peer.error().message;
        test_support::clear_log();
        const std::string url =
            std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.value()->port()) + "/";
        const auto start = Clock::now();
        auto result = connect(url, 300);
        const auto took = Clock::now() - start;
        ASSERT_FALSE(result) << scheme;
        EXPECT_EQ(result.error().message, "deadline has elapsed");
        // The lower bound shows that the attempt used its full 300 ms; the upper one leaves slack
        // for a slow machine.
        EXPECT_GE(took, std::chrono::milliseconds(300)) << scheme;
        EXPECT_LT(took, std::chrono::milliseconds(3000)) << scheme;
        // A fall-back would have logged a warning, so an empty log shows that no second attempt
        // was made.
        EXPECT_TRUE(test_support::logged().empty()) << scheme;
        // A `ws` URL reads as `Plain` from the cache without an entry, whereas `wss` reads as
        // nothing. `scheme` is a character pointer, so one side is made a string to compare the
        // text and not the addresses.
        EXPECT_EQ(tls::cached_tls_type(url),
                  scheme == std::string("ws") ? std::optional(TlsType::Plain) : std::nullopt);
        // The abandoned attempt closed its socket.
        EXPECT_TRUE(peer.value()->wait_for_client_close()) << scheme;
    }
}

// The URLs lack a host, have user information but no host, leave a bracket open or name a port
// above 65535. They must be refused before an attempt is made, which is why the message lacks the
// usual prefix and the log is empty.
TEST_F(WsTest, AnUnusableUrlFailsAtOnce) {
    for (const char* url :
         {"ws://", "wss://", "wss:///ws/id", "wss://user@/x", "wss://[::1/", "wss://h:99999/"}) {
        test_support::clear_log();
        auto result = connect(url);
        ASSERT_FALSE(result) << url;
        EXPECT_FALSE(starts_with(result.error().message, "WebSocket")) << result.error().message;
        EXPECT_TRUE(test_support::logged().empty()) << url;
        // Only `wss` is checked, because a `ws` URL reads as `Plain` in any case.
        if (starts_with(url, "wss")) {
            EXPECT_EQ(tls::cached_tls_type(url), std::nullopt) << url;
        }
    }
}

// When the built-in configuration cannot be made, the system stack carries the attempt,
// verifying, and that is what is remembered.
TEST_F(WsTest, WithoutABuiltinConfigurationTheSystemStackTakesOver) {
    // The native stack has to trust the test CA, since it is going to verify the server's
    // certificate.
    tls::testing::set_native_roots(pki().ca_file, "");
    verifier::testing::fail_client_configs("no configuration today");
    auto server = ws_server("echo", pki().localhost);
    ASSERT_TRUE(server);
    // The URL names `localhost` and not the address, to match the name in the certificate.
    const std::string url = server->url("/ws/id", "localhost");
    auto result = connect(url);
    ASSERT_TRUE(result) << result.error().message;
    // The one warning reports the change of connector. It is not a fall-back line, because no
    // attempt had failed before it.
    EXPECT_EQ(lines(Level::Warn),
              std::vector<std::string>{
                  "Failed to get client config: no configuration today, fallback to default "
                  "connector"});
    EXPECT_EQ(std::get<WsMessageStream::TlsSocket>(result->connection()).next_layer().stack(),
              TlsType::NativeTls);
    EXPECT_EQ(tls::cached_tls_type(url), TlsType::NativeTls);
    // The option is switched on only to make the cached flag readable; false means that the
    // connect had verified.
    config::set_option("allow-insecure-tls-fallback", "Y");
    EXPECT_EQ(tls::cached_accept_invalid_cert(url), false);
}

TEST_F(WsTest, ASystemConnectorThatCannotBeBuiltFailsAtOnce) {
    auto server = ws_server("echo", pki().self_signed);
    ASSERT_TRUE(server);
    const std::string url = server->url("/ws/id");
    // Set once before the loop, and it has to hold for both cases.
    tls::testing::fail_native_connectors("no connector today");
    struct Case {
        const char* name;
        bool cached_native;
        bool no_builtin_config;
    };
    // Two ways lead to the native connector: a cached choice, or a built-in configuration that
    // cannot be made. The cached case comes first because the configuration seam is not cleared
    // between them.
    for (const Case c : {Case{"cached", true, false}, Case{"default connector", false, true}}) {
        SCOPED_TRACE(c.name);
        // Only the cache and the log are cleared here; a full reset would also take away the
        // connector seam set above.
        tls::reset_tls_cache();
        test_support::clear_log();
        if (c.cached_native) tls::record_tls_choice(url, TlsType::NativeTls, false);
        if (c.no_builtin_config) verifier::testing::fail_client_configs("no configuration today");
        auto result = connect(url);
        ASSERT_FALSE(result);
        // The seam's text arrives without the `WebSocket error: ` prefix and without an error
        // line, unlike a failed attempt.
        EXPECT_EQ(result.error().message, "no connector today");
        EXPECT_TRUE(lines(Level::Error).empty());
        // The single warning in the second case is the one about the missing configuration.
        EXPECT_EQ(lines(Level::Warn).size(), c.no_builtin_config ? 1u : 0u);
    }
}

// ---- The stream -------------------------------------------------------------------------------

TEST_F(WsTest, BinaryFramesGoBothWaysByteForByte) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto server = ws_server("echo", std::nullopt, host);
        ASSERT_TRUE(server);
        auto stream = connect(server->url("/ws/relay"), 4000);
        ASSERT_TRUE(stream) << stream.error().message;
        EXPECT_EQ(stream->local_addr.address(), asio::ip::make_address(host));
        EXPECT_NE(stream->local_addr.port(), 0);
        // The connect's 4000 ms is kept as the send limit.
        EXPECT_EQ(stream->send_timeout_ms, 4000u);
        // Beast's 7-bit, 16-bit and 64-bit lengths, and every byte value.
        for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 300000u}) {
            // 125 and 65535 are the largest sizes of the first two length forms, 126 and 65536 the
            // smallest of the next.
            Frame frame(size);
            // 7 is odd, so `i * 7` runs through the 256 byte values in each block of 256. Adding
            // `i / 256` shifts each block: index 0 gives 0 and index 256 gives 1, so blocks in the
            // wrong place are noticed.
            for (std::size_t i = 0; i < size; ++i)
                frame[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
            ASSERT_TRUE(run(stream->send_bytes(frame))) << size;
            auto echoed = run(stream->next());
            // The inner check is on the optional and not on the bytes: a frame of size 0 must come
            // back as a frame, not as the end.
            ASSERT_TRUE(echoed && echoed.value()) << describe(echoed);
            EXPECT_EQ(*echoed.value(), frame) << size;
        }
    }
}

TEST_F(WsTest, ReadsSkipPingsReturnTextAndEndAtAClose) {
    const auto key = std::array<std::uint8_t, 32>{1, 2, 3};
    struct Case {
        const char* mode;
        bool keyed;
        std::vector<std::string> reads;
    };
    // The close row reads twice, because the end must be reported again and not turn into an
    // error.
    const Case cases[] = {
        {"ping", false, {"frame:after ping"}},
        {"text", false, {"frame:hi"}},
        // Text is not opened on a keyed stream.
        {"text", true, {"frame:hi"}},
        {"close", false, {"<end>", "<end>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.keyed ? " keyed" : ""));
        auto server = ws_server(c.mode);
        ASSERT_TRUE(server);
        test_support::clear_log();
        auto stream = connect(server->url("/"));
        ASSERT_TRUE(stream) << stream.error().message;
        // The key goes in after the connect; from then on the stream treats binary frames as
        // sealed.
        if (c.keyed) testing::install_session_key(*stream, rendezvous::SessionKey(key));
        for (const auto& expected : c.reads)
            EXPECT_EQ(describe(run(stream->next())), expected);
        // Pings, text frames and a regular close are normal events and leave nothing in the log.
        EXPECT_TRUE(test_support::logged().empty());
    }
}

TEST_F(WsTest, AProtocolErrorIsLoggedOnceAndEndsTheStream) {
    auto server = ws_server("malformed");
    ASSERT_TRUE(server);
    auto stream = connect(server->url("/"));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto first = describe(run(stream->next()));
    const std::string prefix = "WebSocket protocol error: ";
    ASSERT_TRUE(starts_with(first, prefix)) << first;
    EXPECT_GT(first.size(), prefix.size());
    // The log line is the error's text without its prefix, so the two are compared after cutting
    // it off.
    EXPECT_EQ(lines(Level::Error), std::vector<std::string>{first.substr(prefix.size())});
    EXPECT_TRUE(stream->ended());
    // The error is delivered once; later reads give the end and add no second log line.
    EXPECT_EQ(describe(run(stream->next())), "<end>");
    EXPECT_EQ(lines(Level::Error).size(), 1u);
}

// A server that breaks the protocol and then neither answers the client's Close nor closes:
// the read fails with the violation within its time-out, on every transport, and the stream
// has ended.
TEST_F(WsTest, AProtocolViolationFailsTheReadAtOnceOverEveryTransport) {
    const char* violations[] = {"opcode", "rsv", "masked", "utf8", "ping200", "huge"};
    const std::optional<TlsType> stacks[] = {std::nullopt, TlsType::BuiltinTls, TlsType::NativeTls};
    // The cache keeps the choice to accept any certificate only with the option on.
    config::set_option("allow-insecure-tls-fallback", "Y");
    for (const auto& stack : stacks) {
        for (const char* violation : violations) {
            SCOPED_TRACE(std::string(violation) + " over " +
                         (stack ? std::string(tls::tls_type_name(*stack)) : "ws"));
            auto server = stack ? ws_server(std::string("violate:") + violation, pki().self_signed)
                                : ws_server(std::string("violate:") + violation);
            ASSERT_TRUE(server);
            const std::string url = server->url("/");
            // The cached choice makes the connect start directly with the wanted stack and accept
            // the self-signed certificate.
            if (stack) tls::record_tls_choice(url, *stack, true);
            auto stream = connect(url);
            ASSERT_TRUE(stream) << stream.error().message;
            // Cleared after the connect, so the count below covers only the read.
            test_support::clear_log();
            const auto start = Clock::now();
            // The read must fail well inside its 1000 ms limit. Staying under 900 ms shows that
            // the violation ended it, not the time-out or a wait for the server's answer.
            const auto read = describe(run(net::with_timeout_ms(1000, stream->next())));
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
            EXPECT_TRUE(starts_with(read, "WebSocket protocol error: ")) << read;
            // The violation itself must be reported, not a connection reset that follows it.
            EXPECT_EQ(read.find("reset"), std::string::npos) << read;
            EXPECT_TRUE(stream->ended());
            EXPECT_EQ(lines(Level::Error).size(), 1u);
        }
    }
}

// A server that sends Close and resets the connection without reading the client's answer:
// the end of the stream, not an error.
TEST_F(WsTest, ACloseFollowedByAResetIsTheEnd) {
    auto server = ws_server("close-reset");
    ASSERT_TRUE(server);
    auto stream = connect(server->url("/"));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(describe(run(stream->next())), "<end>");
    EXPECT_TRUE(stream->ended());
    // The reset must not surface later either: a second read still gives the end.
    EXPECT_EQ(describe(run(stream->next())), "<end>");
    EXPECT_TRUE(lines(Level::Error).empty());
}

// The stream may go while a read of it waits: the read ends, and nothing touches the stream.
TEST_F(WsTest, AStreamDroppedWhileAReadWaitsEndsTheRead) {
    auto server = ws_server("stall");
    ASSERT_TRUE(server);
    auto stream = connect(server->url("/"));
    ASSERT_TRUE(stream) << stream.error().message;
    // Held by a pointer so that the stream can be destroyed at a chosen moment while its read is
    // pending.
    auto owned = std::make_unique<WsMessageStream>(std::move(stream.value()));
    auto read = test_support::spawn(io_, owned->next());
    // `poll` runs what is ready without blocking, which takes the read to the point where it
    // waits. The next line makes sure that it has not ended already.
    io_.poll();
    ASSERT_FALSE(*read);
    owned.reset();
    test_support::run_until_done(io_, *read, std::chrono::seconds(2));
    // The pending read ends with an error and not with the regular end of the stream.
    EXPECT_FALSE(read->value().ok());
}

TEST_F(WsTest, KeyedFramesAreSealedAndADamagedOneEndsNothing) {
    auto server = ws_server("damage");
    ASSERT_TRUE(server);
    auto stream = connect(server->url("/"));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto key = std::array<std::uint8_t, 32>{9, 8, 7};
    testing::install_session_key(*stream, rendezvous::SessionKey(key));
    // The server echoes each sealed frame, the first one damaged; both directions count from
    // 1, so the echo opens with the next receive number.
    ASSERT_TRUE(run(stream->send_bytes(bytes_of("one"))));
    ASSERT_TRUE(run(stream->send_bytes(bytes_of("two"))));
    // The damaged frame still uses up receive number 1. If it did not, `two`, sealed under number
    // 2, would be opened with 1 and fail as well.
    EXPECT_EQ(describe(run(stream->next())), "decryption error");
    EXPECT_EQ(describe(run(stream->next())), "frame:two");
    EXPECT_FALSE(stream->ended());
    // Two frames were sent and two received, the damaged one included, so both counters stand at
    // 2.
    EXPECT_EQ(stream->session_key()->send_seq(), 2u);
    EXPECT_EQ(stream->session_key()->recv_seq(), 2u);
}

// A server that stops reading: the send that cannot finish fails at the connect's time-out,
// and the stream is ended, since the message may be half written.
TEST_F(WsTest, ASendThatCannotFinishFailsAtTheConnectsTimeOut) {
    auto server = ws_server("stall");
    ASSERT_TRUE(server);
    auto stream = connect(server->url("/"), 400);
    ASSERT_TRUE(stream) << stream.error().message;
    // 1 MiB per send. The 256 rounds below offer up to 256 MiB, so the socket buffers fill up and
    // a send has to wait.
    const Frame chunk(1 << 20, 0x5a);
    std::optional<Error> failure;
    Clock::duration took{};
    for (int i = 0; i < 256 && !failure; ++i) {
        const auto start = Clock::now();
        auto sent = run(stream->send_bytes(chunk));
        // Overwritten in each round, so after the loop it holds the duration of the send that
        // failed.
        took = Clock::now() - start;
        if (!sent) failure = sent.error();
    }
    ASSERT_TRUE(failure) << "every send went through";
    EXPECT_EQ(failure->message, "deadline has elapsed");
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // An ended stream answers reads with the end and refuses sends, which the next two lines
    // check.
    EXPECT_TRUE(stream->ended());
    EXPECT_EQ(describe(run(stream->next())), "<end>");
    EXPECT_FALSE(run(stream->send_bytes(bytes_of("after"))));
    EXPECT_TRUE(test_support::logged().empty());
}

// Beast's cancellation is terminal for its stream: a read the caller stops waiting for ends
// the stream as well.
TEST_F(WsTest, AReadTheCallerGivesUpOnEndsTheStream) {
    auto server = ws_server("echo");
    ASSERT_TRUE(server);
    auto stream = connect(server->url("/"));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto start = Clock::now();
    // The echo server says nothing until it is sent something, so this read can end only by its
    // time-out.
    EXPECT_EQ(describe(run(net::with_timeout_ms(200, stream->next()))), "deadline has elapsed");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(stream->ended());
    EXPECT_EQ(describe(run(stream->next())), "<end>");
    // Giving up on a read closes the sending direction too.
    EXPECT_FALSE(run(stream->send_bytes(bytes_of("after"))));
    EXPECT_TRUE(test_support::logged().empty());
}

TEST_F(WsTest, AStreamOverTlsReportsTheTcpSocketsLocalAddress) {
    // The option lets the fall-back accept the self-signed certificate; without it the connect
    // would fail.
    config::set_option("allow-insecure-tls-fallback", "Y");
    auto server = ws_server("echo", pki().self_signed, "::1");
    ASSERT_TRUE(server);
    auto stream = connect(server->url("/ws/id"));
    ASSERT_TRUE(stream) << stream.error().message;
    auto& ws = std::get<WsMessageStream::TlsSocket>(stream->connection());
    // The first `next_layer` leads from the WebSocket stream to the TLS stream, the second to the
    // TCP socket.
    EXPECT_EQ(stream->local_addr, ws.next_layer().next_layer().local_endpoint());
    ASSERT_TRUE(run(stream->send_bytes(bytes_of("over tls"))));
    EXPECT_EQ(describe(run(stream->next())), "frame:over tls");
}

TEST_F(WsTest, AMessageStreamSendsOnePacketPerMessage) {
    auto server = ws_server("echo");
    ASSERT_TRUE(server);
    auto ws = connect(server->url("/"));
    ASSERT_TRUE(ws) << ws.error().message;
    stream::MessageStream stream(std::move(ws.value()));
    rendezvous::RendezvousPacket packet;
    // Encoded separately, to have the bytes that the message on the wire must equal.
    const auto encoded = rendezvous::encode_rendezvous_packet(packet);
    ASSERT_TRUE(run(stream.send(packet)));
    // Read from the WebSocket stream directly, below the packet decoding. Equal bytes show that
    // one message carries just the packet, with no length prefix added.
    auto echoed = run(stream.websocket()->next());
    ASSERT_TRUE(echoed && echoed.value()) << describe(echoed);
    EXPECT_EQ(*echoed.value(), encoded);
}

// ---- open_message_stream ----------------------------------------------------------------

TEST_F(WsTest, OpenMessageStreamChoosesTheTransportByTheConvertedTarget) {
    auto server = ws_server("echo");
    ASSERT_TRUE(server);
    // A relay port: its WebSocket service is two above it.
    const std::string relay = "127.0.0.1:" + std::to_string(server->port() - 2);
    // Nothing accepts on this socket; the kernel completes the connect from the listen backlog,
    // which is enough for the TCP case.
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string tcp_target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

    config::set_option("allow-websocket", "N");
    auto plain = run(socket_client::open_message_stream(tcp_target, 2000));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_NE(plain->tcp(), nullptr);

    config::set_option("allow-websocket", "Y");
    // The WebSocket path leaves the proxy settings alone.
    config::set_socks(config::Socks5Server{"socks5://127.0.0.1:1", "", ""});
    // The conversion adds 2 to the port: with the server on 40002 the target names 40000. Getting
    // an echo back proves that the right port was reached.
    auto ws = run(socket_client::open_message_stream(relay, 2000));
    ASSERT_TRUE(ws) << ws.error().message;
    ASSERT_NE(ws->websocket(), nullptr);
    ASSERT_TRUE(run(ws->websocket()->send_bytes(bytes_of("via ws"))));
    EXPECT_EQ(describe(run(ws->websocket()->next())), "frame:via ws");
    // Cleared before the TCP targets below, so that their errors come from the target text and not
    // from a proxy.
    config::set_socks(std::nullopt);

    // Texts the conversion leaves alone go to the TCP connect as they are.
    const std::pair<const char*, const char*> unconverted[] = {
        {"WS://127.0.0.1:x", "invalid port value"},
        {"wss:/x", "invalid port value"},
        {"", "invalid socket address"},
    };
    // The option is still `Y`. An upper-case scheme or a single slash is not taken for a WebSocket
    // URL, so the text is read as host and port: `x` and `/x` are no port numbers, and the empty
    // text has no port part at all.
    for (const auto& [target, error] : unconverted) {
        test_support::clear_log();
        auto opened = run(socket_client::open_message_stream(target, 2000));
        ASSERT_FALSE(opened) << target;
        EXPECT_EQ(opened.error().message, error) << target;
        EXPECT_TRUE(test_support::logged().empty()) << target;
    }
}

}  // namespace
}  // namespace qtx_common::websocket
