/*
 * Runs TLS handshakes, data exchange and shutdown against local servers over loopback, with the
 * built-in and the native stack. `dial` makes the TCP connection and hands the socket to
 * `handshake`; the coroutine helpers start from it and report as text, where an empty string is
 * success and anything else names the stage that failed. The fixture's `connect` drives the same
 * `dial` for tests that look at the handshake result alone. Tests of `BothStacksTest` run once per
 * stack, so what they check must hold for either.
 */
#include "qtx_common/net/tls/tls.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/verifier/verifier.hpp"
#include "support/asio_run.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_peers.hpp"

namespace qtx_common::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::TlsServer;

// TCP to addr:port, then tls::handshake over it.
asio::awaitable<Result<Connection>> dial(TlsType stack, std::optional<bool> accept_invalid,
                                         std::string addr, std::uint16_t port,
                                         std::string name = "localhost") {
    // The socket uses the executor of the running coroutine, so its I/O advances on whichever
    // io_context the test drives.
    tcp::socket socket(co_await asio::this_coro::executor);
    // The completion token returns the error as a tuple element, so a refused connect becomes an
    // error result and not an exception. `make_address` still throws on text that is not a numeric
    // address.
    auto [ec] = co_await socket.async_connect({asio::ip::make_address(addr), port}, net::kAwait);
    if (ec) co_return make_error(static_cast<std::error_code>(ec));
    // The name for the handshake is separate from the dialled address: tests connect to a numeric
    // loopback address while the handshake is given `localhost`.
    co_return co_await handshake(stack, accept_invalid, std::move(name), std::move(socket));
}

class TlsHandshakeTest : public test_support::TlsTest {
protected:
    // Flattens two layers: an empty outer value means the coroutine gave no result, and it becomes
    // an ordinary error beside those of `dial` itself.
    Result<Connection> connect(TlsType stack, std::optional<bool> accept_invalid,
                               const TlsServer& server, std::string name = "localhost") {
        auto result = test_support::run_awaitable(
            io_, dial(stack, accept_invalid, server.host(), server.port(), std::move(name)));
        if (!result) return make_error("the handshake did not finish");
        return std::move(*result);
    }

    // One thread drives this context, and the connects of a test run on it one after another.
    asio::io_context io_{1};
};

TEST_F(TlsHandshakeTest, ReportsTheStackAndWhetherAnyCertificateWasAccepted) {
    ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
    // The test CA has to be known before the first connect, or the rows that verify the
    // `localhost` certificate could not succeed.
    testing::set_native_roots(pki().ca_file, "");
    auto trusted = serve(pki().localhost);
    auto self_signed = serve(pki().self_signed);
    ASSERT_TRUE(trusted && self_signed);
    // `accept_invalid` is the input, with nullopt for undecided; `accepted` is the flag the
    // finished connection must report.
    struct Case {
        TlsType stack;
        std::optional<bool> accept_invalid;
        const TlsServer* server;
        bool accepted;
    };
    // Rows that verify use the server whose certificate the CA signed, rows that accept anything
    // use the self-signed one. Row three, for example, passes true with the self-signed server and
    // expects a connection with `accepted_invalid` true.
    const Case cases[] = {
        {TlsType::BuiltinTls, std::nullopt, trusted.get(), false},
        {TlsType::BuiltinTls, false, trusted.get(), false},
        {TlsType::BuiltinTls, true, self_signed.get(), true},
        {TlsType::NativeTls, std::nullopt, trusted.get(), false},
        {TlsType::NativeTls, true, self_signed.get(), true},
    };
    for (const auto& c : cases) {
        auto connection = connect(c.stack, c.accept_invalid, *c.server);
        ASSERT_TRUE(connection) << tls_type_name(c.stack) << ": " << connection.error().message;
        EXPECT_EQ(connection->stack, c.stack);
        // The stack is reported by the connection and by its stream, and the two must agree.
        EXPECT_EQ(connection->stream.stack(), c.stack);
        EXPECT_EQ(connection->accepted_invalid, c.accepted);
    }
    // Undecided verifies, as false does.
    for (TlsType stack : {TlsType::BuiltinTls, TlsType::NativeTls})
        EXPECT_FALSE(connect(stack, std::nullopt, *self_signed)) << tls_type_name(stack);
}

