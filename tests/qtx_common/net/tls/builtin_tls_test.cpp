/*
 * Drives the built-in TLS stack's client handshake against TLS servers started by the fixture, and
 * checks which certificates, protocol versions and server names it takes, what its ClientHello
 * carries and what is logged about the roots. A connection goes through connect(), which runs
 * dial() to its end on the fixture's io_context. dial() builds a new client configuration each
 * time, so the SSL_CERT_FILE and SSL_CERT_DIR values at that moment decide the roots, and tests
 * must set them before they connect. Other tests stay off the network and look only at a
 * configuration's certificate count and warnings. Seams and extra anchors are process-wide and are
 * dropped by process_state::testing::reset_all().
 */
#include "qtx_common/net/tls/builtin_tls.hpp"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/x509-ext.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qtx_common/net/await.hpp"
#include "qtx_common/net/verifier/trust_anchors.hpp"
#include "qtx_common/net/verifier/verifier.hpp"
#include "qtx_common/process_state.hpp"
#include "support/asio_run.hpp"
#include "support/temp_home.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_peers.hpp"

namespace qtx_common::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::CertKey;
using test_support::TlsServer;

// Copies the bytes, so the result outlives the GnuTLS buffer it came from. A datum of size 0 gives
// an empty vector.
std::vector<std::uint8_t> bytes_of(const gnutls_datum_t& d) {
    return {d.data, d.data + d.size};
}

// The CA of a PEM file as an anchor whose name constraints permit DNS names under these
// subtrees only, in the form the anchor table uses.
verifier::TrustAnchor constrained_anchor(const std::string& pem_file,
                                         const std::vector<std::string>& permitted) {
    verifier::TrustAnchor anchor;
    // The datum below points into this string instead of copying it, so the string has to live
    // until the import is done.
    std::string pem = test_support::read_file(pem_file);
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t key = nullptr;
    gnutls_x509_name_constraints_t nc = nullptr;
    const gnutls_datum_t in{reinterpret_cast<unsigned char*>(pem.data()),
                            static_cast<unsigned>(pem.size())};
    gnutls_datum_t der{}, subject{}, spki{}, constraints{};
    // These checks are EXPECT because a fatal ASSERT returns without a value, which a function
    // returning an anchor cannot do. After a failed step the failure is recorded and the rest
    // still runs.
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    EXPECT_EQ(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM), 0);
    // This call and the other exports allocate their output; the datums belong to this function
    // from here until the gnutls_free loop.
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
    EXPECT_EQ(gnutls_x509_crt_get_raw_dn(crt, &subject), 0);
    EXPECT_EQ(gnutls_pubkey_init(&key), 0);
    EXPECT_EQ(gnutls_pubkey_import_x509(key, crt, 0), 0);
    EXPECT_EQ(gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki), 0);
    EXPECT_EQ(gnutls_x509_name_constraints_init(&nc), 0);
    for (const auto& name : permitted) {
        // gnutls_datum_t has only a non-const data pointer, hence the cast. The length travels in
        // size, so the terminating zero is not part of the name.
        const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                               static_cast<unsigned>(name.size())};
        EXPECT_EQ(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_DNSNAME, &d), 0);
    }
    // Encodes the constraints as the DER value of the extension. Only permitted DNS subtrees were
    // added, so it excludes nothing explicitly.
    EXPECT_EQ(gnutls_x509_ext_export_name_constraints(nc, &constraints), 0);
    // The copies must be made before the loop below frees the buffers they read from.
    anchor.certificate = bytes_of(der);
    anchor.subject = bytes_of(subject);
    anchor.subject_public_key_info = bytes_of(spki);
    anchor.name_constraints = bytes_of(constraints);
    // GnuTLS allocated these four for the caller, so they go back through gnutls_free and not
    // through free or delete.
    for (auto* d : {&der, &subject, &spki, &constraints})
        gnutls_free(d->data);
    gnutls_x509_name_constraints_deinit(nc);
    gnutls_pubkey_deinit(key);
    gnutls_x509_crt_deinit(crt);
    return anchor;
}

