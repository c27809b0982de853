// A fixture for TLS tests: the test certificates in a temporary directory made once per
// suite, SSL_CERT_FILE and SSL_CERT_DIR unset for each test and restored after it, the log
// captured, and the process-wide state reset after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"
#include "support/log_capture.hpp"
#include "support/tls_peers.hpp"

namespace test_support {

// The test certificates in a temporary directory of their own, made once per suite: make() from
// SetUpTestSuite, drop() from TearDownTestSuite. pki() is null when making them failed.
class SuitePki {
public:
    void make(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX"));
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto pki = make_test_pki(dir_);
        ASSERT_TRUE(pki) << pki.error().message;
        pki_ = std::make_unique<TestPki>(std::move(pki.value()));
    }
    void drop() {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        dir_.clear();
        pki_.reset();
    }
    const TestPki* pki() const { return pki_.get(); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::unique_ptr<TestPki> pki_;
};

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite_.make("qtx_tls"); }
    static void TearDownTestSuite() { suite_.drop(); }

    void SetUp() override {
        ASSERT_NE(suite_.pki(), nullptr);
        for (auto& [name, saved] : saved_env_) {
            if (const char* value = std::getenv(name)) saved = value;
            ::unsetenv(name);
        }
        clear_log();
        qtx_common::log::install(&capture_sink, qtx_common::log::Level::Trace);
    }
    void TearDown() override {
        qtx_common::log::install(nullptr, qtx_common::log::Level::Off);
        clear_log();
        for (auto& [name, saved] : saved_env_) {
            if (saved)
                ::setenv(name, saved->c_str(), 1);
            else
                ::unsetenv(name);
        }
        qtx_common::process_state::testing::reset_all();
    }

    static const TestPki& pki() { return *suite_.pki(); }
    static const std::string& dir() { return suite_.dir(); }

    // An s_server over cert on host; the test fails when it does not start.
    static std::unique_ptr<TlsServer> serve(const CertKey& cert, bool trace = false,
                                            const std::string& host = "127.0.0.1",
                                            bool old_protocol = false) {
        auto server = TlsServer::start({cert, host, true, trace, old_protocol}, dir());
        EXPECT_TRUE(server) << server.error().message;
        return server ? std::move(server.value()) : nullptr;
    }

private:
    static inline SuitePki suite_;
    std::pair<const char*, std::optional<std::string>> saved_env_[2] = {{"SSL_CERT_FILE", {}},
                                                                        {"SSL_CERT_DIR", {}}};
};

}  // namespace test_support