TEST_F(TlsHandshakeTest, SeamsGiveTheFailurePathsOfTheConnects) {
    auto server = serve(pki().self_signed);
    ASSERT_TRUE(server);

    // Certificates are accepted unchecked here, so the self-signed one cannot cause the failure
    // and the message has to come from the seam.
    verifier::testing::fail_client_configs("no configuration today");
    auto config_failure = connect(TlsType::BuiltinTls, true, *server);
    ASSERT_FALSE(config_failure);
    EXPECT_TRUE(is_builtin_config_error(config_failure.error()));
    EXPECT_EQ(config_failure.error().message, "no configuration today");
    // Clears the configuration failure, so that the next connect gets as far as the handshake
    // seam, whose error must not count as a configuration error.
    process_state::testing::reset_all();

    testing::fail_builtin_handshakes("the wire is down");
    auto builtin = connect(TlsType::BuiltinTls, true, *server);
    ASSERT_FALSE(builtin);
    EXPECT_FALSE(is_builtin_config_error(builtin.error()));
    EXPECT_EQ(builtin.error().message, "the wire is down");
    // The built-in handshake seam is still set; the native stack must be untouched by it.
    EXPECT_TRUE(connect(TlsType::NativeTls, true, *server));
}

// `Plain` names no TLS stack to hand the socket to, so the handshake is an error even with a
// reachable server and certificate checks off.
TEST_F(TlsHandshakeTest, PlainIsNoStack) {
    auto server = serve(pki().self_signed);
    ASSERT_TRUE(server);
    auto plain = connect(TlsType::Plain, true, *server);
    ASSERT_FALSE(plain);
    EXPECT_FALSE(is_builtin_config_error(plain.error()));
}

// What holds for either stack.
class BothStacksTest : public TlsHandshakeTest, public ::testing::WithParamInterface<TlsType> {};

asio::awaitable<std::string> exchange(TlsType stack, std::string addr, std::uint16_t port) {
    auto connection = co_await dial(stack, true, addr, port);
    if (!connection) co_return "handshake: " + connection.error().message;
    Stream& stream = connection->stream;
    // Asking the lowest layer shows that the TCP socket stays reachable through the TLS stream.
    const auto local = stream.lowest_layer().local_endpoint();
    if (local.address() != asio::ip::make_address(addr) || local.port() == 0)
        co_return "local address " + local.address().to_string();

    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), net::kAwait);
    if (wec) co_return "write: " + wec.message();
    std::string reply;
    char buffer[4096];
    for (;;) {
        // Bytes are appended before the error is looked at, so data delivered together with it is
        // kept. Any error ends the loop; the start of the reply then decides whether the exchange
        // worked.
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(buffer), net::kAwait);
        reply.append(buffer, n);
        if (rec) break;
    }
    if (!reply.starts_with("HTTP/1.0 200 ok")) co_return "reply: " + reply;
    co_return "";
}

TEST_P(BothStacksTest, CarriesDataBothWaysOverTheSocketUnderIt) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto server = serve(pki().localhost, false, host);
        ASSERT_TRUE(server);
        EXPECT_EQ(test_support::run_awaitable(io_, exchange(GetParam(), host, server->port())), "")
            << host;
    }
}

// Ends the connection with close_notify: by async_shutdown, or by Beast's teardown as a
// WebSocket close does it.
asio::awaitable<std::string> shut_down(TlsType stack, std::uint16_t port, bool teardown) {
    auto connection = co_await dial(stack, true, "127.0.0.1", port);
    if (!connection) co_return "handshake: " + connection.error().message;
    boost::system::error_code ec;
    if (teardown) {
        // A timer that never expires serves as an event: the teardown handler cancels it and so
        // ends the wait. Cancelling ends only a wait that has begun, so the handler must not run
        // inside the `async_teardown` call itself. `ec` and `done` are captured by reference and
        // live until that wait is over.
        asio::steady_timer done(co_await asio::this_coro::executor,
                                asio::steady_timer::time_point::max());
        // The call is unqualified, as in Beast, so the overload is chosen by the stream's type.
        async_teardown(boost::beast::role_type::client, connection->stream,
                       [&](boost::system::error_code e) {
                           ec = e;
                           done.cancel();
                       });
        co_await done.async_wait(net::kAwait);
    } else {
        // The awaited value is a one-element tuple; `std::tie` stores it in the `ec` that both
        // branches share.
        std::tie(ec) = co_await connection->stream.async_shutdown(net::kAwait);
    }
    co_return ec ? "shutdown: " + ec.message() : "";
}

TEST_P(BothStacksTest, ShutdownAndTeardownSendCloseNotify) {
    for (bool teardown : {false, true}) {
        auto server = serve(pki().localhost, true);
        ASSERT_TRUE(server);
        EXPECT_EQ(test_support::run_awaitable(io_, shut_down(GetParam(), server->port(), teardown)),
                  "")
            << teardown;
        // Success on the client side does not prove that the alert was sent, so the server's own
        // output is searched for it.
        EXPECT_TRUE(server->wait_for_output("Level=warning(1), description=close notify(0)"))
            << teardown << server->output();
    }
}

