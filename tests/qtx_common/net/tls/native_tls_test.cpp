/*
 * Runs the system TLS stack's client handshake against test servers and raw TCP peers, and checks
 * its error texts, the name it sends, data transfer, shutdown, cancellation and the closing of the
 * socket. The certificate and name tests go through outcome(), which uses run() to give each
 * handshake a fresh io_context and returns a string, empty on success. set_native_roots() replaces
 * the trusted roots for the whole process, so SetUp and TearDown reset that state around each
 * test. The test certificates are made once and shared by the suite.
 */
#include "qtx_common/net/tls/native_tls.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qtx_common/net/deadline.hpp"
#include "qtx_common/process_state.hpp"

#include "qtx_common/net/await.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_peers.hpp"

namespace qtx_common::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::CertKey;
using test_support::TlsServer;

class NativeTlsTest : public ::testing::Test {
protected:
    // Keys and certificates are made once for the suite, not for each test; the tests only read
    // them.
    static void SetUpTestSuite() { suite_.make("qtx_native"); }
    static void TearDownTestSuite() { suite_.drop(); }
    void SetUp() override {
        // Fatal, so that the test body does not run and dereference a null PKI when the suite
        // could not make one.
        ASSERT_NE(suite_.pki(), nullptr);
        process_state::testing::reset_all();
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        process_state::testing::reset_all();
    }

    // Returns null when the server does not start. The failure is already recorded here, but a
    // caller still has to ASSERT on the pointer before using it.
    static std::unique_ptr<TlsServer> serve(const test_support::TlsServerOptions& options) {
        auto server = TlsServer::start(options, suite_.dir());
        EXPECT_TRUE(server) << server.error().message;
        return server ? std::move(server.value()) : nullptr;
    }

    // Runs body on a fresh runtime, bounded in time; false when it did not finish.
    static bool run(std::function<asio::awaitable<void>(asio::io_context&)> body) {
        asio::io_context io;
        bool finished = false;
        // A lambda coroutine reaches its captures through the lambda object. That object is held
        // in the parameter body, which outlives io and so any coroutine still suspended in it when
        // the time is up.
        asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
            finished = true;
            // Leaves through run_for and so out of run(). If it were swallowed, a body that threw
            // would look finished and fine.
            if (e) std::rethrow_exception(e);
        });
        // Returns as soon as no work is left, so the 15 seconds are spent only by a body that
        // hangs.
        io.run_for(std::chrono::seconds(15));
        return finished;
    }

    static asio::awaitable<tcp::socket> connect(std::string host, std::uint16_t port) {
        tcp::socket socket(co_await asio::this_coro::executor);
        auto [ec] =
            co_await socket.async_connect({asio::ip::make_address(host), port}, net::kAwait);
        // ASSERT contains a plain return, which a coroutine may not have. On failure the
        // unconnected socket is returned and the handshake on it fails in turn.
        EXPECT_FALSE(ec) << ec.message();
        co_return socket;
    }

    // "" when a handshake with the server worked, else the error's message; the code is
    // checked here. The stream ends with the runtime it belongs to.
    static std::string outcome(const TlsServer& server, const std::string& name,
                               bool accept_invalid) {
        // Stands until the body stores a result, so a handshake that hangs is not taken for the
        // empty string that means success.
        std::string out = "did not finish";
        EXPECT_TRUE(run([&](asio::io_context&) -> asio::awaitable<void> {
            auto result = co_await native_handshake(co_await connect(server.host(), server.port()),
                                                    name, accept_invalid);
            if (result.ok()) {
                out.clear();
                co_return;
            }
            const Error& error = result.error();
            // Error categories are told apart by address, so the addresses are compared.
            EXPECT_EQ(&error.code.category(), &native_tls_category());
            // An error code with value 0 would test as no error at all.
            EXPECT_NE(error.code.value(), 0);
            EXPECT_FALSE(error.message.empty());
            out = error.message;
        }));
        return out;
    }

    // Static, because the suite hooks and the static helpers above use it without a test object.
    static inline test_support::SuitePki suite_;
};