// TCP to addr:port, then the built-in handshake with name under a fresh configuration.
asio::awaitable<Result<BuiltinStream>> dial(std::string addr, std::uint16_t port, std::string name,
                                            bool accept_invalid) {
    // Comes before the socket, so a configuration that cannot be built is returned without any
    // connection attempt.
    auto config = verifier::make_tls_client_config(accept_invalid);
    if (!config) co_return config.error();
    tcp::socket socket(co_await asio::this_coro::executor);
    // With net::kAwait the error comes back as a value to unpack, not as an exception, so a
    // refused connection becomes an ordinary failed Result.
    auto [ec] = co_await socket.async_connect({asio::ip::make_address(addr), port}, net::kAwait);
    if (ec) co_return make_error(static_cast<std::error_code>(ec));
    // The socket is moved into the handshake and must not be used here afterwards.
    co_return co_await builtin_handshake(std::move(socket), std::move(name), config.value());
}

// Adds two things to the shared TLS fixture: a way to run one client connection to its end, and a
// filter over the captured log. Streams returned to a test hold sockets bound to io_, which
// outlives them because it belongs to the fixture and they are locals of the test body.
class BuiltinTlsTest : public test_support::TlsTest {
protected:
    // Two layers can fail: the run, when the coroutine does not finish, and the dial itself. The
    // first is turned into an error with its own text, so callers have a single Result to check.
    Result<BuiltinStream> connect(const TlsServer& server, std::string name, bool accept_invalid) {
        auto result = test_support::run_awaitable(
            io_, dial(server.host(), server.port(), std::move(name), accept_invalid));
        if (!result) return make_error("the handshake did not finish");
        return std::move(*result);
    }

    // Keeps only the records logged under the verifier's target, in their logged order, so
    // messages from other components do not upset the counts the tests compare. Tests with several
    // cases clear the log before each one.
    std::vector<test_support::LoggedRecord> verifier_warnings() {
        std::vector<test_support::LoggedRecord> out;
        for (auto& r : test_support::logged())
            if (r.target == "qtx_common::verifier") out.push_back(r);
        return out;
    }

    // The hint 1 tells Asio that one thread at a time runs this context; connect() is therefore
    // not to be called from several threads.
    asio::io_context io_{1};
};

// SSL_CERT_FILE names a file that does not exist. A verifying configuration logs a warning about
// such a path, so the empty warning list at the end shows that accepting any certificate leaves
// the roots unread.
TEST_F(BuiltinTlsTest, AnyCertificateAcceptsEveryServerAndReadsNoRoots) {
    ::setenv("SSL_CERT_FILE", (dir() + "/missing.pem").c_str(), 1);
    // Three certificates that a verifying connect to localhost refuses, each tried under a DNS
    // name and an address: six handshakes, all of which must succeed.
    for (const CertKey* cert : {&pki().self_signed, &pki().expired, &pki().other_name}) {
        auto server = serve(*cert);
        ASSERT_TRUE(server);
        for (const char* name : {"localhost", "127.0.0.1"}) {
            auto stream = connect(*server, name, true);
            EXPECT_TRUE(stream) << cert->cert << " " << name << ": " << stream.error().message;
        }
    }
    EXPECT_TRUE(verifier_warnings().empty());
}

// Whole vectors are compared, so a scheme that is missing, added or moved fails the test.
TEST_F(BuiltinTlsTest, AnyCertificateOffersTheThirteenSchemesInOrder) {
    auto server = serve(pki().self_signed, true);
    ASSERT_TRUE(server);
    ASSERT_TRUE(connect(*server, "localhost", true));
    // The server's output arrives on its own time. It sends its first record only after reading
    // the ClientHello, so once this text is there the offered schemes can be read from the trace.
    ASSERT_TRUE(server->wait_for_output("Sent Record"));
    EXPECT_EQ(test_support::trace_signature_schemes(server->output()),
              (std::vector<std::uint16_t>{0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601,
                                          0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808}));
}

