/*
 * Checks the test support that other tests lean on, with the `openssl` command line as an
 * independent judge: the certificates of `make_test_pki` and the servers of `TlsServer`. Each test
 * gets a new PKI in a temporary directory, which the servers use too and which `TearDown` removes.
 * `connect` runs `s_client` and returns its exit status, with the output in the last argument.
 */
#include "support/tls_peers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace test_support {
namespace {

class TlsPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` replaces the X's in place, so the pattern is a writable string and `dir_` is
        // copied from it only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "qtx_peers_XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto pki = make_test_pki(dir_);
        ASSERT_TRUE(pki) << pki.error().message;
        pki_ = std::move(pki.value());
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of `TearDown`.
        std::filesystem::remove_all(dir_, ec);
    }

    // s_client against the server; its exit status and output.
    int connect(const TlsServer& server, std::vector<std::string> extra, std::string& output) {
        // An IPv6 address needs brackets to set it apart from the port: `::1` with port 4433
        // becomes `[::1]:4433`.
        const bool v6 = server.host().find(':') != std::string::npos;
        const std::string host = v6 ? "[" + server.host() + "]" : server.host();
        std::vector<std::string> argv{"openssl", "s_client", "-connect",
                                      host + ":" + std::to_string(server.port())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_command(argv, &output);
    }

    std::string dir_;
    TestPki pki_;
};

TEST_F(TlsPeersTest, CertificatesVerifyAsMeant) {
    struct Case {
        const CertKey* cert;
        std::vector<std::string> extra;
        bool ok;
    };
    // The first two rows match by name and by address. The last three ask for the same `localhost`
    // but must be refused.
    const Case cases[] = {
        {&pki_.localhost, {"-verify_hostname", "localhost"}, true},
        {&pki_.localhost, {"-verify_ip", "127.0.0.1"}, true},
        {&pki_.expired, {"-verify_hostname", "localhost"}, false},
        {&pki_.other_name, {"-verify_hostname", "localhost"}, false},
        {&pki_.self_signed, {"-verify_hostname", "localhost"}, false},
    };
    for (const auto& c : cases) {
        std::string out;
        std::vector<std::string> argv{"openssl", "verify", "-CAfile", pki_.ca_file};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        // The certificate file is the operand and follows the options.
        argv.push_back(c.cert->cert);
        EXPECT_EQ(run_command(argv, &out) == 0, c.ok) << c.cert->cert << ": " << out;
    }
    std::string out;
    // `-CApath` finds issuers by hashed file names, so this also checks how `ca_dir` is laid out.
    EXPECT_EQ(run_command({"openssl", "verify", "-CApath", pki_.ca_dir, pki_.localhost.cert}, &out),
              0)
        << out;
}

TEST_F(TlsPeersTest, ServerOnBothLoopbacksShowsTheClientHello) {
    for (const std::string host : {"127.0.0.1", "::1"}) {
        auto server = TlsServer::start({pki_.localhost, host, true, true, false}, dir_);
        ASSERT_TRUE(server) << server.error().message;
        std::string out;
        EXPECT_EQ(connect(*server.value(),
                          {"-servername", "localhost", "-sigalgs", "ECDSA+SHA256:RSA+SHA256"}, out),
                  0)
            << out;
        // The client may exit before the server's trace has arrived, so wait before reading it.
        ASSERT_TRUE(server.value()->wait_for_output("Sent Record"));
        const std::string trace = server.value()->output();
        EXPECT_EQ(trace_server_name(trace), "localhost") << trace;
        // 0x0403 is ECDSA with SHA-256 and 0x0401 is RSA with SHA-256, in the order given to
        // `-sigalgs`.
        EXPECT_EQ(trace_signature_schemes(trace), (std::vector<std::uint16_t>{0x0403, 0x0401}));
    }
}

TEST_F(TlsPeersTest, OldProtocolServerSpeaksOnlyTls11) {
    auto server = TlsServer::start({pki_.localhost, "127.0.0.1", true, false, true}, dir_);
    ASSERT_TRUE(server) << server.error().message;
    std::string out;
    // OpenSSL's default security level can rule out TLS 1.1, so the client lowers it; the second
    // connect shows that 1.2 is refused.
    EXPECT_EQ(connect(*server.value(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, out), 0)
        << out;
    EXPECT_NE(out.find("Protocol  : TLSv1.1"), std::string::npos) << out;
    EXPECT_NE(connect(*server.value(), {"-tls1_2"}, out), 0) << out;
}

}  // namespace
}  // namespace test_support