TEST_F(NativeTlsTest, VerifyingRefusesWhatTheSystemRootsDoNotVouchFor) {
    // The built-in stack's variables name the CA; the system stack does not read them.
    struct Case {
        const CertKey& cert;
        std::string message;
    };
    // The last certificate is good in itself and is refused only because its issuer is not among
    // the system roots. The self-signed one has no other issuer to look for and so gets its own
    // text.
    const Case cases[] = {
        {suite_.pki()->self_signed, "certificate verify failed (self-signed certificate)"},
        {suite_.pki()->expired,
         "certificate verify failed (unable to get local issuer certificate)"},
        {suite_.pki()->other_name,
         "certificate verify failed (unable to get local issuer certificate)"},
        {suite_.pki()->localhost,
         "certificate verify failed (unable to get local issuer certificate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert.cert);
        auto server = serve({.cert = c.cert});
        ASSERT_TRUE(server);
        // Set for the client only: s_server would send the CA along with its chain.
        ::setenv("SSL_CERT_FILE", suite_.pki()->ca_file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", suite_.pki()->ca_dir.c_str(), 1);
        EXPECT_EQ(outcome(*server, "localhost", false), c.message);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }
}

// With the test CA trusted through the seam, what remains to refuse a certificate is its own
// dates, names or signature, and each has its exact text. An empty message means that the
// handshake must work.
TEST_F(NativeTlsTest, RootsSeamTrustsTheTestCaUntilTheTestReset) {
    struct Case {
        const CertKey& cert;
        std::string host;
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {suite_.pki()->localhost, "127.0.0.1", "localhost", ""},
        {suite_.pki()->localhost, "127.0.0.1", "127.0.0.1", ""},
        {suite_.pki()->localhost, "::1", "::1", ""},
        {suite_.pki()->localhost, "::1", "[::1]", ""},
        {suite_.pki()->expired, "127.0.0.1", "localhost",
         "certificate verify failed (certificate has expired)"},
        {suite_.pki()->other_name, "127.0.0.1", "localhost",
         "certificate verify failed (hostname mismatch)"},
        {suite_.pki()->other_name, "127.0.0.1", "127.0.0.1",
         "certificate verify failed (IP address mismatch)"},
        {suite_.pki()->self_signed, "127.0.0.1", "localhost",
         "certificate verify failed (self-signed certificate)"},
        // Without a name there would be no name check.
        {suite_.pki()->localhost, "127.0.0.1", "", "no server name"},
        {suite_.pki()->localhost, "127.0.0.1", ".", "no server name"},
    };
    // The whole table runs twice, with the CA given once as a file and once as a directory: ten
    // cases, twenty connects.
    for (const bool by_dir : {false, true}) {
        if (by_dir)
            testing::set_native_roots("", suite_.pki()->ca_dir);
        else
            testing::set_native_roots(suite_.pki()->ca_file, "");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.cert.cert + " " + c.name + (by_dir ? " dir" : " file"));
            // outcome() dials the server's own host, so the IPv6 rows need a server listening on
            // ::1.
            auto server = serve({.cert = c.cert, .host = c.host});
            ASSERT_TRUE(server);
            EXPECT_EQ(outcome(*server, c.name, false), c.message);
        }
    }
    // After the reset, the certificate that worked above is refused for its unknown issuer, so the
    // seam's roots are gone.
    process_state::testing::reset_all();
    auto server = serve({.cert = suite_.pki()->localhost});
    ASSERT_TRUE(server);
    EXPECT_EQ(outcome(*server, "localhost", false),
              "certificate verify failed (unable to get local issuer certificate)");
}

// Four threads handshake at the same time, each on the io_context that run() makes for it; they
// share just the server and the roots.
TEST_F(NativeTlsTest, ConcurrentFirstHandshakesShareTheRootsSeam) {
    testing::set_native_roots(suite_.pki()->ca_file, "");
    auto server = serve({.cert = suite_.pki()->localhost});
    ASSERT_TRUE(server);
    // Sized before the threads start, because each one keeps a reference to its element and
    // growing the vector would move the elements.
    std::vector<std::string> outcomes(4);
    std::vector<std::thread> threads;
    for (auto& out : outcomes)
        threads.emplace_back([&] { out = outcome(*server, "localhost", false); });
    // The threads use server and outcomes, so they must end before either is read or destroyed.
    for (auto& thread : threads)
        thread.join();
    // Four empty strings: every handshake worked.
    EXPECT_EQ(outcomes, std::vector<std::string>(4));
}