// The test CA is a trusted root for every case, so the certificates it issued fail for their own
// dates or names, and the last case for its protocol, not for an unknown issuer.
TEST_F(BuiltinTlsTest, VerifyingRefusesBadCertificatesAndOldProtocols) {
    ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
    struct Case {
        const CertKey* cert;
        const char* name;
        bool old_protocol;
    };
    const Case cases[] = {
        {&pki().self_signed, "localhost", false},
        {&pki().expired, "localhost", false},
        {&pki().other_name, "localhost", false},
        {&pki().other_name, "127.0.0.1", false},  // its only name is a DNS name
        {&pki().localhost, "localhost", true},    // TLS 1.1 only
    };
    for (const auto& c : cases) {
        auto server = serve(*c.cert, false, "127.0.0.1", c.old_protocol);
        ASSERT_TRUE(server);
        auto stream = connect(*server, c.name, false);
        ASSERT_FALSE(stream) << c.cert->cert << " " << c.name;
        const std::string& message = stream.error().message;
        // A failed TCP connect would carry the socket error's category, so this check shows that
        // the TLS stack itself refused.
        EXPECT_EQ(stream.error().code.category(), builtin_tls_category()) << message;
        // Fatal, because back() below is undefined on an empty string.
        ASSERT_FALSE(message.empty());
        // GnuTLS ends some of its texts with a space; the message does not carry it.
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message.back())))
            << '"' << message << '"';
    }
}

// One round names the CA by a bundle file, the other by a directory. Both variables are cleared
// first, so the second round cannot pass on the root left by the first.
TEST_F(BuiltinTlsTest, VerifyingTrustsTheCaNamedByEitherVariable) {
    struct Case {
        const char* variable;
        std::string value;
    };
    const Case cases[] = {{"SSL_CERT_FILE", pki().ca_file}, {"SSL_CERT_DIR", pki().ca_dir}};
    // One server for each address family, shared by both rounds: two variables times four names
    // make eight handshakes.
    auto server4 = serve(pki().localhost);
    auto server6 = serve(pki().localhost, false, "::1");
    ASSERT_TRUE(server4 && server6);
    for (const auto& c : cases) {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        ::setenv(c.variable, c.value.c_str(), 1);
        // An IPv6 address has to work both bare and in the brackets a URL puts around it. The
        // connects verify, so the certificate must cover the addresses as well as the DNS name.
        for (const auto& [server, name] :
             {std::pair{server4.get(), "localhost"}, std::pair{server4.get(), "127.0.0.1"},
              std::pair{server6.get(), "::1"}, std::pair{server6.get(), "[::1]"}}) {
            auto stream = connect(*server, name, false);
            EXPECT_TRUE(stream) << c.variable << " " << name << ": " << stream.error().message;
        }
    }
    // Each round leaves one of the two variables unset, and that alone must not count as a loading
    // error.
    EXPECT_TRUE(verifier_warnings().empty());
}

// The expected value is empty when the ClientHello must carry no server name at all, as for an
// address, which the extension does not allow.
TEST_F(BuiltinTlsTest, ServerNameGoesOutForDnsNamesOnly) {
    ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
    // A fully qualified name goes out, and is checked, without its final dot.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"localhost", "localhost"}, {"localhost.", "localhost"}, {"127.0.0.1", std::nullopt}};
    for (const auto& [name, sni] : cases) {
        // What goes out must not depend on whether the certificate will be checked.
        for (bool accept_invalid : {false, true}) {
            // A new server for each connect, so its trace holds a single ClientHello and a name
            // found there cannot be left over from an earlier case.
            auto server = serve(pki().localhost, true);
            ASSERT_TRUE(server);
            ASSERT_TRUE(connect(*server, name, accept_invalid)) << name;
            ASSERT_TRUE(server->wait_for_output("Sent Record"));
            EXPECT_EQ(test_support::trace_server_name(server->output()), sni) << name;
        }
    }
}