// Writes to a peer that has gone until a write fails; no signal may end the process.
asio::awaitable<std::string> write_after_peer_left(TlsType stack,
                                                   std::unique_ptr<TlsServer> server) {
    auto connection = co_await dial(stack, true, server->host(), server->port());
    if (!connection) co_return "handshake: " + connection.error().message;
    // The coroutine owns the server so that the peer goes away right here, after the handshake and
    // before the first write.
    server.reset();
    const std::string data(1024, 'x');
    // Writes can succeed for a while after the peer has gone, because the kernel takes them before
    // the reset arrives. The pauses leave time for it, and 200 rounds of 5 ms bound the wait at
    // about one second.
    for (int i = 0; i < 200; ++i) {
        auto [ec, n] =
            co_await connection->stream.async_write_some(asio::buffer(data), net::kAwait);
        if (ec) co_return "";
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(net::kAwait);
    }
    co_return "writes to a closed peer kept succeeding";
}

// With SIGPIPE at its default action a raised signal would kill the test process, so reaching the
// comparison is part of the proof.
TEST_P(BothStacksTest, AWriteToAClosedPeerIsAnErrorNotASignal) {
    ::signal(SIGPIPE, SIG_DFL);
    auto server = serve(pki().localhost);
    ASSERT_TRUE(server);
    EXPECT_EQ(
        test_support::run_awaitable(io_, write_after_peer_left(GetParam(), std::move(server))), "");
}

TEST_P(BothStacksTest, APeerThatSpeaksNoTlsFailsTheHandshake) {
    using Close = test_support::RawTcpPeer::Close;
    // The explicit length 7 keeps the zero bytes; built from the bare literal, each string would
    // stop after three bytes. In the cut ServerHello the length 0x0040 announces 64 bytes and two
    // follow before the close.
    const std::string replies[] = {
        "HTTP/1.1 400 Bad Request\r\n\r\n",                   // not TLS at all
        "",                                                   // closes at once
        std::string("\x16\x03\x03\x00\x40\x02\x00", 7),       // a cut ServerHello
        std::string("\x15\x03\x03\x00\x02\x02\x28", 7) + "x"  // an alert, then junk
    };
    for (const auto& reply : replies) {
        auto peer = test_support::RawTcpPeer::start(reply, Close::after_reply);
        ASSERT_TRUE(peer) << peer.error().message;
        auto connection = test_support::run_awaitable(
            io_, dial(GetParam(), true, "127.0.0.1", peer.value()->port()));
        // The outer value shows that the handshake ended and did not hang; the inner one must be
        // an error with a text.
        ASSERT_TRUE(connection.has_value());
        ASSERT_FALSE(*connection) << reply;
        EXPECT_FALSE(connection->error().message.empty());
    }
}

TEST_P(BothStacksTest, ACancelledHandshakeClosesTheSocket) {
    auto peer =
        test_support::RawTcpPeer::start("", test_support::RawTcpPeer::Close::when_client_closes);
    ASSERT_TRUE(peer) << peer.error().message;
    // The peer stays silent and open, so the 100 ms deadline is what ends the handshake. `fired`
    // confirms that, and the peer seeing the close shows that the socket was not left open.
    net::DeadlineGuard guard(io_.get_executor(), net::deadline_after(100));
    auto connection = test_support::run_awaitable(
        io_, dial(GetParam(), true, "127.0.0.1", peer.value()->port()), guard.slot());
    ASSERT_TRUE(connection.has_value()) << "the cancelled handshake did not end";
    EXPECT_TRUE(guard.fired());
    EXPECT_FALSE(*connection);
    EXPECT_TRUE(peer.value()->wait_for_client_close());
}

// Beast's WebSocket client over the stream: the server answers the upgrade with a page.
asio::awaitable<boost::system::error_code> upgrade(TlsType stack, std::uint16_t port) {
    auto connection = co_await dial(stack, true, "127.0.0.1", port);
    if (!connection) co_return asio::error::not_connected;
    // The WebSocket stream takes over the TLS stream; `connection` must not be used for I/O
    // afterwards.
    boost::beast::websocket::stream<Stream> ws(std::move(connection->stream));
    auto [ec] = co_await ws.async_handshake("localhost", "/", net::kAwait);
    co_return ec;
}

TEST_P(BothStacksTest, ServesUnderBeastWebSocket) {
    auto server = serve(pki().localhost);
    ASSERT_TRUE(server);
    // Beast reports a declined upgrade after parsing an HTTP response, so this error proves that
    // request and reply both passed through the TLS stream.
    EXPECT_EQ(test_support::run_awaitable(io_, upgrade(GetParam(), server->port())),
              boost::beast::websocket::error::upgrade_declined);
}

// The stack's name becomes the test suffix; GoogleTest needs these to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(Stacks, BothStacksTest,
                         ::testing::Values(TlsType::BuiltinTls, TlsType::NativeTls),
                         [](const auto& info) { return std::string(tls_type_name(info.param)); });

}  // namespace
}  // namespace qtx_common::tls