TEST_F(NativeTlsTest, AcceptInvalidTakesAnyCertificateAboveTheSystemFloor) {
    // Bad dates, names and issuers are waived together; the good certificate is there to show that
    // accepting any does not harm it.
    for (const CertKey* cert : {&suite_.pki()->self_signed, &suite_.pki()->expired,
                                &suite_.pki()->other_name, &suite_.pki()->localhost}) {
        SCOPED_TRACE(cert->cert);
        auto server = serve({.cert = *cert});
        ASSERT_TRUE(server);
        EXPECT_EQ(outcome(*server, "localhost", true), "");
    }
    // Below TLS 1.2 nothing is accepted: the system's policy, not the caller's choice.
    auto old = serve({.cert = suite_.pki()->localhost, .old_protocol = true});
    ASSERT_TRUE(old);
    // The text speaks of an alert, so it is the server that ended the handshake, finding no
    // version in common with the client.
    EXPECT_EQ(outcome(*old, "localhost", true), "tlsv1 alert protocol version");
}

TEST_F(NativeTlsTest, SendsTheNameOnlyWhenItIsNoAddress) {
    // The verifying half of the cases needs the CA trusted; otherwise their handshakes would fail.
    testing::set_native_roots(suite_.pki()->ca_file, "");
    struct Case {
        std::string name;
        std::optional<std::string> sni;
    };
    // A fully qualified name goes out, and is checked, without its final dot.
    const Case cases[] = {
        {"localhost", "localhost"}, {"localhost.", "localhost"}, {"127.0.0.1", std::nullopt}};
    for (const auto& c : cases) {
        for (const bool accept_invalid : {false, true}) {
            SCOPED_TRACE(c.name + (accept_invalid ? " any" : " verified"));
            // A new server for each of the six connects, so the trace holds one ClientHello and no
            // name from an earlier case.
            auto server = serve({.cert = suite_.pki()->localhost, .trace = true});
            ASSERT_TRUE(server);
            EXPECT_EQ(outcome(*server, c.name, accept_invalid), "");
            // The server's first record follows its reading of the ClientHello, so the name is in
            // the trace by then.
            ASSERT_TRUE(server->wait_for_output("Sent Record"));
            EXPECT_EQ(test_support::trace_server_name(server->output()), c.sni);
        }
    }
}

TEST_F(NativeTlsTest, CarriesDataBothWaysAndShutsDown) {
    auto server = serve({.cert = suite_.pki()->self_signed});
    ASSERT_TRUE(server);
    EXPECT_TRUE(run([&](asio::io_context&) -> asio::awaitable<void> {
        tcp::socket socket = co_await connect(server->host(), server->port());
        // Read before the move, since the socket gives up its connection to the handshake. The
        // comparison below shows that the stream still runs on the same connection.
        const tcp::endpoint local = socket.local_endpoint();
        auto result = co_await native_handshake(std::move(socket), "localhost", true);
        EXPECT_TRUE(result.ok());
        if (!result.ok()) co_return;
        NativeStream& stream = result.value();
        EXPECT_EQ(stream.lowest_layer().local_endpoint(), local);

        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        auto [wec, written] =
            co_await asio::async_write(stream, asio::buffer(request), net::kAwait);
        EXPECT_FALSE(wec) << wec.message();
        EXPECT_EQ(written, request.size());
        std::string reply;
        char buffer[4096];
        // The reply may come in pieces, and the closing tag may be split between two of them, so
        // the whole text so far is searched after each read.
        while (reply.find("</HTML>") == std::string::npos) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(buffer), net::kAwait);
            // Appended before the error is looked at, so bytes that arrive together with an end of
            // stream are kept.
            reply.append(buffer, n);
            if (rec) break;
        }
        // rfind from position 0 can match only at the start, so this tests that the reply begins
        // with the status line.
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("</HTML>"), std::string::npos);
        auto [sec] = co_await stream.async_shutdown(net::kAwait);
        // The peer may simply end the connection instead of completing the closing exchange, so an
        // end of file passes as well.
        EXPECT_TRUE(!sec || sec == asio::error::eof) << sec.message();
    }));
}