// Any certificate is accepted here, so a refusal can come only from the name.
TEST_F(BuiltinTlsTest, AnUnusableServerNameFailsBeforeTheHandshake) {
    auto server = serve(pki().localhost);
    ASSERT_TRUE(server);
    // These fail as an empty name, a lone dot, a space, a leading hyphen and an empty label. The
    // last, "1.2.3", is no full IPv4 address and is not let through as a DNS name either.
    for (const char* name : {"", ".", "bad name", "-lead.example", "a..b", "1.2.3"}) {
        auto stream = connect(*server, name, true);
        ASSERT_FALSE(stream) << name;
        EXPECT_EQ(stream.error().message, "invalid dns name");
    }
}

// A label holds at most 63 bytes. A name with a longer one is refused before anything goes
// to the peer: the first ClientHello the server sees is the next connect's.
TEST_F(BuiltinTlsTest, ALabelOfSixtyFourBytesEndsTheConnectBeforeItSendsAnything) {
    auto server = serve(pki().localhost, true);
    ASSERT_TRUE(server);
    const std::string too_long = std::string(64, 'a') + ".example";
    auto refused = connect(*server, too_long, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid dns name");

    // One byte fewer is exactly the limit and must pass. The whole name is 63 + 8 = 71 bytes long.
    const std::string longest = std::string(63, 'a') + ".example";
    // The server's certificate is for localhost and not for this name, so the connect has to
    // accept any certificate to get through.
    auto stream = connect(*server, longest, true);
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(server->wait_for_output("Sent Record"));
    EXPECT_EQ(test_support::trace_server_name(server->output()), longest);
}

// The test CA as an anchor constrained to "test.example", like the one constrained root of
// the table: its leaves are vouched for only when their DNS names (their alternative names,
// or their common name when they have none) lie under it. The same CA named again by
// SSL_CERT_FILE, without constraints, changes nothing; without the anchor it vouches for all.
TEST_F(BuiltinTlsTest, AConstrainedAnchorVouchesOnlyForNamesInItsSubtrees) {
    // This leaf has a DNS alternative name, so that name is what the constraint is held against.
    auto in_subtree = test_support::issue_leaf(pki(), "in-subtree", "a.test.example",
                                               "DNS:a.test.example,IP:127.0.0.1");
    auto common_name_in =
        test_support::issue_leaf(pki(), "cn-in-subtree", "a.test.example", "IP:127.0.0.1");
    auto common_name_out =
        test_support::issue_leaf(pki(), "cn-outside", "localhost", "IP:127.0.0.1");
    ASSERT_TRUE(in_subtree && common_name_in && common_name_out);
    struct Case {
        const CertKey* cert;
        const char* name;
        bool constrained;  // the CA is the constrained anchor
        bool ca_in_file;   // and SSL_CERT_FILE names it too
        bool accepted;
    };
    const Case cases[] = {
        {&in_subtree.value(), "a.test.example", true, false, true},
        {&in_subtree.value(), "a.test.example", true, true, true},
        {&common_name_in.value(), "127.0.0.1", true, false, true},
        {&common_name_out.value(), "127.0.0.1", true, false, false},
        {&pki().localhost, "localhost", true, false, false},
        {&pki().localhost, "localhost", true, true, false},
        {&pki().localhost, "127.0.0.1", true, true, false},
        {&pki().localhost, "localhost", false, true, true},
        {&common_name_out.value(), "127.0.0.1", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.cert->cert << " as " << c.name << ", constrained " << c.constrained
                     << ", in SSL_CERT_FILE " << c.ca_in_file);
        // Drops the anchor added by the case before. Left in place, it would make the last two
        // rows fail, since a constrained CA stays constrained even when the file names it too.
        process_state::testing::reset_all();
        if (c.constrained)
            verifier::testing::add_trust_anchor(
                constrained_anchor(pki().ca_file, {"test.example"}));
        if (c.ca_in_file)
            ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        auto server = serve(*c.cert);
        ASSERT_TRUE(server);
        auto stream = connect(*server, c.name, false);
        // The error may be read only when there is no stream, hence the choice in the message.
        EXPECT_EQ(stream.ok(), c.accepted) << (stream ? "" : stream.error().message);
        if (stream) continue;
        EXPECT_EQ(stream.error().code.category(), builtin_tls_category());
        // An unknown issuer would be refused as well, so the text is checked to make sure the
        // constraint was the reason.
        EXPECT_NE(stream.error().message.find("name constraints"), std::string::npos)
            << stream.error().message;
    }
}

// Builds configurations without connecting. A path that cannot be opened must cost one warning and
// nothing else: the configuration still succeeds with the built-in anchors.
TEST_F(BuiltinTlsTest, UnreadableRootsWarnOnceAndKeepTheAnchors) {
    const std::string missing = dir() + "/missing";
    struct Case {
        const char* variable;
        const char* context;
    };
    for (const Case& c : {Case{"SSL_CERT_FILE", "failed to open file"},
                          Case{"SSL_CERT_DIR", "opening directory"}}) {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        ::setenv(c.variable, missing.c_str(), 1);
        // The log gathers records across cases; without this the second case would count the first
        // one's warning too.
        test_support::clear_log();
        auto config = verifier::make_tls_client_config(false);
        ASSERT_TRUE(config) << config.error().message;
        // Equality shows both that no anchor was lost and that nothing was added from the missing
        // path.
        EXPECT_EQ(verifier::testing::trusted_certificate_count(*config.value()),
                  verifier::kBuiltinTrustAnchorCount);
        const auto warnings = verifier_warnings();
        ASSERT_EQ(warnings.size(), 1u) << c.variable;
        EXPECT_EQ(warnings[0].level, log::Level::Warn);
        // Doubled braces are fmt's escape for single ones, so for the first case the text begins:
        // native root CA certificate loading errors: [Error { context: "failed to open file",
        // path: and so on.
        EXPECT_EQ(warnings[0].message,
                  fmt::format("native root CA certificate loading errors: [Error {{ context: "
                              "\"{}\", path: \"{}\", kind: Os {{ code: 2, kind: NotFound, "
                              "message: \"No such file or directory\" }} }}]",
                              c.context, missing));
    }
}

// Sets neither variable itself, so it relies on the environment having none when it starts.
TEST_F(BuiltinTlsTest, WithNeitherVariableTheSystemBundleFollowsTheAnchors) {
    const std::string bundle = test_support::read_file("/etc/ssl/certs/ca-certificates.crt");
    std::size_t in_bundle = 0;
    // Counts certificates by their BEGIN lines. Searching on from at + 1 steps past the match just
    // found, so the loop moves forward and ends at npos.
    for (auto at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++in_bundle;
    // With a count of 0 the check below would pass without any system root being loaded.
    ASSERT_GT(in_bundle, 0u) << "the setup installs ca-certificates";
    auto config = verifier::make_tls_client_config(false);
    ASSERT_TRUE(config) << config.error().message;
    // A plain sum, which holds only if no certificate of the bundle is dropped as unreadable or
    // merged with another.
    EXPECT_EQ(verifier::testing::trusted_certificate_count(*config.value()),
              verifier::kBuiltinTrustAnchorCount + in_bundle);
    EXPECT_TRUE(verifier_warnings().empty());
}

// Eight threads build configurations at once, even numbers accepting any certificate and odd ones
// verifying, so both kinds overlap.
TEST_F(BuiltinTlsTest, ConcurrentFirstConfigurationsAllWork) {
    ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so no lock is needed.
    std::vector<std::size_t> counts(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < counts.size(); ++i)
        threads.emplace_back([&counts, i] {
            // i is captured by value because the loop goes on changing its own copy while the
            // threads run.
            auto config = verifier::make_tls_client_config(i % 2 == 0);
            // Adds one to a successful count so that 0 can mean failure: a configuration with no
            // roots gives 1, and a verifying one gives the anchors plus the test CA plus 1.
            counts[i] =
                config ? verifier::testing::trusted_certificate_count(*config.value()) + 1 : 0;
        });
    // Joining first makes the threads' writes visible to the checks and keeps counts alive while
    // they run.
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < counts.size(); ++i)
        EXPECT_EQ(counts[i], i % 2 == 0 ? 1 : verifier::kBuiltinTrustAnchorCount + 2) << i;
}

// A damaged PEM section must be reported without costing the good certificate beside it, whether
// the two share a directory or a file.
TEST_F(BuiltinTlsTest, ABrokenPemIsReportedAndTheGoodCaStillTrusted) {
    const std::string ca = test_support::read_file(pki().ca_file);
    // This section is never closed, while the next one is closed but holds characters outside the
    // base64 alphabet; the two must be reported differently.
    const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIBroken\n";
    const std::string garbage = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const std::string pems = dir() + "/pems";
    test_support::write_file(pems + "/good.pem", ca);
    test_support::write_file(pems + "/broken.pem", broken);
    // The good certificate comes first in both joined files, so it has to survive an error met
    // later in the same file.
    test_support::write_file(dir() + "/good-then-broken.pem", ca + broken);
    test_support::write_file(dir() + "/good-then-garbage.pem", ca + garbage);
    struct Case {
        const char* variable;
        std::string value;
        const char* problem;
    };
    const Case cases[] = {
        {"SSL_CERT_DIR", pems, "no END line for the CERTIFICATE section"},
        {"SSL_CERT_FILE", dir() + "/good-then-broken.pem",
         "no END line for the CERTIFICATE section"},
        {"SSL_CERT_FILE", dir() + "/good-then-garbage.pem",
         "invalid base64 in a CERTIFICATE section"},
    };
    auto server = serve(pki().localhost);
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        ::setenv(c.variable, c.value.c_str(), 1);
        test_support::clear_log();
        // The connect builds the configuration, so it yields the handshake result and the warning
        // together. It succeeds only if the good CA was loaded.
        auto stream = connect(*server, "localhost", false);
        EXPECT_TRUE(stream) << c.value << ": " << stream.error().message;
        const auto warnings = verifier_warnings();
        // One warning for each configuration: in the directory case the good file adds none.
        ASSERT_EQ(warnings.size(), 1u) << c.value;
        EXPECT_NE(warnings[0].message.find("context: \"failed to read PEM from file\""),
                  std::string::npos)
            << warnings[0].message;
        EXPECT_NE(warnings[0].message.find(c.problem), std::string::npos) << warnings[0].message;
    }
}

// Covers two separate seams, one that fails the building of configurations and one that fails
// handshakes, and shows that reset_all() lifts each of them.
TEST_F(BuiltinTlsTest, TestSeamsFailConfigurationsAndHandshakesUntilTheReset) {
    auto server = serve(pki().self_signed);
    ASSERT_TRUE(server);
    verifier::testing::fail_client_configs("no configuration today");
    // The seam must hold in both modes, not just the one that loads roots.
    for (bool accept_invalid : {false, true}) {
        auto config = verifier::make_tls_client_config(accept_invalid);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message, "no configuration today");
    }
    process_state::testing::reset_all();
    ASSERT_TRUE(verifier::make_tls_client_config(true));

    testing::fail_builtin_handshakes("the wire is down");
    // The server is up and any certificate is accepted, so the seam alone can make this fail. The
    // same connect works again after the reset below.
    auto refused = connect(*server, "localhost", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the wire is down");
    process_state::testing::reset_all();
    EXPECT_TRUE(connect(*server, "localhost", true));
}

}  // namespace
}  // namespace qtx_common::tls