TEST_F(NativeTlsTest, WritingToAClosedPeerIsAnErrorNotASignal) {
    // Whoever runs the tests may have SIGPIPE ignored, which would hide the signal. With the
    // default action in place, a write that raised it would kill the process; the old action is
    // put back at the end.
    struct sigaction previous {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &previous), 0);
    auto server = serve({.cert = suite_.pki()->self_signed});
    ASSERT_TRUE(server);
    EXPECT_TRUE(run([&](asio::io_context& io) -> asio::awaitable<void> {
        auto result =
            co_await native_handshake(co_await connect(server->host(), server->port()), "x", true);
        EXPECT_TRUE(result.ok());
        if (!result.ok()) co_return;
        server.reset();  // stopped by pid: the connection goes with it
        const std::string chunk(16384, 'x');
        boost::system::error_code ec;
        // The first writes can still succeed, because they only fill the socket's buffer before
        // the peer's reset is noticed. Up to 200 tries with pauses of 5 ms take about a second,
        // well inside run()'s limit.
        for (int i = 0; i < 200 && !ec; ++i) {
            // Assigns to the ec outside the loop, which the loop condition and the final check
            // read.
            std::tie(ec, std::ignore) =
                co_await asio::async_write(result.value(), asio::buffer(chunk), net::kAwait);
            asio::steady_timer pause(io, std::chrono::milliseconds(5));
            co_await pause.async_wait(net::kAwait);
        }
        EXPECT_TRUE(ec);
    }));
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// Only EBADF says that the number names no open descriptor; any other failure counts as open. The
// system hands numbers out again, so ask before anything else is opened.
bool descriptor_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST_F(NativeTlsTest, ABrokenHandshakeIsAnErrorAndClosesTheSocket) {
    using Peer = test_support::RawTcpPeer;
    // messages lists the texts that are acceptable for a case, since which one appears can depend
    // on timing.
    struct Case {
        std::string reply;
        Peer::Close close;
        std::vector<std::string> messages;
    };
    // A peer that closes at once resets the connection when our ClientHello is still unread.
    const Case cases[] = {
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
         Peer::Close::when_client_closes,
         {"wrong version number"}},
        {"",
         Peer::Close::after_reply,
         {"unexpected eof while reading", "Connection reset by peer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages.front());
        auto peer = Peer::start(c.reply, c.close);
        ASSERT_TRUE(peer) << peer.error().message;
        EXPECT_TRUE(run([&](asio::io_context&) -> asio::awaitable<void> {
            tcp::socket socket = co_await connect("127.0.0.1", peer.value()->port());
            // Noted before the move, because afterwards the socket no longer knows its descriptor.
            const int fd = socket.native_handle();
            auto result = co_await native_handshake(std::move(socket), "localhost", true);
            EXPECT_FALSE(result.ok());
            if (result.ok()) co_return;
            EXPECT_EQ(&result.error().code.category(), &native_tls_category());
            // For the silent peer either the end of file or the reset may come first, and both are
            // right.
            EXPECT_THAT(c.messages, ::testing::Contains(result.error().message));
            EXPECT_EQ(result.error().code.message(), result.error().message);
            // The failed result is still in scope here, so the close must have happened in the
            // handshake and not when the result is destroyed.
            EXPECT_FALSE(descriptor_open(fd));
        }));
    }
}

TEST_F(NativeTlsTest, ACancelledHandshakeEndsAndClosesTheSocket) {
    // A peer that accepts and never answers.
    auto peer =
        test_support::RawTcpPeer::start("", test_support::RawTcpPeer::Close::when_client_closes);
    ASSERT_TRUE(peer) << peer.error().message;
    asio::io_context io;
    int fd = -1;
    // Stays empty if the handshake never returns, which tells a hang from a failure.
    std::optional<Result<NativeStream>> result;
    bool fired = false;
    auto body = [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await connect("127.0.0.1", peer.value()->port());
        fd = socket.native_handle();
        result.emplace(co_await native_handshake(std::move(socket), "localhost", false));
    };
    {
        // The completion handler keeps its own reference to the guard. The local one ends with
        // this block, so the guard lives exactly as long as the handler needs it.
        auto guard = std::make_shared<net::DeadlineGuard>(
            io.get_executor(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        asio::co_spawn(io, body(),
                       asio::bind_cancellation_slot(guard->slot(), [&, guard](std::exception_ptr) {
                           // Reports the work as over, then notes whether the deadline had come
                           // first; fired must be true for the cancellation to be what ended the
                           // handshake.
                           guard->done();
                           fired = guard->fired();
                       }));
    }
    // The deadline comes after 100 ms; the 10 seconds only bound a cancellation that does not take
    // effect.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(fired);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().code.category(), native_tls_category());
    // The mask drops the top bit of the code, and the remaining bits must equal errno's ECANCELED.
    EXPECT_EQ(result->error().code.value() & 0x7fffffff, ECANCELED);
    EXPECT_FALSE(descriptor_open(fd));
}

}  // namespace
}  // namespace qtx_common::tls
